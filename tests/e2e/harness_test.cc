// The end-to-end pieces on their own: the server process with its port and
// store, enrolment by invitation code, the TLS proxy with the run's own
// certificate authority, and the tree pictures that the scenarios compare.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "protocol/hash.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Harness, RoomServesEnrolsAndKeepsItsPortAcrossRestarts) {
  testutil::TempDir tmp;
  Room room(tmp.Join("room"));
  ASSERT_TRUE(room.Start()) << room.Log();
  const int port = room.port();

  auto code = room.Invite();
  ASSERT_TRUE(code) << code.error().message();
  const std::string token = "harness-token-0123456789";
  auto joined =
      PostJSON(room.URL() + "/api/v1/join", R"({"person":"Ann","computer":"pc","token":")" + token +
                                                R"(","invite":")" + *code + R"("})");
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->status, 200);
  EXPECT_NE(joined->body.find(R"("status":"active")"), std::string::npos) << joined->body;

  ASSERT_TRUE(room.Stop());
  EXPECT_FALSE(Get(room.URL() + "/healthz"));
  ASSERT_TRUE(room.Start()) << room.Log();
  EXPECT_EQ(room.port(), port);
  auto state = Get(room.URL() + "/api/v1/join", "", token);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_NE(state->body.find(R"("status":"active")"), std::string::npos) << state->body;
  auto m = room.MachineNamed("pc");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Status, "active");

  // An empty room agrees with its index; an entry without its file does not.
  EXPECT_EQ(Divergence(room, {}), "");
  ASSERT_TRUE(room.WithStore([](index::Store& s) -> Result<void> {
    auto e = s.CommitFile(Context::Background(), "a.txt", protocol::HashBytes("a"), 1, "Ann", "",
                          false, Now());
    if (!e) return e.error();
    return Ok();
  }));
  EXPECT_NE(Divergence(room, {}).find("\"a.txt\" only in index"), std::string::npos);
}

TEST(Harness, TlsProxyCarriesTheServerWithTheTestAuthority) {
  if (!TlsProxy::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
  testutil::TempDir tmp;
  Room room(tmp.Join("room"));
  ASSERT_TRUE(room.Start()) << room.Log();
  auto ca = MakeTestCA(tmp.Join("ca"));
  ASSERT_TRUE(ca) << ca.error().message();
  TlsProxy proxy(tmp.Join("nginx"), *ca, room.URL());
  ASSERT_TRUE(proxy.Start());

  auto ok = Get(proxy.URL() + "/healthz", ca->ca_cert);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "ok\n");
  // Without the test authority the certificate is not trusted.
  EXPECT_FALSE(Get(proxy.URL() + "/healthz"));
}

TEST(Harness, TreesCompareComposedNamesBundlesAndIgnoredNames) {
  testutil::TempDir tmp;
  const std::string root = tmp.Join("t");
  WriteFile(root + "/a\u030A.txt", "x");               // decomposed å
  WriteFile(root + "/Site.QUILLO/index.html", "<p>");  // a bundle
  WriteFile(root + "/Site.QUILLO/.DS_Store", "junk");  // ignored member
  WriteFile(root + "/docs/.git/config", "ignored");    // ignored folder
  WriteFile(root + "/Thumbs.db", "ignored");
  fs::create_directories(root + "/empty");

  auto local = ReadTree(root, true);
  ASSERT_TRUE(local) << local.error().message();
  auto manifest = protocol::ManifestHash({{"index.html", protocol::HashBytes("<p>")}});
  ASSERT_TRUE(manifest);
  Tree want{{"\u00e5.txt", protocol::HashBytes("x")}, {"Site.QUILLO", *manifest}};
  EXPECT_EQ(*local, want);

  // The server's picture keeps ignored names, so a leak shows.
  auto server = ReadTree(root, false);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->size(), 4u);
  EXPECT_NE(TreeDiff(want, *server, "want", "got"), "");

  // Two names with one composed form never pass as one file.
  WriteFile(root + "/\u00e5.txt", "x");
  auto twice = ReadTree(root, true);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("\u00e5.txt").substr(0, 1), "!");
}

}  // namespace
}  // namespace kelbrin::e2e
