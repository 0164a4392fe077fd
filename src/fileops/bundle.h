// Bundles (folders synchronised as one unit) and their ZIP archives:
// identity, packing and unpacking on the client and on the server.
//
// Client archives (uploads): one stored entry per member in ascending byte
// order of its path, every entry dated 1980-01-01 00:00:00 UTC with mode
// 0644, no folder entries; an unchanged bundle packs to identical bytes.
// Server archives (downloads): one deflated entry per regular file in walk
// order with the file's own modification time and mode, no folder entries.
// Both unpackers accept either kind, and folder entries by a trailing "/"
// or by mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "platform/env.h"

namespace kelbrin::zip {
class ArchiveWriter;
}  // namespace kelbrin::zip

namespace kelbrin::fileops {

// One member of a bundle on the client.
struct Member {
  std::string rel;   // path below the bundle folder, cleaned, "/" separated
  std::string abs;   // where it is on this computer
  std::string hash;  // hash text of its content
  int64_t size = 0;
};

struct ScannedBundle {
  std::vector<Member> members;  // sorted by rel in byte order
  int64_t size = 0;             // sum of the member sizes
  std::string hash;             // manifest hash
};

// Walks a bundle folder on the client and hashes every member. Ignored
// names are passed over (an ignored folder with everything below it); a
// name that CleanPath refuses gives ErrInvalidPath; a link or any other
// item that is neither folder nor regular file, the folder itself
// included, fails with "bundle <absolute path>: unsupported file type".
Result<ScannedBundle> ScanBundle(platform::Env& env, const std::string& folder);

struct PackedArchive {
  std::string path;  // dir/.bundle-<random>.zip
  int64_t size = 0;
};

// Packs members, in the order given, into a new archive in dir as a client
// upload; the file is flushed to disk. On failure nothing is left behind.
Result<PackedArchive> PackUpload(platform::Env& env, const std::string& dir,
                                 const std::vector<Member>& members);

// Unpacks an uploaded archive into staging (removed first if it exists,
// then created with mode 0755) and checks it against declared_hash.
// Gives the total member bytes written. Fails with ErrHash for an archive
// that cannot be read, a name that CleanPath refuses (after dropping one
// trailing "/"), an entry that is neither folder nor regular file, entries
// that clash (a file where a folder is needed or the reverse), a refused
// manifest (duplicate names, ".." inside a name) or a manifest hash other
// than declared_hash; with ErrQuota when ceiling > 0 and the members would
// need more than ceiling bytes (an entry is read up to one byte past what
// is left, and never written past it); with a file-system error as is.
// Nothing is written outside staging. On failure staging is left for the
// caller to remove.
Result<int64_t> UnpackUpload(platform::Env& env, const std::string& archive,
                             const std::string& staging, std::string_view declared_hash,
                             int64_t ceiling);

// Packs the stored bundle folder as a server download, writing the archive
// to sink while it is produced (through a buffer of 64 KiB). A link or
// other item that is not a regular file fails with ErrNotAFile, and a walk
// error as is; the archive then ends unfinished, after whatever the sink
// has already received.
Result<void> WriteBundleArchive(platform::Env& env, const std::string& folder, Writer& sink);

// Adds every member of the stored bundle folder to w, named prefix + its
// "/"-separated path in the folder; folders get no entries of their own. A
// link or other item that is not a regular file fails with ErrNotAFile.
Result<void> AddBundleMembers(platform::Env& env, const std::string& folder,
                              const std::string& prefix, zip::ArchiveWriter& w);

struct UnpackedBundle {
  std::string dir;   // state_dir/.unpack-<random>: the members
  std::string hash;  // manifest hash of what was written
};

// Unpacks a downloaded archive on the client into a new folder
// ".unpack-<random>" in state_dir, writing at most ceiling member bytes
// (ErrQuota once an entry holds more than is left; it is read up to one
// byte past that). Names are cleaned with CleanPath (its error is given);
// a name that would leave the folder fails with "client: zip entry <raw
// name>". When expected_hash is not empty it must equal the manifest hash,
// else "client: bundle hash mismatch for <bundle_path>". On failure the
// folder is removed.
Result<UnpackedBundle> UnpackDownload(platform::Env& env, const std::string& archive,
                                      const std::string& state_dir, std::string_view bundle_path,
                                      std::string_view expected_hash, int64_t ceiling);

}  // namespace kelbrin::fileops
