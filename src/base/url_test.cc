/*
 * Tests ParseURL and the address helpers SplitHostPort, ParseIP with IsLoopback, and ParsePort by
 * feeding them literal inputs and checking each parsed field or the failure. Bad inputs are
 * streamed into the failure message, so a failing case names itself.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include "base/netaddr.h"

namespace kelbrin {
namespace {

TEST(URL, ParsesWebForms) {
  auto u = ParseURL("HTTPS://ann:pw@Example.org:8443/a%20b/?x=1&y=2#top");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->User, "ann:pw");
  // Host keeps its letter case and the port, while Scheme is lower-cased; Hostname and Port split
  // Host.
  EXPECT_EQ(u->Host, "Example.org:8443");
  EXPECT_EQ(u->Hostname(), "Example.org");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Path, "/a b/");
  EXPECT_EQ(u->RawQuery, "x=1&y=2");
  EXPECT_EQ(u->Fragment, "top");

  auto v6 = ParseURL("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Path, "");
  EXPECT_FALSE(v6->User);

  // With no "//" after the scheme, the rest after the colon goes to Opaque and Host stays empty.
  auto opaque = ParseURL("http:127.0.0.1:8081");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->Host, "");
  EXPECT_EQ(opaque->Opaque, "127.0.0.1:8081");

  // An "@" with nothing before it still sets User, to an empty string; above, with no "@", User is
  // nullopt.
  auto empty_user = ParseURL("http://@h");
  ASSERT_TRUE(empty_user);
  EXPECT_EQ(empty_user->User, "");
  EXPECT_TRUE(ParseURL("http://h?")->ForceQuery);

  // Refusals in order: empty scheme, non-numeric port, bad escape, space and newline, unclosed
  // bracket, an escape cut short, and a scheme starting with a digit.
  for (const char* bad : {"://x", "http://h:port", "http://h/%zz", "http://a b", "http://h\n",
                          "http://[::1", "/p%", "1a:b"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(NetAddr, SplitHostPortAndIPs) {
  EXPECT_EQ(*SplitHostPort("127.0.0.1:80"),
            (std::pair<std::string, std::string>{"127.0.0.1", "80"}));
  EXPECT_EQ(*SplitHostPort("[::1]:80"), (std::pair<std::string, std::string>{"::1", "80"}));
  EXPECT_EQ(*SplitHostPort(":80"), (std::pair<std::string, std::string>{"", "80"}));
  EXPECT_EQ(*SplitHostPort("h:"), (std::pair<std::string, std::string>{"h", ""}));
  // Refused: no colon, bare IPv6 with several colons, brackets without a port, text after "]", and
  // unbalanced brackets.
  for (const char* bad : {"127.0.0.1", "::1:80", "[::1]", "[::1]x:80", "[::1", "a]:80"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }

  struct Case {
    const char* text;
    bool valid, loopback;
  } cases[] = {
      {"127.0.0.1", true, true},    {"127.255.0.9", true, true},
      {"10.0.0.1", true, false},    {"::1", true, true},
      {"::", true, false},          {"::ffff:127.0.0.1", true, true},
      {"fe80::1", true, false},     {"1:2:3:4:5:6:7:8", true, false},
      {"127.0.0.01", false, false}, {"256.0.0.1", false, false},
      {"localhost", false, false},  {"1:2:3:4:5:6:7:8:9", false, false},
      {"1::2::3", false, false},    {"fe80::1%eth0", false, false},
      {"", false, false},           {"12345::", false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    EXPECT_EQ(ip.has_value(), c.valid) << c.text;
    if (ip) {
      EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.text;
    }
  }
  // Values below the lower bound, a leading sign and a value far past the upper bound all fail.
  EXPECT_EQ(ParsePort("65535", 1, 65535), 65535);
  EXPECT_EQ(ParsePort("0", 1, 65535), std::nullopt);
  EXPECT_EQ(ParsePort("+80", 1, 65535), std::nullopt);
  EXPECT_EQ(ParsePort("99999999999999", 1, 65535), std::nullopt);
}

}  // namespace
}  // namespace kelbrin
