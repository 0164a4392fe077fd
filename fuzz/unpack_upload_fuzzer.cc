// Fuzzes the server's unpacking of uploaded bundle archives: whatever the
// bytes, it must end with a result or an error, and write nothing outside
// its staging folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fileops/bundle.h"
#include "fileops/errors.h"
#include "fileops/safe_path.h"
#include "platform/env.h"

using namespace kelbrin;

namespace {

constexpr int64_t kCeiling = 16 << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Workspace {
  platform::Env& env = *platform::Env::Default();
  std::string root;
  // A memory-backed folder when there is one: runs are several times faster.
  Workspace()
      : root(MUST(env.MakeTempDir(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp",
                                  "kelbrin-fuzz-"))) {}
  // Runs at exit, which is how both libFuzzer and the replay end.
  ~Workspace() { (void)env.RemoveAll(root); }
  static Workspace& instance() {
    static Workspace w;
    return w;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Workspace& ws = Workspace::instance();
  {
    auto dir = MUST(ws.env.OpenDirectory(ws.root));
    auto file = MUST(dir->CreateFile("in.zip", 0644));
    MUST(file->Write(std::string_view(reinterpret_cast<const char*>(data), size)));
    MUST(file->Close());
  }
  auto got = fileops::UnpackUpload(ws.env, ws.root + "/in.zip", ws.root + "/staging",
                                   std::string(64, '0'), kCeiling);
  // The declared hash never matches, so every run ends in a refusal.
  check(!got);
  check(Is(got.error(), fileops::ErrHash) || Is(got.error(), fileops::ErrQuota));

  // Only the archive and the staging folder exist in the workspace.
  auto dir = MUST(ws.env.OpenDirectory(ws.root));
  auto entries = MUST(dir->List());
  check(entries.size() == 2 && entries[0].name == "in.zip" && entries[1].name == "staging");
  // Staging holds folders and regular files only, within the ceiling.
  auto members = fileops::BundleFiles(ws.env, ws.root + "/staging");
  check(members.has_value());
  int64_t total = 0;
  for (const auto& m : *members) total += m.Size;
  check(total <= kCeiling);
  return 0;
}
