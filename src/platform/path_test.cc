/*
 * Checks PathClean on a table of inputs, each failure naming its input, then PathJoin with a
 * trailing slash and an empty part, and PathDir for a bare name, a nested path and a file at the
 * root.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace kelbrin::platform {
namespace {

TEST(Path, CleanJoinDir) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},       {"a//b/./c/", "a/b/c"},
               {"/../a", "/a"}, {"a/../../b", "../b"},
               {"/", "/"},      {"./", "."}};
  for (const auto& c : cases) EXPECT_EQ(PathClean(c.in), c.want) << c.in;
  EXPECT_EQ(PathJoin({"/home/x/.config/", "kelbrin", "client.toml"}),
            "/home/x/.config/kelbrin/client.toml");
  EXPECT_EQ(PathJoin({"", "a"}), "a");
  EXPECT_EQ(PathDir("client.toml"), ".");
  EXPECT_EQ(PathDir("/etc/kelbrin/client.toml"), "/etc/kelbrin");
  EXPECT_EQ(PathDir("/client.toml"), "/");
}

}  // namespace
}  // namespace kelbrin::platform
