// Single files that the server itself writes into the shared tree (the
// website editor's pages, files sent through receiving links): put in place
// or removed with the same care as an upload, under the tree lock, and
// committed to the index. A marker in the data directory's tmp folder names
// each change while its moves are under way, so that a stop in between is
// settled at the next start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/env.h"
#include "protocol/records.h"
#include "server/server.h"

namespace kelbrin::server {

// A link, something other than a folder on the way, or a failed look.
inline const ErrorKind ErrUnsafePlace{"place in the shared tree is not safe"};
// The store refused the change; the tree is as it was.
inline const ErrorKind ErrChangeRefused{"change refused by the index"};

// Where a file goes, as found by walking its path from the top of the
// shared tree without following links.
struct treePlace {
  // The folders walked, from the tree's top to the deepest one that exists.
  std::vector<std::unique_ptr<platform::Directory>> dirs;
  std::vector<std::string> missing;  // folders to make below the last of dirs
  std::string name;                  // the file's own name
  // What is at the file's place (looked at without following a link), when
  // all its folders exist.
  std::optional<platform::FileType> existing;
  platform::Directory& parent() { return *dirs.back(); }
};

// Walks path (clean, at least one element) below root: a missing folder
// ends the walk (it and those below it are to be made, the name is free);
// a link or anything but a folder on the way, or a failed look, is
// ErrUnsafePlace. Each folder is opened without following a link, so one
// swapped for a link after the look is refused too.
Result<treePlace> walkPlace(platform::Env& env, const std::string& root, std::string_view path);

// One change of one path under the tree lock, which the caller holds for
// the change's whole life. Its marker is written before anything moves; it
// and whatever the change left in tmp go with the change, unless a file
// could not be moved back: the marker then stays for the next start.
class treeChange {
 public:
  treeChange(const Deps& deps, std::string path, std::string author);
  ~treeChange();
  treeChange(const treeChange&) = delete;
  treeChange& operator=(const treeChange&) = delete;

  // Removes the live file of hash expected at place and commits the
  // removal. ErrChangeRefused when the store refuses; the file is back.
  Result<void> remove(const Context& ctx, treePlace& place, const std::string& expected);

  // Writes content to a flushed file in tmp, then places it.
  Result<protocol::FileEntry> write(const Context& ctx, treePlace& place,
                                    const std::string& expected, const std::string& content);

  // Moves next (the name of a flushed file in tmp, which the change now
  // owns) to place, replacing the live file of hash expected ("" for none),
  // makes the missing folders, and commits the file with hash and size.
  // On failure the tree is as it was (ErrChangeRefused when the store
  // refused).
  Result<protocol::FileEntry> place(const Context& ctx, treePlace& place,
                                    const std::string& expected, const std::string& next,
                                    const std::string& hash, int64_t size);

  // Takes back a placement of a new file (expected was "") after its
  // commit: the index entry is deleted, then the file and the folders made
  // for it are removed. When the deletion fails, the file stays, committed.
  Result<void> undoNew(const Context& ctx, treePlace& place, const std::string& hash);

 private:
  Time now() const;
  // Writes the change's marker, flushed, holding text.
  Result<void> mark(const std::string& text);
  void moveBack(const std::string& aside, treePlace& p);
  Result<void> makeFolders(treePlace& p);
  void unmakeFolders(treePlace& p);

  const Deps& deps_;
  platform::Env& env_;
  const std::string tmp_;
  const std::string path_;
  const std::string author_;
  std::unique_ptr<platform::Directory> tmpdir_;
  std::vector<std::string> leftovers_;  // names in tmp to remove at the end
  std::string marker_;
  bool stuck_ = false;  // a previous file could not be moved back
  size_t made_ = 0;     // folders made so far, the first ones of place.missing
};

// Settles every change a stop cut short, by what the index holds: a
// committed change keeps the new file, any other gets the previous file
// back and loses the folders it made. Then removes what such changes left
// in tmp. Run before serving (part of RepairInterrupted).
Result<void> repairTreeChanges(const Context& ctx, const Deps& deps);

}  // namespace kelbrin::server
