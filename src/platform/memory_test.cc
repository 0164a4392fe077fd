#include "platform/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

namespace kelbrin::platform {
namespace {

// Resident bytes of this process.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(ReleaseFreeMemory, GivesFreedBlocksBackToTheSystem) {
  // Many small blocks (below the allocator's mmap threshold), of which the
  // last stays allocated so the freed ones are not simply at the heap's end.
  constexpr int kBlocks = 16 * 1024;
  constexpr size_t kBlock = 4096;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique<char[]>(kBlock));
    blocks.back()[0] = 1;
  }
  auto keep = std::make_unique<char[]>(kBlock);
  blocks.clear();
  const int64_t before = residentBytes();
  ReleaseFreeMemory();
  EXPECT_LT(residentBytes(), before - int64_t{kBlocks} * kBlock / 2);
}

}  // namespace
}  // namespace kelbrin::platform
