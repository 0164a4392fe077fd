/*
 * Builds and caches, per share link, a folder of the files a shared room folder holds at one index
 * generation. Current hands out the link's current version, or rebuilds it when the generation
 * moved. build fills a fresh temp folder under the tree lock and keeps it only when the generation
 * was the same before and after. A publication removes its folder when its last shared_ptr goes.
 */
#include "server/publications.h"

#include "base/io.h"
#include "fileops/errors.h"
#include "fileops/safe_path.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "protocol/paths.h"
#include "server/copies.h"
#include "server/server.h"

namespace kelbrin::server {
namespace {

constexpr int kPasses = 3;

// Places the stored content of entry e at root/rel.
Result<void> place(platform::Env& env, const std::string& files, const protocol::FileEntry& e,
                   const std::string& root, const std::string& rel) {
  // e.Path is resolved under the stored files folder. Any error here ends this entry's placement
  // and fails the whole pass.
  ASSIGN_OR_RETURN(fileops::SafeItem item, fileops::SafePath(env, files, e.Path));
  const std::string target = platform::PathJoin({root, rel});
  RETURN_IF_ERROR(env.MkdirAll(platform::PathDir(target), 0700));
  if (!e.Bundle) {
    if (item.info.type != platform::FileType::kRegular) {
      return Error::New("source is not a regular file");
    }
    return linkOrCopy(env, item.path, target, 0600, Flush::kNo);
  }
  if (item.info.type != platform::FileType::kDirectory) {
    return Error::New("bundle is not a directory");
  }
  // Each bundle member is linked or copied at the same relative path under target, after its
  // parent folders are created.
  ASSIGN_OR_RETURN(auto members, fileops::BundleFiles(env, item.path));
  RETURN_IF_ERROR(env.MkdirAll(target, 0700));
  for (const auto& m : members) {
    const std::string to = platform::PathJoin({target, m.Path});
    RETURN_IF_ERROR(env.MkdirAll(platform::PathDir(to), 0700));
    RETURN_IF_ERROR(linkOrCopy(env, platform::PathJoin({item.path, m.Path}), to, 0600, Flush::kNo));
  }
  return Ok();
}

}  // namespace

publication::publication(platform::Env* env, std::string root, int64_t gen,
                         std::vector<protocol::FileEntry> entries)
    : env_(env), root_(std::move(root)), gen_(gen), entries_(std::move(entries)) {}

publication::~publication() { (void)env_->RemoveAll(root_); }

publications::publications(index::Store* store, platform::Env* env, std::string data_dir)
    : store_(store),
      env_(env != nullptr ? env : platform::Env::Default()),
      dir_(platform::PathJoin({data_dir, "publications"})) {}

void publications::Sweep() { (void)env_->RemoveAll(dir_); }

Result<std::shared_ptr<const publication>> publications::Current(const Context& ctx,
                                                                 const std::string& link,
                                                                 const std::string& source) {
  std::shared_ptr<linkState> state;
  std::shared_ptr<const publication> current;
  {
    std::scoped_lock lock(mu_);
    // The state pointer is copied out, so a concurrent Drop that erases the map entry cannot
    // destroy it while this request uses it.
    auto& slot = links_[link];
    if (!slot) slot = std::make_shared<linkState>();
    state = slot;
    current = state->current;
  }
  auto gen = store_->Generation(ctx);
  // If the generation read fails, the existing version is served rather than rebuilt.
  if (current && (!gen || current->gen() == *gen)) return current;
  std::scoped_lock building(state->building);
  {
    // Another request may have built it meanwhile.
    std::scoped_lock lock(mu_);
    current = state->current;
  }
  if (current && gen && current->gen() == *gen) return current;
  // Example: a version at generation 7 with the index at 8 reaches this build while holding
  // building. Other requests for the link block on building, then reuse the result through the
  // check above.
  auto built = build(ctx, link, source);
  if (!built) {
    if (current) return current;
    return built.error();
  }
  std::scoped_lock lock(mu_);
  state->current = *built;
  return *built;
}

Result<std::shared_ptr<const publication>> publications::build(const Context& ctx,
                                                               const std::string& link,
                                                               const std::string& source) {
  const std::string folder = platform::PathJoin({dir_, link});
  RETURN_IF_ERROR(env_->MkdirAll(folder, 0700));
  // The stored files live beside the publications folder, in data_dir/files.
  const std::string files = platform::PathJoin({platform::PathDir(dir_), "files"});
  for (int pass = 0; pass < kPasses; ++pass) {
    ASSIGN_OR_RETURN(std::string root, env_->MakeTempDir(folder, "v-"));
    struct unfinished {
      platform::Env* env;
      const std::string& root;
      bool done = false;
      ~unfinished() {
        if (!done) (void)env->RemoveAll(root);
      }
    } guard{env_, root};
    std::vector<protocol::FileEntry> published;
    Result<void> filled = Ok();
    int64_t before = 0, after = 0;
    {
      // Nothing is installed into the room while the folder is read.
      std::scoped_lock tree(treeLock());
      ASSIGN_OR_RETURN(before, store_->Generation(ctx));
      // Errors are caught in filled instead of returned, so the after generation is still read. A
      // failure seen while the index moved then leads to another pass.
      filled = [&]() -> Result<void> {
        ASSIGN_OR_RETURN(auto entries, store_->ListSince(ctx, 0));
        for (const auto& e : entries) {
          // The trailing slash keeps a sibling such as Katalogx from matching source Katalog. For
          // Katalog/a.txt, rel is a.txt.
          if (e.Deleted || !e.Path.starts_with(source + "/")) continue;
          const std::string rel = e.Path.substr(source.size() + 1);
          if (!protocol::PublishablePath(rel)) continue;
          RETURN_IF_ERROR(place(*env_, files, e, root, rel));
          published.push_back(e);
        }
        return Ok();
      }();
      ASSIGN_OR_RETURN(after, store_->Generation(ctx));
    }
    if (before == after) {
      // The index did not change: the pass stands, or another would fail
      // the same way.
      RETURN_IF_ERROR(filled);
      guard.done = true;
      return std::make_shared<const publication>(env_, root, after, std::move(published));
    }
  }
  return Error::New("sync tree changed during publication");
}

// Releases the link's state. In-flight requests and readers keep their references, and the version
// folder goes with the last one.
void publications::Drop(const std::string& link) {
  std::scoped_lock lock(mu_);
  links_.erase(link);
}

}  // namespace kelbrin::server
