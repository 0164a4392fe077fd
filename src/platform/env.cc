/*
 * Builds whole-file helpers on the Env interface: replacing a file through a temporary file and a
 * rename, reading a file's tail, and random hex strings. Every step goes through Env, so a wrapped
 * Env can fail any one of them.
 */
#include "platform/env.h"

#include <algorithm>
#include <vector>

#include "base/hex.h"
#include "platform/path.h"

namespace kelbrin::platform {

Result<void> ReplaceFile(Env& env, const std::string& path, std::string_view data, uint32_t mode,
                         std::string_view temp_prefix, std::string_view temp_suffix, bool durable) {
  const std::string dir = PathDir(path);
  ASSIGN_OR_RETURN(auto file, env.CreateTemp(dir, temp_prefix, temp_suffix));
  const std::string temp = file->Path();
  auto written = [&]() -> Result<void> {
    RETURN_IF_ERROR(file->Chmod(mode));
    RETURN_IF_ERROR(file->Append(data));
    if (durable) RETURN_IF_ERROR(file->Sync());
    RETURN_IF_ERROR(file->Close());
    return env.Rename(temp, path);
  }();
  if (!written) {
    // Closes the temporary file before removing it; the original failure is returned, not the
    // removal's.
    file.reset();
    (void)env.Remove(temp);
    return written;
  }
  // The rename is done; a failed directory flush only weakens durability.
  if (durable) (void)env.SyncDir(dir);
  return Ok();
}

Result<std::string> ReadTail(Env& env, const std::string& path, int64_t n) {
  ASSIGN_OR_RETURN(auto file, env.OpenRead(path));
  ASSIGN_OR_RETURN(auto info, file->Stat());
  // For a 10-byte file and n = 4, start is 6 and 4 bytes are read; an n beyond the size reads from
  // 0.
  const int64_t start = std::max<int64_t>(0, info.size - n);
  RETURN_IF_ERROR(file->Seek(start, Whence::kStart));
  std::string out(static_cast<size_t>(info.size - start), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ASSIGN_OR_RETURN(size_t r, file->Read(std::span<char>(out).subspan(got)));
    // A file that shrank since Stat ends the loop early; the resize drops the unread zero bytes.
    if (r == 0) break;
    got += r;
  }
  out.resize(got);
  return out;
}

Result<std::string> RandomHex(Env& env, size_t n) {
  std::vector<uint8_t> bytes(n);
  RETURN_IF_ERROR(env.RandomBytes(bytes));
  return HexEncode(bytes);
}

}  // namespace kelbrin::platform
