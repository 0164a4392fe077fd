/*
 * Puts single files into the shared tree, or takes them out, so that the tree and the index change
 * together, and repairs changes that a stop cut short. walkPlace opens each folder of a path from
 * the tree's top through directory handles, and a treeChange works on that place. It writes a
 * marker record into tmp, moves the previous file aside into tmp, moves the new one in and commits
 * to the store, undoing its moves when a later step fails. Its destructor removes its tmp
 * leftovers and then the marker, unless a file could not be moved back. At the next start
 * repairTreeChanges reads each marker, settle compares it with the index to keep the new state or
 * restore the old one, and then tmp is swept of change files.
 */
#include "server/tree_writes.h"

#include <algorithm>

#include "base/json.h"
#include "index/errors.h"
#include "platform/errors.h"
#include "protocol/hash.h"
#include "server/api.h"

namespace kelbrin::server {
namespace {

// A marker is named with this prefix plus a fresh id, and repairTreeChanges settles only tmp
// entries that start with it.
constexpr std::string_view kMarkerPrefix = "tree-change-";
// New content from write and previous files moved aside by remove are named with these prefixes,
// so the repair sweep can clear them.
constexpr std::string_view kNextPrefix = "tree-next-";
constexpr std::string_view kPreviousPrefix = "tree-previous-";
// The largest marker the repair reads: 64 << 10 is 65536 bytes.
constexpr int64_t kMaxMarker = 64 << 10;

// Splits at every slash and keeps empty parts: "a/b/c" gives a, b and c, "a" gives just a, and ""
// gives one empty part.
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

// Uses the Env from Deps when there is one, as the tests inject, and the platform default
// otherwise.
platform::Env& envOf(const Deps& deps) {
  return deps.Env != nullptr ? *deps.Env : *platform::Env::Default();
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

// Returns everything before the last slash: "a/b/c" gives "a/b", and a path without a slash gives
// "", the tree's top.
std::string parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

// What a change in progress is, as its marker tells a restart.
struct record {
  std::string path;      // the file
  std::string old_hash;  // the live entry's hash before, "" for none
  std::string new_hash;  // the content's hash, "" for a removal
  std::string next;      // name in tmp of the new content, "" for a removal
  std::string aside;     // name in tmp the previous file is moved to
  // For Websites/site/new/deep/page.html with new and deep missing, this is Websites/site/new, and
  // settle removes folders up to and including it.
  std::string made;      // the first folder the change makes, "" for none
};

// Each marker is one JSON object, with the hashes under the keys old and new, followed by a
// newline.
std::string encode(const record& c) {
  json::Value v = {{"path", c.path}, {"old", c.old_hash}, {"new", c.new_hash},
                   {"next", c.next}, {"aside", c.aside},  {"made", c.made}};
  return json::Dump(v) + "\n";
}

// A record without a path or an aside is refused, because settle needs both to find the file and
// its previous copy.
Result<record> decode(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value v, json::ParseWhole(text));
  record c;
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

// Puts the tree back in step with the index for one interrupted change.
Result<void> settle(const Context& ctx, const Deps& deps, const record& c) {
  platform::Env& env = envOf(deps);
  const std::string files = deps.Config.Data + "/files";
  ASSIGN_OR_RETURN(auto tmpdir, env.OpenDirectory(deps.Config.Data + "/tmp"));
  auto entry = deps.Store->Lookup(ctx, c.path);
  if (!entry && !Is(entry.error(), index::ErrNotFound)) return entry.error();
  // A missing entry reads like a deleted one: in both cases no file is live and now_hash is "".
  const std::string now_hash = entry && !entry->Deleted ? entry->SHA256 : "";
  // Tells whether a name from the marker is still in tmp. An empty name, such as the next of a
  // removal, never is.
  auto in_tmp = [&](const std::string& name) {
    return !name.empty() && static_cast<bool>(tmpdir->Lstat(name));
  };
  // For a top-level path rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
  const std::string name = c.path.substr(c.path.rfind('/') + 1);
  auto parent = openFolder(env, files, parentOf(c.path));
  // A missing parent folder is not an error here, because a new file's folders may never have been
  // made; there is then false.
  if (!parent && !Is(parent.error(), platform::ErrNotExist)) return parent.error();
  const bool there = parent && static_cast<bool>((*parent)->Lstat(name));

  // The index's current hash picks the case: equal to the new hash, equal to the old hash, or
  // neither. A removal has new_hash "", so a committed removal lands here and its aside is left
  // for the tmp sweep.
  if (now_hash == c.new_hash) {
    // Committed (or changing nothing): the new state stays. A file moved
    // aside before the new one was moved in is put back in its place.
    if (!c.new_hash.empty() && parent && !there) {
      // If next is still in tmp, its move in never happened, so it goes in now; otherwise a
      // previous file still aside is put back.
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
    // The aside cannot go back without its folder. Returning the error keeps the marker for a
    // later start.
    if (!parent) return parent.error();
    return tmpdir->Rename(c.aside, **parent, name);
  }
  // A new file (old hash "") that was moved in but not committed is removed, so the place is empty
  // again.
  if (c.old_hash.empty() && there) RETURN_IF_ERROR((*parent)->Remove(name));
  // The folders the change made, deepest first, while they are empty.
  if (!c.made.empty()) {
    // Walks up from the file's folder and removes each folder through the handle of the folder
    // above. A failed open or removal ends the walk, and so does reaching made; in the example at
    // made, deep goes, then new.
    for (std::string folder = parentOf(c.path);; folder = parentOf(folder)) {
      auto above = openFolder(env, files, parentOf(folder));
      if (!above || !(*above)->Remove(folder.substr(folder.rfind('/') + 1))) break;
      if (folder == c.made) break;
    }
  }
  return Ok();
}

}  // namespace

// Every failed open or look becomes ErrUnsafePlace carrying the cause's message, so callers see
// one kind for each refusal of the place.
Result<treePlace> walkPlace(platform::Env& env, const std::string& root, std::string_view path) {
  auto unsafe = [&](const Error& cause) { return Error(ErrUnsafePlace, cause.message()); };
  treePlace p;
  auto parts = split(path);
  // The last part is the file's name and the rest are folders. For
  // Websites/site/new/deep/page.html with new missing, dirs ends at site, missing is new and deep,
  // and existing stays unset.
  p.name = parts.back();
  parts.pop_back();
  auto top = env.OpenDirectory(root);
  if (!top) return unsafe(top.error());
  p.dirs.push_back(std::move(*top));
  for (size_t i = 0; i < parts.size(); ++i) {
    // Lstat does not follow links, so a link on the way has a type other than folder and is
    // refused below.
    auto info = p.parent().Lstat(parts[i]);
    if (!info) {
      if (!Is(info.error(), platform::ErrNotExist)) return unsafe(info.error());
      // The first missing folder and each one below it are to be made. The name cannot exist under
      // them, so existing stays unset.
      p.missing.assign(parts.begin() + static_cast<ptrdiff_t>(i), parts.end());
      return p;
    }
    if (info->type != platform::FileType::kDirectory) {
      return Error(ErrUnsafePlace, parts[i] + " is not a folder");
    }
    // Each folder is opened from the one above, and later looks go through the new handle, so a
    // folder renamed after the walk does not move the place.
    auto next = p.parent().OpenDir(parts[i]);
    if (!next) return unsafe(next.error());
    p.dirs.push_back(std::move(*next));
  }
  auto info = p.parent().Lstat(p.name);
  if (!info) {
    if (Is(info.error(), platform::ErrNotExist)) return p;
    return unsafe(info.error());
  }
  p.existing = info->type;
  return p;
}

treeChange::treeChange(const Deps& deps, std::string path, std::string author)
    : deps_(deps),
      env_(envOf(deps)),
      tmp_(deps.Config.Data + "/tmp"),
      path_(std::move(path)),
      author_(std::move(author)) {}

// A stuck change leaves everything, its marker included, for repairTreeChanges. Otherwise the
// leftovers go before the marker, so a stop between the two still has a marker to settle by.
treeChange::~treeChange() {
  if (stuck_) return;
  if (tmpdir_ != nullptr) {
    for (const auto& name : leftovers_) (void)tmpdir_->Remove(name);
  }
  if (!marker_.empty()) (void)env_.Remove(marker_);
}

// Uses the injected clock when Deps has one, and the real time otherwise.
Time treeChange::now() const { return deps_.Now != nullptr ? deps_.Now->Now() : kelbrin::Now(); }

// The order is marker, then move aside, then the store's deletion. Until the deletion commits,
// settle finds the old hash in the index and brings the file back; after it, settle keeps the
// removal.
Result<void> treeChange::remove(const Context& ctx, treePlace& p, const std::string& expected) {
  ASSIGN_OR_RETURN(tmpdir_, env_.OpenDirectory(tmp_));
  ASSIGN_OR_RETURN(std::string id, newID(env_));
  record c{.path = path_, .old_hash = expected, .aside = std::string(kPreviousPrefix) + id};
  RETURN_IF_ERROR(mark(encode(c)));
  RETURN_IF_ERROR(p.parent().Rename(p.name, *tmpdir_, c.aside));
  // The aside is listed so that the destructor deletes the previous file once the removal is
  // committed.
  leftovers_.push_back(c.aside);
  auto deleted = deps_.Store->DeleteFile(ctx, path_, expected, author_, now());
  if (!deleted) {
    // If the file cannot be moved back, the change is stuck and its marker stays.
    moveBack(c.aside, p);
    return Error(ErrChangeRefused, deleted.error().message());
  }
  return Ok();
}

Result<protocol::FileEntry> treeChange::write(const Context& ctx, treePlace& p,
                                              const std::string& expected,
                                              const std::string& content) {
  ASSIGN_OR_RETURN(auto file, env_.CreateTemp(tmp_, kNextPrefix, ""));
  // Takes the temp file's name relative to tmp by dropping tmp_ and the slash after it.
  const std::string next = file->Path().substr(tmp_.size() + 1);
  // The name is listed at once, so a failure in any step below leaves the partial file for the
  // destructor to delete.
  leftovers_.push_back(next);
  RETURN_IF_ERROR(file->Append(content));
  RETURN_IF_ERROR(file->Chmod(0644));
  // The content is flushed and closed before place, so what is moved in and committed is on disk.
  RETURN_IF_ERROR(file->Sync());
  RETURN_IF_ERROR(file->Close());
  return place(ctx, p, expected, next, protocol::HashBytes(content),
               static_cast<int64_t>(content.size()));
}

Result<protocol::FileEntry> treeChange::place(const Context& ctx, treePlace& p,
                                              const std::string& expected, const std::string& next,
                                              const std::string& hash, int64_t size) {
  // write does not open tmpdir_, and a receiving link calls place directly, so it is opened here
  // when needed.
  if (tmpdir_ == nullptr) {
    ASSIGN_OR_RETURN(tmpdir_, env_.OpenDirectory(tmp_));
  }
  // next now belongs to the change, to be deleted if the change fails. write has already listed
  // it, so it is not listed twice.
  if (std::find(leftovers_.begin(), leftovers_.end(), next) == leftovers_.end()) {
    leftovers_.push_back(next);
  }
  record c{.path = path_, .old_hash = expected, .new_hash = hash, .next = next};
  // The previous file's tmp name follows from next, so the marker alone tells settle where to find
  // it.
  c.aside = next + ".previous";
  // made is the topmost missing folder: the file's folder, raised once for each further missing
  // folder. With two missing folders on Websites/site/new/deep/page.html, this gives
  // Websites/site/new.
  if (!p.missing.empty()) {
    std::string above = parentOf(path_);
    for (size_t i = 1; i < p.missing.size(); ++i) above = parentOf(above);
    c.made = above;
  }
  // The marker is written before any folder is made or file moved, so a stop at any later step has
  // a record to settle by.
  RETURN_IF_ERROR(mark(encode(c)));
  RETURN_IF_ERROR(makeFolders(p));
  const bool live = !expected.empty();
  if (live) {
    if (auto aside = p.parent().Rename(p.name, *tmpdir_, c.aside); !aside) {
      unmakeFolders(p);
      return aside.error();
    }
    leftovers_.push_back(c.aside);
  }
  // Undoes this change's moves: the previous file goes back, then the folders it made are removed,
  // deepest first.
  auto putBack = [&] {
    if (live) moveBack(c.aside, p);
    unmakeFolders(p);
  };
  if (auto in = tmpdir_->Rename(next, p.parent(), p.name); !in) {
    putBack();
    return in.error();
  }
  // Once moved in, next is no longer in tmp, so the destructor must not remove that name.
  std::erase(leftovers_, next);
  auto entry = deps_.Store->CommitFile(ctx, path_, hash, size, author_, expected, false, now());
  if (!entry) {
    (void)p.parent().Remove(p.name);
    putBack();
    return Error(ErrChangeRefused, entry.error().message());
  }
  return entry;
}

// The index goes first: if the deletion fails, nothing in the tree has changed. If removing the
// file fails, the folders stay as well.
Result<void> treeChange::undoNew(const Context& ctx, treePlace& p, const std::string& hash) {
  RETURN_IF_ERROR(deps_.Store->DeleteFile(ctx, path_, hash, author_, now()));
  RETURN_IF_ERROR(p.parent().Remove(p.name));
  unmakeFolders(p);
  return Ok();
}

// Each marker gets a fresh id. marker_ is set only after the write succeeds, so the destructor
// removes only a marker that exists.
Result<void> treeChange::mark(const std::string& text) {
  ASSIGN_OR_RETURN(std::string id, newID(env_));
  const std::string marker = tmp_ + "/" + std::string(kMarkerPrefix) + id;
  RETURN_IF_ERROR(platform::ReplaceFile(env_, marker, text, 0600, ".tree-change-"));
  marker_ = marker;
  return Ok();
}

// On success the aside leaves leftovers, since it is no longer in tmp. On failure the change is
// stuck, and the destructor keeps the marker and the aside for the next start.
void treeChange::moveBack(const std::string& aside, treePlace& p) {
  if (tmpdir_->Rename(aside, p.parent(), p.name)) {
    std::erase(leftovers_, aside);
  } else {
    stuck_ = true;
  }
}

// Each folder is made inside the one before, and its handle is pushed onto dirs, so parent()
// follows the new depth and the file lands in the deepest folder.
Result<void> treeChange::makeFolders(treePlace& p) {
  for (const auto& name : p.missing) {
    auto made = p.parent().MakeDir(name, 0755);
    if (!made) {
      unmakeFolders(p);
      return made.error();
    }
    p.dirs.push_back(std::move(*made));
    ++made_;
  }
  return Ok();
}

// Pops the deepest handle, then removes that folder from the one above, counting made_ down to 0.
// With made_ 2 and missing new and deep, deep goes first, then new, and a second call does
// nothing.
void treeChange::unmakeFolders(treePlace& p) {
  for (; made_ > 0; --made_) {
    p.dirs.pop_back();
    (void)p.parent().Remove(p.missing[made_ - 1]);
  }
}

// A marker is removed only after settle succeeds on it, so any error stops the repair and leaves
// that marker and the ones after it for the next start.
Result<void> repairTreeChanges(const Context& ctx, const Deps& deps) {
  platform::Env& env = envOf(deps);
  const std::string tmp = deps.Config.Data + "/tmp";
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(tmp));
  // The listing is taken once and serves both loops.
  ASSIGN_OR_RETURN(auto items, dir->List());
  for (const auto& item : items) {
    if (!item.name.starts_with(kMarkerPrefix)) continue;
    const std::string marker = tmp + "/" + item.name;
    ASSIGN_OR_RETURN(std::string text, env.ReadRegularFile(marker, kMaxMarker));
    auto change = decode(text);
    // A marker that cannot be parsed stops the repair, and the error names the marker.
    if (!change) return Wrapf(change.error(), "change {}", item.name);
    RETURN_IF_ERROR(settle(ctx, deps, *change));
    RETURN_IF_ERROR(env.Remove(marker));
  }
  // What is left of changes is of no use once every marker is settled.
  for (const auto& item : items) {
    std::string_view name = item.name;
    // RemoveAll also takes folders. The ".tree-change-" prefix is the one mark passes to
    // ReplaceFile.
    if (name.starts_with(kNextPrefix) || name.starts_with(kPreviousPrefix) ||
        name.starts_with(".tree-change-")) {
      RETURN_IF_ERROR(env.RemoveAll(tmp + "/" + item.name));
    }
  }
  return Ok();
}

}  // namespace kelbrin::server
