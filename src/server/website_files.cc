#include "server/website_files.h"

#include <memory>
#include <vector>

#include "base/json.h"
#include "index/errors.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "protocol/hash.h"
#include "protocol/paths.h"
#include "server/api.h"

namespace kelbrin::server {
namespace {

constexpr std::string_view kMarkerPrefix = "website-change-";
constexpr std::string_view kNextPrefix = "website-next-";
constexpr std::string_view kPreviousPrefix = "website-previous-";
constexpr int64_t kMaxMarker = 64 << 10;

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

platform::Env& envOf(const Deps& deps) {
  return deps.Env != nullptr ? *deps.Env : *platform::Env::Default();
}

// Where a website file goes, as found by walking its path from the top of
// the shared tree.
struct Destination {
  // The folders walked, from the tree's top to the deepest one that exists.
  std::vector<std::unique_ptr<platform::Directory>> dirs;
  std::vector<std::string> missing;  // folders to make below the last of dirs
  std::string name;                  // the file's own name
  bool exists = false;               // a regular file is there
  platform::Directory& parent() { return *dirs.back(); }
};

// Walks path's parts below root without following links: a missing folder
// ends the walk (it and those below it are to be made, the file is free);
// a link, anything but a folder on the way, anything but a regular file at
// the end, or a failed look are ErrWebsiteUnsafe.
Result<Destination> safeWebsiteDestination(platform::Env& env, const std::string& root,
                                           std::string_view path) {
  auto unsafe = [&](const Error& cause) { return Error(ErrWebsiteUnsafe, cause.message()); };
  Destination d;
  auto parts = split(path);
  d.name = parts.back();
  parts.pop_back();
  auto top = env.OpenDirectory(root);
  if (!top) return unsafe(top.error());
  d.dirs.push_back(std::move(*top));
  for (size_t i = 0; i < parts.size(); ++i) {
    auto info = d.parent().Lstat(parts[i]);
    if (!info) {
      if (!Is(info.error(), platform::ErrNotExist)) return unsafe(info.error());
      d.missing.assign(parts.begin() + static_cast<ptrdiff_t>(i), parts.end());
      return d;
    }
    if (info->type != platform::FileType::kDirectory) {
      return Error(ErrWebsiteUnsafe, parts[i] + " is not a folder");
    }
    // Opened without following a link: a folder swapped for one since the
    // look is refused here.
    auto next = d.parent().OpenDir(parts[i]);
    if (!next) return unsafe(next.error());
    d.dirs.push_back(std::move(*next));
  }
  auto info = d.parent().Lstat(d.name);
  if (!info) {
    if (Is(info.error(), platform::ErrNotExist)) return d;
    return unsafe(info.error());
  }
  if (info->type != platform::FileType::kRegular) {
    return Error(ErrWebsiteUnsafe, d.name + " is not a regular file");
  }
  d.exists = true;
  return d;
}

// The folder at rel below root, opened without following links.
Result<std::unique_ptr<platform::Directory>> openFolder(platform::Env& env, const std::string& root,
                                                        std::string_view rel) {
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(root));
  if (rel.empty()) return dir;
  for (const auto& part : split(rel)) {
    ASSIGN_OR_RETURN(dir, dir->OpenDir(part));
  }
  return dir;
}

std::string parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

// What a change in progress is, as its marker tells a restart.
struct Change {
  std::string path;      // the website file
  std::string old_hash;  // the live entry's hash before, "" for none
  std::string new_hash;  // the content's hash, "" for a removal
  std::string next;      // name in tmp of the new content, "" for a removal
  std::string aside;     // name in tmp the previous file is moved to
  std::string made;      // the first folder the change makes, "" for none
};

std::string encode(const Change& c) {
  json::Value v = {{"path", c.path}, {"old", c.old_hash}, {"new", c.new_hash},
                   {"next", c.next}, {"aside", c.aside},  {"made", c.made}};
  return json::Dump(v) + "\n";
}

Result<Change> decode(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value v, json::ParseWhole(text));
  Change c;
  json::ObjectReader r;
  r.String("path", &c.path)
      .String("old", &c.old_hash)
      .String("new", &c.new_hash)
      .String("next", &c.next)
      .String("aside", &c.aside)
      .String("made", &c.made);
  RETURN_IF_ERROR(r.Read(v, "change"));
  if (c.path.empty() || c.aside.empty()) return Error::New("change: incomplete");
  return c;
}

// One change under the tree lock: its marker is written before anything
// moves and removed, with whatever it left in tmp, when it goes.
class Changer {
 public:
  Changer(const Deps& deps, std::string_view path)
      : deps_(deps),
        env_(envOf(deps)),
        tmp_(deps.Config.Data + "/tmp"),
        files_(deps.Config.Data + "/files"),
        path_(path) {}

  // Removes what the change left in tmp, and its marker, unless a file
  // could not be moved back: the marker then stays for the next start.
  ~Changer() {
    if (stuck_) return;
    if (tmpdir_ != nullptr) {
      for (const auto& name : leftovers_) (void)tmpdir_->Remove(name);
    }
    if (!marker_.empty()) (void)env_.Remove(marker_);
  }

  Result<void> remove(const Context& ctx, Destination& d, const std::string& expected) {
    ASSIGN_OR_RETURN(std::string id, newID(env_));
    ASSIGN_OR_RETURN(tmpdir_, env_.OpenDirectory(tmp_));
    Change c{.path = path_, .old_hash = expected, .aside = std::string(kPreviousPrefix) + id};
    RETURN_IF_ERROR(mark(id, c));
    RETURN_IF_ERROR(d.parent().Rename(d.name, *tmpdir_, c.aside));
    leftovers_.push_back(c.aside);
    auto deleted = deps_.Store->DeleteFile(ctx, path_, expected, kWebsiteAuthor, now());
    if (!deleted) {
      moveBack(c.aside, d);
      return Error(ErrWebsiteRefused, deleted.error().message());
    }
    return Ok();
  }

  Result<void> write(const Context& ctx, Destination& d, const std::string& expected, bool live,
                     const std::string& content) {
    ASSIGN_OR_RETURN(std::string id, newID(env_));
    ASSIGN_OR_RETURN(tmpdir_, env_.OpenDirectory(tmp_));
    ASSIGN_OR_RETURN(auto file, env_.CreateTemp(tmp_, kNextPrefix, ""));
    Change c{.path = path_,
             .old_hash = expected,
             .new_hash = protocol::HashBytes(content),
             .next = file->Path().substr(tmp_.size() + 1)};
    c.aside = c.next + ".previous";
    leftovers_.push_back(c.next);
    RETURN_IF_ERROR(file->Append(content));
    RETURN_IF_ERROR(file->Chmod(0644));
    RETURN_IF_ERROR(file->Sync());
    RETURN_IF_ERROR(file->Close());
    if (!d.missing.empty()) {
      std::string above = parentOf(path_);
      for (size_t i = 1; i < d.missing.size(); ++i) above = parentOf(above);
      c.made = above;
    }
    RETURN_IF_ERROR(mark(id, c));
    RETURN_IF_ERROR(makeFolders(d));
    if (live) {
      if (auto aside = d.parent().Rename(d.name, *tmpdir_, c.aside); !aside) {
        unmakeFolders(d);
        return aside.error();
      }
      leftovers_.push_back(c.aside);
    }
    auto putBack = [&] {
      if (live) moveBack(c.aside, d);
      unmakeFolders(d);
    };
    if (auto in = tmpdir_->Rename(c.next, d.parent(), d.name); !in) {
      putBack();
      return in.error();
    }
    auto entry =
        deps_.Store->CommitFile(ctx, path_, c.new_hash, static_cast<int64_t>(content.size()),
                                kWebsiteAuthor, expected, false, now());
    if (!entry) {
      (void)d.parent().Remove(d.name);
      putBack();
      return Error(ErrWebsiteRefused, entry.error().message());
    }
    return Ok();
  }

 private:
  Time now() const { return deps_.Now != nullptr ? deps_.Now->Now() : kelbrin::Now(); }

  Result<void> mark(const std::string& id, const Change& c) {
    const std::string marker = tmp_ + "/" + std::string(kMarkerPrefix) + id;
    RETURN_IF_ERROR(platform::ReplaceFile(env_, marker, encode(c), 0600, ".website-change-"));
    marker_ = marker;
    return Ok();
  }

  // Moves the previous file from tmp back into its place.
  void moveBack(const std::string& aside, Destination& d) {
    if (tmpdir_->Rename(aside, d.parent(), d.name)) {
      std::erase(leftovers_, aside);
    } else {
      stuck_ = true;
    }
  }

  // Makes the missing folders; on failure removes those it made.
  Result<void> makeFolders(Destination& d) {
    for (const auto& name : d.missing) {
      auto made = d.parent().MakeDir(name, 0755);
      if (!made) {
        unmakeFolders(d);
        return made.error();
      }
      d.dirs.push_back(std::move(*made));
      ++made_;
    }
    return Ok();
  }

  void unmakeFolders(Destination& d) {
    for (; made_ > 0; --made_) {
      d.dirs.pop_back();
      (void)d.parent().Remove(d.missing[made_ - 1]);
    }
  }

  const Deps& deps_;
  platform::Env& env_;
  const std::string tmp_, files_;
  const std::string path_;
  std::unique_ptr<platform::Directory> tmpdir_;
  std::vector<std::string> leftovers_;  // names in tmp to remove at the end
  std::string marker_;
  bool stuck_ = false;  // a previous file could not be moved back
  size_t made_ = 0;     // folders made so far, the last ones of the destination's
};

// Puts the tree back in step with the index for one interrupted change.
Result<void> settle(const Context& ctx, const Deps& deps, const Change& c) {
  platform::Env& env = envOf(deps);
  const std::string files = deps.Config.Data + "/files";
  ASSIGN_OR_RETURN(auto tmpdir, env.OpenDirectory(deps.Config.Data + "/tmp"));
  auto entry = deps.Store->Lookup(ctx, c.path);
  if (!entry && !Is(entry.error(), index::ErrNotFound)) return entry.error();
  const std::string now_hash = entry && !entry->Deleted ? entry->SHA256 : "";
  auto in_tmp = [&](const std::string& name) {
    return !name.empty() && static_cast<bool>(tmpdir->Lstat(name));
  };
  const std::string name = c.path.substr(c.path.rfind('/') + 1);
  auto parent = openFolder(env, files, parentOf(c.path));
  if (!parent && !Is(parent.error(), platform::ErrNotExist)) return parent.error();
  const bool there = parent && static_cast<bool>((*parent)->Lstat(name));

  if (now_hash == c.new_hash) {
    // Committed (or changing nothing): the new state stays. A file moved
    // aside before the new one was moved in is put back in its place.
    if (!c.new_hash.empty() && parent && !there) {
      if (in_tmp(c.next)) {
        RETURN_IF_ERROR(tmpdir->Rename(c.next, **parent, name));
      } else if (in_tmp(c.aside)) {
        RETURN_IF_ERROR(tmpdir->Rename(c.aside, **parent, name));
      }
    }
    return Ok();
  }
  // The index moved on since (the change was refused and the path changed
  // later): nothing of this change is in the tree any more.
  if (now_hash != c.old_hash) return Ok();
  // Not committed: the previous state comes back.
  if (in_tmp(c.aside)) {
    if (!parent) return parent.error();
    return tmpdir->Rename(c.aside, **parent, name);
  }
  if (c.old_hash.empty() && there) RETURN_IF_ERROR((*parent)->Remove(name));
  // The folders the change made, deepest first, while they are empty.
  if (!c.made.empty()) {
    for (std::string folder = parentOf(c.path);; folder = parentOf(folder)) {
      auto above = openFolder(env, files, parentOf(folder));
      if (!above || !(*above)->Remove(folder.substr(folder.rfind('/') + 1))) break;
      if (folder == c.made) break;
    }
  }
  return Ok();
}

}  // namespace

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
  auto parts = split(*clean);
  if (parts.size() < 3 || !validWebsiteID(parts[1]) || protocol::Ignored(*clean) ||
      protocol::IsQuilloPath(*clean) || protocol::InsideBundle(*clean)) {
    return Error(ErrWebsitePath);
  }
  return *clean;
}

Result<void> writeWebsiteFile(const Context& ctx, const Deps& deps, std::string_view path,
                              const std::optional<std::string>& content) {
  platform::Env& env = envOf(deps);
  std::scoped_lock lock(treeLock());
  const std::string files = deps.Config.Data + "/files";
  ASSIGN_OR_RETURN(Destination d, safeWebsiteDestination(env, files, path));
  auto entry = deps.Store->Lookup(ctx, path);
  if (!entry && !Is(entry.error(), index::ErrNotFound)) {
    return Error(ErrWebsiteCheck, entry.error().message());
  }
  const bool live = entry && !entry->Deleted;
  std::string expected;
  if (!live) {
    if (d.exists) return Error(ErrWebsiteOutsideIndex);
  } else {
    if (!d.exists) return Error(ErrWebsiteChanged);
    auto file = d.parent().OpenFile(d.name);
    if (!file) return Error(ErrWebsiteChanged, file.error().message());
    auto hashed = protocol::HashReader(**file);
    if (!hashed || hashed->hash != entry->SHA256) return Error(ErrWebsiteChanged);
    expected = entry->SHA256;
  }

  Changer change(deps, path);
  if (!content) {
    if (!live) return Ok();
    return change.remove(ctx, d, expected);
  }
  // The old size is not subtracted: both files are on the disk for a while.
  auto used = deps.Store->DiskUsage(ctx);
  const int64_t size = static_cast<int64_t>(content->size());
  const int64_t ceiling = deps.Config.DiskCeilingBytes;
  if (!used || size > ceiling || *used > ceiling - size) return Error(ErrWebsiteQuota);
  return change.write(ctx, d, expected, live, *content);
}

Result<void> repairWebsiteWrites(const Context& ctx, const Deps& deps) {
  platform::Env& env = envOf(deps);
  const std::string tmp = deps.Config.Data + "/tmp";
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(tmp));
  ASSIGN_OR_RETURN(auto items, dir->List());
  for (const auto& item : items) {
    if (!item.name.starts_with(kMarkerPrefix)) continue;
    const std::string marker = tmp + "/" + item.name;
    ASSIGN_OR_RETURN(std::string text, env.ReadRegularFile(marker, kMaxMarker));
    auto change = decode(text);
    if (!change) return Wrapf(change.error(), "website change {}", item.name);
    RETURN_IF_ERROR(settle(ctx, deps, *change));
    RETURN_IF_ERROR(env.Remove(marker));
  }
  // What is left of changes is of no use once every marker is settled.
  for (const auto& item : items) {
    std::string_view name = item.name;
    if (name.starts_with(kNextPrefix) || name.starts_with(kPreviousPrefix) ||
        name.starts_with(".website-change-")) {
      RETURN_IF_ERROR(env.RemoveAll(tmp + "/" + item.name));
    }
  }
  return Ok();
}

}  // namespace kelbrin::server
