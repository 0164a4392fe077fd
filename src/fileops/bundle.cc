/*
 * Computes a bundle folder's identity on the client, packs bundles into ZIP archives for upload
 * and download, and unpacks both kinds with checks on names, types, size and hash. ScanBundle
 * walks the folder through scanDir, sorts members by relative path and hashes the (path, content
 * hash) list, and PackUpload streams those members in that order into a temporary archive. Both
 * unpackers run the same loop: clean each entry name, split it into elements, create the parent
 * folders through Directory handles opened from the root, copy the content through copyHashed
 * under a byte limit, and build a manifest that is hashed and compared at the end. UnpackUpload
 * maps archive and placement errors to ErrHash. UnpackDownload removes its temporary folder on any
 * failure.
 */
#include "fileops/bundle.h"

#include <algorithm>
#include <memory>

#include "fileops/errors.h"
#include "platform/errors.h"
#include "protocol/hash.h"
#include "protocol/paths.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace kelbrin::fileops {
namespace {

using platform::Directory;
using platform::FileType;

// copyHashed and copyAll each allocate one buffer of this size on the heap for the length of a
// copy.
constexpr size_t kCopyBuffer = 256 * 1024;
constexpr size_t kUploadWriteBuffer = 4096;
// The download writer gets the larger buffer, so the sink receives fewer, bigger writes. The test
// expects every write but the last to be at least 4096 bytes.
constexpr size_t kDownloadWriteBuffer = 64 * 1024;
// The process umask still applies to these modes, as the upload test checks.
constexpr uint32_t kFolderMode = 0755;
constexpr uint32_t kFileMode = 0644;

// The cause's kind is dropped and only its message text follows the "hash: " prefix, so callers
// see ErrHash whatever went wrong underneath.
Error hashError(std::string_view why) { return Error(ErrHash, "hash: " + std::string(why)); }

// A folder/file clash or a link met while placing an entry is the archive's
// doing; anything else is the file system's.
Error placeError(const Error& err) {
  return Is(err, platform::ErrUnexpectedType) ? hashError(err.message()) : err;
}

// Splits an already cleaned path at each '/' into views of clean's own buffer, so the string must
// outlive the result. "a/b/c" gives {"a","b","c"}, a name without '/' gives one element, and the
// result is never empty.
std::vector<std::string_view> split(std::string_view clean) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t slash = clean.find('/');
    out.push_back(clean.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    clean.remove_prefix(slash + 1);
  }
}

// Opens root and creates, below it, the folders named by elements.
Result<std::unique_ptr<Directory>> makeDirs(platform::Env& env, const std::string& root,
                                            std::span<const std::string_view> elements) {
  // Each MakeDir returns the child's handle, which replaces dir, so the walk descends one level
  // per element; an empty span only opens root. Going by handles rather than joined path strings
  // means a file or link in the way fails at MakeDir instead of being passed through.
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(root));
  for (auto e : elements) {
    ASSIGN_OR_RETURN(dir, dir->MakeDir(e, kFolderMode));
  }
  return dir;
}

// Turns every read error into the hash error: on the server an archive that
// cannot be read is the uploader's fault.
class HashErrorReader : public Reader {
 public:
  explicit HashErrorReader(Reader& r) : r_(r) {}
  // Success passes through unchanged, including a zero-byte read at the end of an entry.
  Result<size_t> Read(std::span<char> buf) override {
    auto n = r_.Read(buf);
    if (!n) return hashError(n.error().message());
    return n;
  }

 private:
  Reader& r_;
};

// Result of copyHashed. hash stays empty when over_limit is set, because the copy returns before
// Finish.
struct Copied {
  std::string hash;
  int64_t size = 0;         // bytes written
  bool over_limit = false;  // more than limit bytes arrived
};

// Copies src to dst while hashing it. With limit >= 0 at most limit + 1
// bytes are read and at most limit written.
Result<Copied> copyHashed(Reader& src, Writer& dst, int64_t limit) {
  // The hash covers exactly the bytes written to dst, and is finished only when src reports end of
  // data.
  protocol::Sha256 sha;
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  Copied out;
  for (;;) {
    size_t want = kCopyBuffer;
    // Asks for one byte past what the limit still allows, so an entry exactly at the limit reads
    // through to its zero-byte end, while a larger one shows itself by the extra byte. Example:
    // limit 10 with 8 bytes already written gives want = min(262144, 10 - 8 + 1) = 3; reading 3
    // bytes makes 11 > 10 and sets over_limit. With limit 0, want is 1 and any byte at all is
    // over.
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(want, limit - out.size + 1));
    ASSIGN_OR_RETURN(size_t n, src.Read(std::span(buf.get(), want)));
    if (n == 0) break;
    // The piece that crosses the limit is neither written nor hashed, so dst holds at most limit
    // bytes and out.size counts only what was written.
    if (limit >= 0 && out.size + static_cast<int64_t>(n) > limit) {
      out.over_limit = true;
      return out;
    }
    std::string_view piece(buf.get(), n);
    RETURN_IF_ERROR(dst.Write(piece));
    sha.Update(piece);
    out.size += static_cast<int64_t>(n);
  }
  out.hash = sha.Finish();
  return out;
}

// Copies src to dst.
Result<void> copyAll(Reader& src, Writer& dst) {
  // Copies until a zero-byte read; unlike copyHashed it keeps no hash, count or limit.
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, src.Read(std::span(buf.get(), kCopyBuffer)));
    if (n == 0) return Ok();
    RETURN_IF_ERROR(dst.Write(std::string_view(buf.get(), n)));
  }
}

// prefix is dir's path relative to the bundle root, ending in '/', or empty at the root. Each name
// is cleaned before the ignore check, so a name CleanPath refuses fails the scan even when it
// would be ignored. Ignored folders are skipped together with their contents because recursion
// comes after that check. Members arrive in List order; ScanBundle sorts them.
Result<void> scanDir(Directory& dir, const std::string& prefix, std::vector<Member>& out) {
  ASSIGN_OR_RETURN(auto entries, dir.List());
  for (const auto& e : entries) {
    std::string abs = dir.Path() + "/" + e.name;
    ASSIGN_OR_RETURN(std::string rel, protocol::CleanPath(prefix + e.name));
    if (protocol::Ignored(rel)) continue;
    if (e.type == FileType::kDirectory) {
      ASSIGN_OR_RETURN(auto sub, dir.OpenDir(e.name));
      RETURN_IF_ERROR(scanDir(*sub, prefix + e.name + "/", out));
    } else if (e.type == FileType::kRegular) {
      ASSIGN_OR_RETURN(auto file, dir.OpenFile(e.name));
      ASSIGN_OR_RETURN(auto hashed, protocol::HashReader(*file));
      out.push_back({std::move(rel), std::move(abs), std::move(hashed.hash), hashed.size});
    } else {
      // Links land here too, because List reports them as neither folder nor regular file; an
      // ignored link never reaches this test.
      return Errorf("bundle {}: unsupported file type", abs);
    }
  }
  return Ok();
}

// Download counterpart of scanDir: names are neither cleaned nor filtered, and each regular file
// becomes a deflated entry named prefix + name, with its own mode and modification time. Entries
// follow List order, and a folder's content is written at the point where the folder is met.
Result<void> packDir(Directory& dir, const std::string& prefix, zip::ArchiveWriter& w) {
  ASSIGN_OR_RETURN(auto entries, dir.List());
  for (const auto& e : entries) {
    if (e.type == FileType::kDirectory) {
      ASSIGN_OR_RETURN(auto sub, dir.OpenDir(e.name));
      RETURN_IF_ERROR(packDir(*sub, prefix + e.name + "/", w));
      continue;
    }
    // A non-regular item from List, or a name that turns out not to be a regular file when opened,
    // gives ErrNotAFile; other open errors pass through unchanged.
    if (e.type != FileType::kRegular) return ErrNotAFile;
    auto file = dir.OpenFile(e.name);
    if (!file) {
      return Is(file.error(), platform::ErrUnexpectedType) ? Error(ErrNotAFile) : file.error();
    }
    ASSIGN_OR_RETURN(auto info, (*file)->Stat());
    RETURN_IF_ERROR(
        w.Begin({prefix + e.name, zip::Method::kDeflate, info.modified, info.mode, info.size}));
    // w serves as the Writer for the entry just begun.
    RETURN_IF_ERROR(copyAll(**file, w));
  }
  return Ok();
}

}  // namespace

Result<ScannedBundle> ScanBundle(platform::Env& env, const std::string& folder) {
  // Lstat makes a link to a folder fail instead of being followed; the tests expect this for a
  // linked bundle folder.
  ASSIGN_OR_RETURN(auto info, env.Lstat(folder));
  if (info.type != FileType::kDirectory) return Errorf("bundle {}: unsupported file type", folder);
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(folder));
  ScannedBundle out;
  RETURN_IF_ERROR(scanDir(*dir, "", out.members));
  // std::string's operator< compares bytes, so this fixes both the manifest order and the order
  // PackUpload packs in. Unchanged content therefore gives the same archive bytes every time.
  std::sort(out.members.begin(), out.members.end(),
            [](const Member& a, const Member& b) { return a.rel < b.rel; });
  std::vector<protocol::ManifestFile> manifest;
  for (const auto& m : out.members) {
    manifest.push_back({m.rel, m.hash});
    out.size += m.size;
  }
  ASSIGN_OR_RETURN(out.hash, protocol::ManifestHash(manifest));
  return out;
}

Result<PackedArchive> PackUpload(platform::Env& env, const std::string& dir,
                                 const std::vector<Member>& members) {
  // Every entry gets this fixed date, the earliest a ZIP date can hold. Together with the stored
  // method, the fixed mode and the sorted members, this keeps the archive bytes independent of
  // file times.
  static const Time kEpoch = Time::FromCivil(1980, 1, 1, 0, 0, 0, 0, 0);
  ASSIGN_OR_RETURN(auto file, env.CreateTemp(dir, ".bundle-", ".zip"));
  const std::string path = file->Path();
  // Gathers every fallible step so that one cleanup path handles any failure. Sync comes before
  // the path is returned, and the size is the writer's final offset, which the test compares with
  // the file size.
  auto packed = [&]() -> Result<int64_t> {
    zip::ArchiveWriter w(*file, kUploadWriteBuffer);
    for (const auto& m : members) {
      RETURN_IF_ERROR(w.Begin({m.rel, zip::Method::kStored, kEpoch, 0100644, m.size}));
      ASSIGN_OR_RETURN(auto src, env.OpenRead(m.abs));
      RETURN_IF_ERROR(copyAll(*src, w));
    }
    RETURN_IF_ERROR(w.Close());
    RETURN_IF_ERROR(file->Sync());
    RETURN_IF_ERROR(file->Close());
    return w.Offset();
  }();
  if (!packed) {
    // The handle is released before Remove, and a removal error is dropped so the caller gets the
    // packing error.
    file.reset();
    (void)env.Remove(path);
    return packed.error();
  }
  return PackedArchive{path, *packed};
}

Result<int64_t> UnpackUpload(platform::Env& env, const std::string& archive,
                             const std::string& staging, std::string_view declared_hash,
                             int64_t ceiling) {
  // Emptying staging first keeps stale files from an earlier attempt out of the result.
  RETURN_IF_ERROR(env.RemoveAll(staging));
  RETURN_IF_ERROR(env.MkdirAll(staging, kFolderMode));
  auto file = env.OpenRead(archive);
  // Open failures, file-system ones included, become ErrHash here, unlike the file-system errors
  // raised later when placing entries.
  if (!file) return hashError(file.error().message());
  auto opened = zip::ArchiveReader::Open(std::move(*file));
  if (!opened) return hashError(opened.error().message());
  zip::ArchiveReader& reader = **opened;
  // Entry contents are read through this wrapper so that a corrupt or truncated entry fails with
  // ErrHash. Next is still called on reader itself.
  HashErrorReader data(reader);

  std::vector<protocol::ManifestFile> manifest;
  int64_t written = 0;
  for (;;) {
    zip::Entry e;
    auto more = reader.Next(&e);
    if (!more) return hashError(more.error().message());
    if (!*more) break;
    std::string_view name = e.name;
    // One trailing '/' marks a folder entry by name, and dropping it lets CleanPath accept "d/". A
    // name that is just "/" ends up empty and is skipped.
    if (name.ends_with('/')) name.remove_suffix(1);
    if (name.empty()) continue;
    auto clean = protocol::CleanPath(name);
    if (!clean) return hashError("entry name");
    auto elements = split(*clean);
    if (e.IsDir()) {
      auto made = makeDirs(env, staging, elements);
      if (!made) return placeError(made.error());
      continue;
    }
    if (!e.IsRegular()) return hashError("entry " + *clean + " is not a regular file");
    // -1 means no ceiling (ceiling <= 0). Once written has reached the ceiling, even an empty
    // entry is refused, before any folder or file is made. Example: with ceiling 20 and entries of
    // 10, 10 and 0 bytes, written is 20 after the second entry, so the third gives ErrQuota.
    int64_t limit = -1;
    if (ceiling > 0) {
      if (written >= ceiling) return ErrQuota;
      limit = ceiling - written;
    }
    // elements is never empty here, since empty names were skipped, so first(size - 1) names
    // exactly the parent folders.
    auto parent = makeDirs(env, staging, std::span(elements).first(elements.size() - 1));
    if (!parent) return placeError(parent.error());
    auto out = (*parent)->CreateFile(elements.back(), kFileMode);
    if (!out) return placeError(out.error());
    ASSIGN_OR_RETURN(auto copied, copyHashed(data, **out, limit));
    RETURN_IF_ERROR((*out)->Close());
    // Only bytes actually written are counted. The file is closed before the quota check returns,
    // so a partial file is left closed.
    written += copied.size;
    if (copied.over_limit) return ErrQuota;
    manifest.push_back({std::move(*clean), std::move(copied.hash)});
  }
  auto hash = protocol::ManifestHash(manifest);
  // ManifestHash's own message is replaced, so every refusal reads the same to the caller.
  if (!hash) return hashError("manifest refused");
  if (*hash != declared_hash) return hashError("manifest differs from the declared hash");
  return written;
}

Result<void> WriteBundleArchive(platform::Env& env, const std::string& folder, Writer& sink) {
  zip::ArchiveWriter w(sink, kDownloadWriteBuffer);
  RETURN_IF_ERROR(AddBundleMembers(env, folder, "", w));
  // Close is reached only if every member was added. After an earlier error the sink keeps
  // whatever partial archive it already received.
  return w.Close();
}

Result<void> AddBundleMembers(platform::Env& env, const std::string& folder,
                              const std::string& prefix, zip::ArchiveWriter& w) {
  ASSIGN_OR_RETURN(auto root, env.OpenDirectory(folder));
  return packDir(*root, prefix, w);
}

Result<UnpackedBundle> UnpackDownload(platform::Env& env, const std::string& archive,
                                      const std::string& state_dir, std::string_view bundle_path,
                                      std::string_view expected_hash, int64_t ceiling) {
  // These failures come before the temporary folder exists, so nothing needs removing.
  ASSIGN_OR_RETURN(auto file, env.OpenRead(archive));
  ASSIGN_OR_RETURN(auto reader, zip::ArchiveReader::Open(std::move(file)));
  ASSIGN_OR_RETURN(std::string dir, env.MakeTempDir(state_dir, ".unpack-"));
  auto unpacked = [&]() -> Result<UnpackedBundle> {
    std::vector<protocol::ManifestFile> manifest;
    int64_t written = 0;
    for (;;) {
      zip::Entry e;
      ASSIGN_OR_RETURN(bool more, reader->Next(&e));
      if (!more) break;
      std::string_view name = e.name;
      if (name.ends_with('/')) name.remove_suffix(1);
      if (name.empty()) continue;
      ASSIGN_OR_RETURN(std::string clean, protocol::CleanPath(name));
      auto elements = split(clean);
      // Clean names cannot climb out; a link or clash on the way is the
      // only way an entry could leave the folder.
      auto placed = [&](const Error& err) -> Error {
        // The message carries the raw entry name, not the cleaned one.
        if (Is(err, platform::ErrUnexpectedType)) return Errorf("client: zip entry {}", e.name);
        return err;
      };
      if (e.IsDir()) {
        auto made = makeDirs(env, dir, elements);
        if (!made) return placed(made.error());
        continue;
      }
      auto parent = makeDirs(env, dir, std::span(elements).first(elements.size() - 1));
      if (!parent) return placed(parent.error());
      auto out = (*parent)->CreateFile(elements.back(), kFileMode);
      if (!out) return placed(out.error());
      // The remaining room is passed straight through, with no ceiling <= 0 case: a ceiling of 0
      // lets only empty entries through. Content is read from reader directly, so read errors keep
      // their own kind.
      ASSIGN_OR_RETURN(auto copied, copyHashed(*reader, **out, ceiling - written));
      RETURN_IF_ERROR((*out)->Close());
      if (copied.over_limit) return Error(ErrQuota);
      written += copied.size;
      manifest.push_back({std::move(clean), std::move(copied.hash)});
    }
    ASSIGN_OR_RETURN(std::string hash, protocol::ManifestHash(manifest));
    if (!expected_hash.empty() && hash != expected_hash) {
      return Errorf("client: bundle hash mismatch for {}", bundle_path);
    }
    return UnpackedBundle{dir, hash};
  }();
  // The folder is removed only on failure; on success it belongs to the caller through the
  // returned dir.
  if (!unpacked) (void)env.RemoveAll(dir);
  return unpacked;
}

}  // namespace kelbrin::fileops
