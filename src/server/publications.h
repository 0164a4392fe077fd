// What share links show, as files on disk: for each link, immutable
// versions of its shared folder in the state of the room's index. A
// request takes the current version and serves from it to its end; a
// change of the room builds a new version beside it and makes that the
// current one; an old version's folder goes with its last reader. So a
// slow download never holds up other visitors, and never mixes two states
// of the folder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "index/store.h"
#include "platform/env.h"
#include "protocol/records.h"

namespace kelbrin::server {

// One version of a link's folder. Its files are hard links to the stored
// files (copies, 0600, where the file system has no hard links); every
// writer of the tree replaces files by rename, so a version never changes.
class publication {
 public:
  publication(platform::Env* env, std::string root, int64_t gen,
              std::vector<protocol::FileEntry> entries);
  // Removes the version's folder.
  ~publication();
  publication(const publication&) = delete;
  publication& operator=(const publication&) = delete;

  // The folder holding the published files at their paths relative to
  // the shared folder.
  const std::string& root() const { return root_; }
  // The generation of the room the version shows.
  int64_t gen() const { return gen_; }
  // The published entries with their full room paths, by generation.
  const std::vector<protocol::FileEntry>& entries() const { return entries_; }

 private:
  platform::Env* env_;
  std::string root_;
  int64_t gen_;
  std::vector<protocol::FileEntry> entries_;
};

class publications {
 public:
  // The versions live in data_dir/publications/<link>/.
  publications(index::Store* store, platform::Env* env, std::string data_dir);

  // Removes what earlier runs left: versions are built anew after a start.
  void Sweep();

  // The current version of link's folder source, built first when the
  // room's generation moved since. While one request builds, others of
  // the same link wait for it; a build holds the tree lock per pass. A
  // failed build leaves the last good version current; without one its
  // error is the result ("sync tree changed during publication" after
  // three passes that each saw the room change).
  Result<std::shared_ptr<const publication>> Current(const Context& ctx, const std::string& link,
                                                     const std::string& source);

  // Forgets a closed link: its folder goes once its last reader is done.
  void Drop(const std::string& link);

 private:
  struct linkState {
    std::mutex building;                         // one build of the link at a time
    std::shared_ptr<const publication> current;  // guarded by publications::mu_
  };
  Result<std::shared_ptr<const publication>> build(const Context& ctx, const std::string& link,
                                                   const std::string& source);

  index::Store* store_;
  platform::Env* env_;
  const std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<linkState>, std::less<>> links_;  // guarded by mu_
};

}  // namespace kelbrin::server
