#include "protocol/decide.h"

#include <gtest/gtest.h>

#include <string>

namespace kelbrin::protocol {
namespace {

TEST(DecideTest, Table) {
  struct Case {
    bool local;
    std::string local_hash, base;
    bool remote;
    std::string remote_hash;
    Action want;
  } cases[] = {
      // 1: nothing anywhere, whatever the base says
      {false, "", "", false, "", "none"},
      {false, "", "b", false, "", "none"},
      // 2: same content on both sides
      {true, "x", "", true, "x", "none"},
      {true, "x", "old", true, "x", "none"},
      // 3: only the local side moved on
      {true, "l", "b", true, "b", "upload"},
      // 4: only the remote side moved on
      {true, "b", "b", true, "r", "download"},
      // 5: both moved on, or never agreed
      {true, "l", "b", true, "r", "conflict"},
      {true, "l", "", true, "r", "conflict"},
      // 6: new local file
      {true, "l", "", false, "", "create"},
      // 7: deleted on the server, unchanged here
      {true, "b", "b", false, "", "delete_local"},
      // 8: deleted on the server, changed here
      {true, "l", "b", false, "", "conflict"},
      // 9: deleted here, unchanged on the server
      {false, "", "b", true, "b", "delete_remote"},
      // 10: new or changed on the server
      {false, "", "", true, "r", "download"},
      {false, "", "b", true, "r", "download"},
      // hashes compare exactly
      {true, "AB", "ab", true, "ab", "upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.local << " " << c.local_hash << " " << c.base << " "
                                    << c.remote << " " << c.remote_hash);
    EXPECT_EQ(Decide(c.local, c.local_hash, c.base, c.remote, c.remote_hash), c.want);
  }
}

}  // namespace
}  // namespace kelbrin::protocol
