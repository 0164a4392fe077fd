/*
 * Checks website paths given by the editor and applies one editor write or removal to the shared
 * tree. writeWebsiteFile takes the tree lock, walks the path with walkPlace, and compares the file
 * on disk with the index's live entry to get the expected hash. For a write it also checks the
 * disk ceiling. It then hands the moves and the commit to a treeChange, turning a refusal by the
 * store into ErrWebsiteRefused.
 */
#include "server/website_files.h"

#include "index/errors.h"
#include "protocol/hash.h"
#include "protocol/paths.h"
#include "server/tree_writes.h"

namespace kelbrin::server {
namespace {

platform::Env& envOf(const Deps& deps) {
  return deps.Env != nullptr ? *deps.Env : *platform::Env::Default();
}

}  // namespace

// Examples: "my-site" and "a1" pass; "", "-a", "a-", "a--b" and "My" fail.
bool validWebsiteID(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  if (id.find("--") != std::string_view::npos) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<std::string> cleanWebsitePath(std::string_view text) {
  auto clean = protocol::CleanPath(text);
  if (!clean || !clean->starts_with("Websites/")) return Error(ErrWebsitePath);
  // "Websites/", the site id, "/" and at least a name.
  const size_t id_end = clean->find('/', 9);
  if (id_end == std::string::npos ||
      !validWebsiteID(std::string_view(*clean).substr(9, id_end - 9)) ||
      protocol::Ignored(*clean) || protocol::IsQuilloPath(*clean) ||
      protocol::InsideBundle(*clean)) {
    return Error(ErrWebsitePath);
  }
  return *clean;
}

Result<void> writeWebsiteFile(const Context& ctx, const Deps& deps, std::string_view path,
                              const std::optional<std::string>& content) {
  platform::Env& env = envOf(deps);
  // The lock is taken before change is declared, so change is destroyed, clearing its leftovers,
  // while the lock is still held.
  std::scoped_lock lock(treeLock());
  auto place = walkPlace(env, deps.Config.Data + "/files", path);
  if (!place) return Error(ErrWebsiteUnsafe, place.error().message());
  // A link or a folder at the name is refused. existing is unset when the name or a folder on the
  // way is missing.
  if (place->existing && *place->existing != platform::FileType::kRegular) {
    return Error(ErrWebsiteUnsafe, place->name + " is not a regular file");
  }
  auto entry = deps.Store->Lookup(ctx, path);
  if (!entry && !Is(entry.error(), index::ErrNotFound)) {
    return Error(ErrWebsiteCheck, entry.error().message());
  }
  const bool live = entry && !entry->Deleted;
  std::string expected;
  // Without a live entry the place must be empty, so expected stays "" and a write places a new
  // file.
  if (!live) {
    if (place->existing) return Error(ErrWebsiteOutsideIndex);
  } else {
    if (!place->existing) return Error(ErrWebsiteChanged);
    // The file is opened through the parent handle and hashed, so an edit made outside the index
    // is never overwritten.
    auto file = place->parent().OpenFile(place->name);
    if (!file) return Error(ErrWebsiteChanged, file.error().message());
    auto hashed = protocol::HashReader(**file);
    if (!hashed || hashed->hash != entry->SHA256) return Error(ErrWebsiteChanged);
    expected = entry->SHA256;
  }

  treeChange change(deps, std::string(path), kWebsiteAuthor);
  auto refused = [](const Error& err) {
    return Is(err, ErrChangeRefused) ? Error(ErrWebsiteRefused, err.message()) : err;
  };
  if (!content) {
    // Removing a path the index holds no live entry for changes nothing.
    if (!live) return Ok();
    if (auto removed = change.remove(ctx, *place, expected); !removed) {
      return refused(removed.error());
    }
    return Ok();
  }
  // The old size is not subtracted: both files are on the disk for a while.
  auto used = deps.Store->DiskUsage(ctx);
  const int64_t size = static_cast<int64_t>(content->size());
  const int64_t ceiling = deps.Config.DiskCeilingBytes;
  // size > ceiling is checked first, so ceiling - size is not negative and used + size is never
  // formed. With ceiling 1048576 and size 1000, any used above 1047576 is refused, and so is a
  // failed usage read.
  if (!used || size > ceiling || *used > ceiling - size) return Error(ErrWebsiteQuota);
  if (auto written = change.write(ctx, *place, expected, *content); !written) {
    return refused(written.error());
  }
  return Ok();
}

}  // namespace kelbrin::server
