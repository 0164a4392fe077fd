/*
 * Tests the configuration code: the Validate rules for both records and the order in which they
 * fail, strict TOML loading with positioned messages, the desktop defaults through a fake Env, and
 * SaveClient's permissions, scrubbing, round trip and failure behaviour. ConfigTest gives each
 * test a fresh temporary directory and the default Env.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "testutil/temp_dir.h"

namespace kelbrin::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public testing::Test {
 protected:
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete when its path is returned; binary mode writes the text byte for byte.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Keeps the permission bits, setuid and sticky included, and returns 0 when stat fails, so a
  // missing file never matches 0600.
  static uint32_t mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testutil::TempDir tmp_;
  // Declared after tmp_, so the temporary directory already exists when its path is read.
  const std::string dir_ = tmp_.path();
  platform::Env& env_ = *platform::Env::Default();
};

// The smallest record passing every server rule: the optional upstream fields stay empty and the
// ceiling is 1 << 30 bytes.
Server validServer() {
  Server s;
  s.Listen = "127.0.0.1:8080";
  s.Data = "/srv/kelbrin";
  s.AdminPasswordFile = "/srv/kelbrin/admin-password";
  s.DiskCeilingBytes = 1 << 30;
  return s;
}

// The smallest record passing every client rule, with CAFile and Invite left empty.
Client validClient() {
  Client c;
  c.Server = "https://room.example.org";
  c.Folder = "/home/ann/Kelbrin";
  c.Person = "Ann";
  c.Computer = "laptop";
  c.State = "/home/ann/.config/kelbrin/state";
  return c;
}

// Each case changes a fresh valid record and expects either success or the exact first failing
// message.
TEST(ServerValidate, RulesInOrder) {
  struct Case {
    const char* name;
    void (*change)(Server&);
    const char* want;  // nullptr: valid
  } cases[] = {
      {"valid", [](Server&) {}, nullptr},
      {"no listen", [](Server& s) { s.Listen.clear(); },
       "server config needs listen, data, and admin_password_file"},
      {"no data, no ceiling",
       [](Server& s) {
         // Two rules broken at once: the missing data is reported, not the zero ceiling, which
         // shows the check order.
         s.Data.clear();
         s.DiskCeilingBytes = 0;
       },
       "server config needs listen, data, and admin_password_file"},
      {"no password file", [](Server& s) { s.AdminPasswordFile.clear(); },
       "server config needs listen, data, and admin_password_file"},
      {"ceiling 0", [](Server& s) { s.DiskCeilingBytes = 0; },
       "server config needs disk_ceiling_bytes"},
      {"ceiling negative", [](Server& s) { s.DiskCeilingBytes = -5; },
       "server config needs disk_ceiling_bytes"},
      {"whole loopback range", [](Server& s) { s.Listen = "127.0.0.2:9000"; }, nullptr},
      {"ipv6 loopback", [](Server& s) { s.Listen = "[::1]:9000"; }, nullptr},
      {"name", [](Server& s) { s.Listen = "localhost:9000"; },
       "server listen must use 127.0.0.1 or [::1]"},
      {"other address", [](Server& s) { s.Listen = "0.0.0.0:9000"; },
       "server listen must use 127.0.0.1 or [::1]"},
      {"empty host", [](Server& s) { s.Listen = ":9000"; },
       "server listen must use 127.0.0.1 or [::1]"},
      {"no port", [](Server& s) { s.Listen = "127.0.0.1"; },
       "server listen must be a loopback IP and port"},
      {"bare ipv6", [](Server& s) { s.Listen = "::1"; },
       "server listen must be a loopback IP and port"},
      {"port 0", [](Server& s) { s.Listen = "127.0.0.1:0"; },
       "server listen needs a valid TCP port"},
      {"port 70000", [](Server& s) { s.Listen = "127.0.0.1:70000"; },
       "server listen needs a valid TCP port"},
      {"port empty", [](Server& s) { s.Listen = "127.0.0.1:"; },
       "server listen needs a valid TCP port"},
      {"port name", [](Server& s) { s.Listen = "127.0.0.1:http"; },
       "server listen needs a valid TCP port"},
      {"upstream alone", [](Server& s) { s.WebsiteUpstream = "http://127.0.0.1:8081"; },
       "website_upstream and website_token_file must be configured together"},
      {"token file alone", [](Server& s) { s.WebsiteTokenFile = "/t"; },
       "website_upstream and website_token_file must be configured together"},
      {"upstream valid",
       [](Server& s) {
         // Both website settings together with a loopback port of 1024 or more form the valid
         // upstream case.
         s.WebsiteUpstream = "http://127.0.0.1:8081";
         s.WebsiteTokenFile = "/t";
       },
       nullptr},
      {"upstream slash",
       [](Server& s) {
         // The trailing "/" counts as a path here, although the client server check accepts it.
         s.WebsiteUpstream = "http://127.0.0.1:8081/";
         s.WebsiteTokenFile = "/t";
       },
       "website_upstream must be a loopback HTTP origin"},
      {"upstream https",
       [](Server& s) {
         s.WebsiteUpstream = "https://127.0.0.1:8081";
         s.WebsiteTokenFile = "/t";
       },
       "website_upstream must be a loopback HTTP origin"},
      {"upstream user",
       [](Server& s) {
         s.WebsiteUpstream = "http://u@127.0.0.1:8081";
         s.WebsiteTokenFile = "/t";
       },
       "website_upstream must be a loopback HTTP origin"},
      {"upstream query",
       [](Server& s) {
         s.WebsiteUpstream = "http://127.0.0.1:8081?a=1";
         s.WebsiteTokenFile = "/t";
       },
       "website_upstream must be a loopback HTTP origin"},
      {"upstream fragment",
       [](Server& s) {
         s.WebsiteUpstream = "http://127.0.0.1:8081#x";
         s.WebsiteTokenFile = "/t";
       },
       "website_upstream must be a loopback HTTP origin"},
      {"upstream unparsable",
       [](Server& s) {
         // A non-numeric port makes the URL fail to parse, so the origin message appears rather
         // than a port message.
         s.WebsiteUpstream = "http://127.0.0.1:x";
         s.WebsiteTokenFile = "/t";
       },
       "website_upstream must be a loopback HTTP origin"},
      {"upstream ipv6",
       [](Server& s) {
         // It parses as an origin, but its host is not exactly 127.0.0.1.
         s.WebsiteUpstream = "http://[::1]:8081";
         s.WebsiteTokenFile = "/t";
       },
       "website_upstream must use 127.0.0.1 and a port"},
      {"upstream no port",
       [](Server& s) {
         s.WebsiteUpstream = "http://127.0.0.1";
         s.WebsiteTokenFile = "/t";
       },
       "website_upstream must use 127.0.0.1 and a port"},
      {"upstream empty port",
       [](Server& s) {
         s.WebsiteUpstream = "http://127.0.0.1:";
         s.WebsiteTokenFile = "/t";
       },
       "website_upstream must use 127.0.0.1 and a port"},
      {"upstream other loopback",
       [](Server& s) {
         // Loopback, yet refused here, while the same address is accepted for listen.
         s.WebsiteUpstream = "http://127.0.0.2:8081";
         s.WebsiteTokenFile = "/t";
       },
       "website_upstream must use 127.0.0.1 and a port"},
      {"upstream port 80",
       [](Server& s) {
         // Port 80 is below 1024 and is refused as privileged.
         s.WebsiteUpstream = "http://127.0.0.1:80";
         s.WebsiteTokenFile = "/t";
       },
       "website_upstream needs an unprivileged port"},
      {"upstream port 1024",
       [](Server& s) {
         // 1024 itself is allowed: the lower bound is inclusive.
         s.WebsiteUpstream = "http://127.0.0.1:1024";
         s.WebsiteTokenFile = "/t";
       },
       nullptr},
      {"room upstream unchecked", [](Server& s) { s.RoomUpstream = "::not a url"; }, nullptr},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = validServer();
    c.change(s);
    auto r = s.Validate();
    if (c.want == nullptr) {
      // The streamed message is built only when the expectation fails, so error() is read only
      // from a failed result.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // ASSERT leaves the whole test, so error() is never read from a successful result.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// Only the server URL varies; each expected message is the first rule the URL breaks.
TEST(ClientValidate, RulesInOrder) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"https://room.example.org", nullptr},
      {"https://room.example.org/", nullptr},
      {"HTTPS://room.example.org", nullptr},
      {"https://room.example.org:8443", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"http://127.0.0.1", nullptr},
      {"http://[::1]:8080", nullptr},
      {"http://localhost:8080", "client server must use HTTPS outside loopback"},
      {"http://10.0.0.2", "client server must use HTTPS outside loopback"},
      {"https://room.example.org/kelbrin", "client server must be an HTTPS origin URL"},
      {"https://room.example.org?x=1", "client server must be an HTTPS origin URL"},
      {"https://room.example.org#top", "client server must be an HTTPS origin URL"},
      {"https://ann@room.example.org", "client server must be an HTTPS origin URL"},
      {"room.example.org", "client server must be an HTTPS origin URL"},
      {"https://", "client server must be an HTTPS origin URL"},
      {"https://room example", "client server must be an HTTPS origin URL"},
      {"ftp://room.example.org", "client server must use HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Client cl = validClient();
    cl.Server = c.server;
    auto r = cl.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // Member pointers let one loop clear each required field in turn.
  for (auto clear :
       {&Client::Server, &Client::Folder, &Client::Person, &Client::Computer, &Client::State}) {
    Client cl = validClient();
    cl.*clear = "";
    // While Server is still set it becomes unparsable, which shows the emptiness check runs before
    // any URL parsing; when Server is the field cleared it stays empty.
    cl.Server = cl.Server.empty() ? "" : "not even a url";
    EXPECT_EQ(cl.Validate().error().message(),
              "client config needs server, folder, person, computer, and state");
  }
}

// The document uses a literal string and an underscored integer, both plain TOML; room_upstream is
// loaded even though validation ignores it.
TEST_F(ConfigTest, LoadsStrictly) {
  Server s;
  auto ok = LoadServer(env_, write("ok.toml", R"(
listen = "127.0.0.1:8080"
data = '/srv/data'
admin_password_file = "/srv/pw"
disk_ceiling_bytes = 1_000_000
room_upstream = "http://127.0.0.1:9000"
)"),
                       &s);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(s.Data, "/srv/data");
  EXPECT_EQ(s.DiskCeilingBytes, 1000000);
  EXPECT_EQ(s.RoomUpstream, "http://127.0.0.1:9000");

  // Each bad document must fail with a message starting with the prefix and must reset a record
  // that started out valid.
  struct Bad {
    const char* name;
    const char* text;
    const char* want_prefix;
  } bad[] = {
      {"unknown key", "debug = true\n", "toml: line 1, column 1: unknown key \"debug\""},
      {"quoted number", "disk_ceiling_bytes = \"5\"\n",
       "toml: line 1, column 22: key \"disk_ceiling_bytes\" must be an integer, not string"},
      {"float", "disk_ceiling_bytes = 5.0\n",
       "toml: line 1, column 22: key \"disk_ceiling_bytes\""},
      {"number for text", "listen = 8080\n",
       "toml: line 1, column 10: key \"listen\" must be a string"},
      {"table", "[listen]\n", "toml: line 1, column 1: key \"listen\" must be a string"},
      {"syntax", "listen = \n", "toml: line 1"},
      {"duplicate", "data = \"a\"\ndata = \"b\"\n", "toml: line 2"},
      {"invalid utf-8", "data = \"\xff\"\n", "toml: line 1"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Server out = validServer();
    auto r = LoadServer(env_, write("bad.toml", c.text), &out);
    ASSERT_FALSE(r);
    // Columns point at the start of the value: "disk_ceiling_bytes = " is 21 characters, so its
    // value is at column 22, and "listen = " puts 8080 at column 10.
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
    // The record began valid, so equality with Server{} proves the reset on a decoding error.
    EXPECT_EQ(out, Server{}) << "a decoding error leaves the record empty";
  }

  // A missing file comes back as the platform's not-exist kind, checked with Is rather than by
  // message.
  auto missing = LoadServer(env_, dir_ + "/missing.toml", &s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), platform::ErrNotExist));

  // A validation error comes with the decoded record.
  Client c;
  // Only server is set, so the required-fields rule fails while c still receives the decoded
  // server value.
  auto invalid = LoadClient(env_, write("client.toml", "server = \"http://example.org\"\n"), &c);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "client config needs server, folder, person, computer, and state");
  EXPECT_EQ(c.Server, "http://example.org");
}

// Replaces the two directory lookups; the trailing slash in "/cfg/" checks that the joined paths
// carry no doubled slash.
class FakeDirs : public platform::EnvWrapper {
 public:
  FakeDirs() : EnvWrapper(platform::Env::Default()) {}
  Result<std::string> UserConfigDir() override { return std::string("/cfg/"); }
  Result<std::string> UserHomeDir() override {
    // With no_home set the home lookup fails, and DesktopPaths must pass that error through
    // unchanged.
    if (no_home) return Error::New("$HOME is not defined");
    return std::string("/home/ann");
  }
  bool no_home = false;
};

TEST_F(ConfigTest, DesktopPaths) {
  FakeDirs env;
  auto paths = DesktopPaths(env);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->ConfigFile, "/cfg/kelbrin/client.toml");
  EXPECT_EQ(paths->StateDir, "/cfg/kelbrin/state");
  EXPECT_EQ(paths->Folder, "/home/ann/Kelbrin");
  env.no_home = true;
  EXPECT_EQ(DesktopPaths(env).error().message(), "$HOME is not defined");
}

// The rename over the target fails with ENOSPC, after the temporary file has been written, so
// SaveClient has to remove it.
class FailingWrite : public platform::EnvWrapper {
 public:
  FailingWrite() : EnvWrapper(platform::Env::Default()) {}
  Result<void> Rename(const std::string& from, const std::string&) override {
    return platform::OsError("rename", from, ENOSPC);
  }
};

TEST_F(ConfigTest, SaveClientWritesSafely) {
  // Two directory levels are missing and must both be created.
  std::string path = dir_ + "/new/sub/client.toml";
  Client c = validClient();
  // A quote, a backslash and a tab need escapes, while the non-ASCII letter passes through as
  // UTF-8; Invite and Debug must not be written.
  c.Person = "Ann \"A\" \\ Ø\ttab";
  c.Invite = "one-time-code";
  c.Debug = true;
  ASSERT_TRUE(SaveClient(env_, path, c));
  // The file is 0600 and both created directories are 0700.
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(dir_ + "/new/sub"), 0700u);
  EXPECT_EQ(mode(dir_ + "/new"), 0700u);

  std::string text = *env_.ReadFile(path);
  // The invite key is still written, as an empty string, while the code itself and any debug key
  // are absent.
  EXPECT_NE(text.find("invite = \"\"\n"), std::string::npos);
  EXPECT_EQ(text.find("one-time-code"), std::string::npos);
  EXPECT_EQ(text.find("debug"), std::string::npos);
  // The file starts with the server key, the first entry of the client key table.
  EXPECT_EQ(text.rfind("server = ", 0), 0u) << "keys in the record's order";

  Client back;
  // Loading the saved file returns the same record apart from the two scrubbed fields.
  ASSERT_TRUE(LoadClient(env_, path, &back));
  Client want = c;
  want.Invite.clear();
  want.Debug = false;
  EXPECT_EQ(back, want);

  // A failed save leaves the previous file and no temporary file behind.
  FailingWrite failing;
  Client other = validClient();
  other.Person = "Bo";
  EXPECT_FALSE(SaveClient(failing, path, other));
  EXPECT_EQ(*env_.ReadFile(path), text);
  // Only client.toml remains in the directory, so the temporary file was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/new/sub"), {}), 1);

  // A path of spaces only is refused by the trimmed-emptiness check.
  EXPECT_EQ(SaveClient(env_, "  ", validClient()).error().message(), "client config path is empty");
  Client invalid = validClient();
  // A non-loopback http server is refused before anything is written.
  invalid.Server = "http://example.org";
  EXPECT_EQ(SaveClient(env_, path, invalid).error().message(),
            "client server must use HTTPS outside loopback");
  Client bad_utf8 = validClient();
  // A stray 0xff byte fails ValidUTF8, so the save is refused and the previous file keeps its
  // text.
  bad_utf8.Computer = "pc\xff";
  EXPECT_FALSE(SaveClient(env_, path, bad_utf8));
  EXPECT_EQ(*env_.ReadFile(path), text);
}

}  // namespace
}  // namespace kelbrin::config
