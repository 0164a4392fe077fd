/*
 * Fetches an update package described by a Result into a per-version cache folder and keeps it
 * only when its size and SHA-256 match. DownloadFrom validates the Result, reuses a file that
 * verifyFile accepts, and otherwise tries each candidate source with downloadOne. downloadOne
 * streams into a temporary file beside the target and renames it into place only after a match.
 * After a success, removeLeftovers deletes other versions' folders and abandoned temporary files.
 */
#include <fmt/core.h>
#include <openssl/crypto.h>

#include "base/hex.h"
#include "http/errors.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "protocol/hash.h"
#include "update/internal.h"
#include "update/update.h"

namespace kelbrin::update {
namespace {

// downloadOne names its temporary files with this prefix, and removeLeftovers deletes any entry in
// the folder that starts with it.
constexpr char kTempPrefix[] = ".kelbrin-download-";

// Non-hex text or a wrong length gives false; otherwise CRYPTO_memcmp compares without timing
// depending on where the bytes differ.
bool sameHash(std::string_view got_hex, const std::vector<uint8_t>& want) {
  auto got = HexDecode(got_hex);
  return got && got->size() == want.size() &&
         CRYPTO_memcmp(got->data(), want.data(), want.size()) == 0;
}

// Whether path is a regular file of exactly bytes bytes with the hash.
kelbrin::Result<void> verifyFile(platform::Env& env, const std::string& path, int64_t bytes,
                                 const std::vector<uint8_t>& hash) {
  // Lstat does not follow links, so a symbolic link at path fails the regular-file test even when
  // it points at a correct package.
  auto info = env.Lstat(path);
  if (!info || info->type != platform::FileType::kRegular || info->size != bytes) {
    return Error::New("forkert filstørrelse");
  }
  ASSIGN_OR_RETURN(auto file, env.OpenRead(path));
  ASSIGN_OR_RETURN(protocol::Hashed got, protocol::HashReader(*file));
  // The size is checked again on the bytes actually hashed, since the file may change between the
  // Lstat and the read.
  if (got.size != bytes) return Error::New("forkert filstørrelse");
  if (!sameHash(got.hash, hash)) return Error::New("forkert kontrolsum");
  return Ok();
}

// Fetches url into a temporary file beside target, hashing as it copies,
// and renames it to target only when size and hash match.
kelbrin::Result<void> downloadOne(const Context& ctx, platform::Env& env,
                                  const http::Client& client, const std::string& url,
                                  const std::string& target, int64_t bytes,
                                  const std::vector<uint8_t>& hash,
                                  const std::function<void(int64_t)>& progress) {
  // The temporary file sits in target's own folder, so the final Rename stays on one file system.
  ASSIGN_OR_RETURN(auto file, env.CreateTemp(platform::PathDir(target), kTempPrefix, ""));
  const std::string temp = file->Path();
  // Every step that can fail runs in this lambda, so the single cleanup below covers the request,
  // the copy and the rename alike.
  auto fetched = [&]() -> kelbrin::Result<void> {
    ASSIGN_OR_RETURN(auto resp, client.Do(ctx, http::ClientRequest{.url = url}));
    if (resp.Status() != 200) return Errorf("download svarede HTTP {}", resp.Status());
    protocol::Sha256 sum;
    auto copied = resp.Copy(
        [&](std::string_view piece) {
          sum.Update(piece);
          return file->Append(piece);
        },
        bytes, progress);
    if (!copied && !Is(copied.error(), http::ErrBodyTooLarge)) return copied.error();
    // A short body, an oversized one or a wrong digest gives the same error; 1000 bytes received
    // against a manifest size of 1024 fails here even when the transfer ended cleanly.
    if (!copied || *copied != bytes || !sameHash(sum.Finish(), hash)) {
      return Error::New("den hentede pakke passer ikke med det signerede manifest");
    }
    // Syncing before the rename means target only ever names a file whose contents reached the
    // disk.
    RETURN_IF_ERROR(file->Sync());
    RETURN_IF_ERROR(file->Close());
    return env.Rename(temp, target);
  }();
  // A failed attempt closes and deletes its temporary file, ignoring errors, and leaves target
  // untouched.
  if (!fetched) {
    (void)file->Close();
    (void)env.Remove(temp);
  }
  return fetched;
}

// Once a package verified: other versions' folders beside dir, and
// downloads in dir that a crash left behind.
void removeLeftovers(platform::Env& env, const std::string& dir) {
  // For dir "/c/kelbrin/updates/v1.2.3", parent is "/c/kelbrin/updates" and mine is "v1.2.3"; the
  // +1 skips the separator.
  const std::string parent = platform::PathDir(dir);
  const std::string mine = dir.substr(parent.size() + 1);
  if (auto top = env.OpenDirectory(parent)) {
    if (auto entries = (*top)->List()) {
      for (const auto& e : *entries) {
        // Only folders named "v" plus a valid version are removed, so other entries beside dir
        // survive.
        if (e.type == platform::FileType::kDirectory && e.name != mine && e.name.starts_with('v') &&
            validVersion(std::string_view(e.name).substr(1))) {
          (void)env.RemoveAll(platform::PathJoin({parent, e.name}));
        }
      }
    }
  }
  if (auto own = env.OpenDirectory(dir)) {
    if (auto entries = (*own)->List()) {
      for (const auto& e : *entries) {
        if (e.name.starts_with(kTempPrefix)) (void)env.Remove(platform::PathJoin({dir, e.name}));
      }
    }
  }
}

}  // namespace

// Requiring "v" plus a valid version keeps "/" and ".." out of the joined path; "v../1.2.3" fails
// here.
kelbrin::Result<std::string> CacheDir(platform::Env& env, std::string_view version) {
  if (!version.starts_with('v') || !validVersion(version.substr(1))) {
    return Error::New("ugyldig version");
  }
  ASSIGN_OR_RETURN(std::string cache, env.UserCacheDir());
  return platform::PathJoin({cache, "kelbrin", "updates", version});
}

kelbrin::Result<std::string> DownloadFrom(const Context& ctx, platform::Env& env,
                                          const std::string& dir, const Settings& s,
                                          const http::Client& client,
                                          const std::function<void(int64_t)>& progress,
                                          const Result& r) {
  // The Download URL must equal the one packageURL builds from Source, Latest and Filename, so the
  // fetched URL cannot differ from the validated fields.
  if (!r.Available || r.Download.empty() || !validFilename(r.Filename) || r.Bytes < 1 ||
      r.Bytes > kPackageLimit || r.SHA256.size() != 64 || !r.Latest.starts_with('v') ||
      !validVersion(std::string_view(r.Latest).substr(1)) || !r.Source.starts_with("https://") ||
      r.Download != packageURL(r.Source, r.Latest, r.Filename)) {
    return Error::New("ugyldige oplysninger om opdateringspakken");
  }
  auto hash = HexDecode(r.SHA256);
  // Length 64 does not prove the text is hex, so a failed decode or a result other than 32 bytes
  // is refused.
  if (!hash || hash->size() != 32) return Error::New("ugyldig kontrolsum for opdateringspakken");
  RETURN_IF_ERROR(env.MkdirAll(dir, 0700));
  const std::string target = platform::PathJoin({dir, r.Filename});
  auto report = [&](int64_t n) {
    if (progress) progress(n);
  };
  // An already verified package is kept without any request, and progress jumps straight to the
  // full size.
  if (verifyFile(env, target, r.Bytes, *hash)) {
    report(r.Bytes);
    removeLeftovers(env, dir);
    return target;
  }
  // The answering source goes first; other https sources follow in settings order, skipping any
  // equal to it.
  std::vector<std::string> candidates{r.Source};
  for (const auto& source : s.sources) {
    if (source != r.Source && source.starts_with("https://")) candidates.push_back(source);
  }
  std::string failures;
  for (const auto& candidate : candidates) {
    // Progress restarts at zero for each attempt because a failed attempt's bytes are discarded.
    report(0);
    auto got = downloadOne(ctx, env, client, packageURL(candidate, r.Latest, r.Filename), target,
                           r.Bytes, *hash, report);
    if (got) {
      removeLeftovers(env, dir);
      return target;
    }
    failures += (failures.empty() ? "" : "; ") + candidate + ": " + got.error().message();
  }
  return Error::New("pakken kunne ikke hentes og kontrolleres: " + failures);
}

}  // namespace kelbrin::update
