#include "platform/env.h"

#include <vector>

#include "base/hex.h"
#include "platform/path.h"

namespace kelbrin::platform {

Result<void> ReplaceFile(Env& env, const std::string& path, std::string_view data, uint32_t mode,
                         std::string_view temp_prefix, std::string_view temp_suffix,
                         bool durable) {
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
    file.reset();
    (void)env.Remove(temp);
    return written;
  }
  // The rename is done; a failed directory flush only weakens durability.
  if (durable) (void)env.SyncDir(dir);
  return Ok();
}

Result<std::string> RandomHex(Env& env, size_t n) {
  std::vector<uint8_t> bytes(n);
  RETURN_IF_ERROR(env.RandomBytes(bytes));
  return HexEncode(bytes);
}

}  // namespace kelbrin::platform
