/*
 * Copies a stored file into a newly created target by reading into a buffer and appending each
 * chunk, syncing the target before closing only when asked. A failed copy closes and deletes the
 * partial target. linkOrCopy tries a hard link first and copies only when linking fails.
 */
#include "server/copies.h"

#include <algorithm>

namespace kelbrin::server {

Result<void> copyFile(platform::Env& env, const std::string& from, const std::string& to,
                      uint32_t mode, Flush flush) {
  ASSIGN_OR_RETURN(auto in, env.OpenRead(from));
  ASSIGN_OR_RETURN(platform::FileInfo info, in->Stat());
  // Failures before this line return at once, so a file already at to is never touched or removed.
  ASSIGN_OR_RETURN(auto out, env.CreateExclusive(to, mode));
  auto copied = [&]() -> Result<void> {
    // Most stored files are small: no larger a buffer than the file needs.
    std::string buf(std::clamp<int64_t>(info.size + 1, 4096, 256 << 10), '\0');
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, in->Read(buf));
      if (n == 0) break;
      RETURN_IF_ERROR(out->Append(std::string_view(buf.data(), n)));
    }
    if (flush == Flush::kYes) RETURN_IF_ERROR(out->Sync());
    return out->Close();
  }();
  // Cleanup errors are dropped so the caller sees the copy's own error.
  if (!copied) {
    (void)out->Close();
    (void)env.Remove(to);
  }
  return copied;
}

Result<void> linkOrCopy(platform::Env& env, const std::string& from, const std::string& to,
                        uint32_t mode, Flush flush) {
  if (env.Link(from, to)) return Ok();
  return copyFile(env, from, to, mode, flush);
}

}  // namespace kelbrin::server
