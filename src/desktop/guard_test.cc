/*
 * Tests the guard end to end over raw HTTP sockets. A real server forwards each request to
 * handler_, which is the guard wrapped around a router holding the health, unlock, page and
 * token-protected setup routes. Each test writes the exact request head and checks the status
 * line, the headers and the body text in the raw answer. The cases cover Host and Origin refusals,
 * token by header or by an unlocked cookie, and the health probe.
 */
#include "desktop/guard.h"

#include <gtest/gtest.h>

#include <memory>

#include "http/router.h"
#include "http/testing.h"

namespace kelbrin::desktop {
namespace {

using http::testing::RawExchange;
using http::testing::TestServer;

// 64 bytes long. The wrong tokens below keep that length and change one byte, so they fail on
// content rather than on size.
const std::string kToken(64, 'a');

// A dashboard's guard and token checks around a page and a data route.
class GuardTest : public ::testing::Test {
 protected:
  // handler_ is assigned only at the end of SetUp. That is safe because no request is sent until a
  // test body runs.
  void SetUp() override {
    // The guard needs the address, known once the server listens.
    server_ = std::make_unique<TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) { handler_(w, r); });
    address_ = server_->Address();
    router_.Handle("GET /healthz", [](auto& w, auto& r) { health(w, r, kToken); });
    router_.Handle("GET /unlock", [this](auto& w, auto& r) { unlock(w, r, address_, kToken); });
    router_.Handle("GET /", [](auto& w, auto&) { http::PlainError(w, 200, "page"); });
    // Only the setup route requires the token, so the page and unlock stay reachable without one.
    router_.Handle("POST /api/setup", requireToken(address_, kToken, [](auto& w, auto&) {
                     http::PlainError(w, 200, "data");
                   }));
    handler_ = guard(address_, router_.AsHandler());
  }

  // The raw answer to a request with exactly these header lines.
  std::string send(const std::string& head) {
    // Connection: close plus the empty line ends the request head and makes the server close, so
    // the whole answer can be read.
    return RawExchange(address_, head + "Connection: close\r\n\r\n");
  }
  static int status(const std::string& answer) {
    // Reads the three digits after "HTTP/1.1 ", for example 403 from "HTTP/1.1 403 Forbidden". An
    // answer too short to hold a status line gives 0.
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }

  http::Router router_;
  http::Handler handler_;
  std::unique_ptr<TestServer> server_;
  std::string address_;
};

TEST_F(GuardTest, HostAndOrigin) {
  const std::string port = address_.substr(address_.rfind(':') + 1);
  const std::string own = "Origin: http://" + address_ + "\r\n";
  struct Case {
    std::string head;
    int status;
    std::string body;
  };
  // The POST that carries the right token but no Origin is refused by the guard before the token
  // check runs.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: " + address_ + "\r\n", 200, "page"},
      {"GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n", 403, "Invalid host"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n", 403, "Invalid host"},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n", 403, "Invalid host"},
      {"GET / HTTP/1.0\r\n", 403, "Invalid host"},
      {"GET / HTTP/1.1\r\nHost: " + address_ + "\r\n" + own, 200, "page"},
      {"GET / HTTP/1.1\r\nHost: " + address_ + "\r\nOrigin: http://evil.example\r\n", 403,
       "Invalid origin"},
      {"POST /api/setup HTTP/1.1\r\nHost: " + address_ + "\r\nContent-Length: 0\r\n" +
           "X-Kelbrin-Token: " + kToken + "\r\n",
       403, "Invalid origin"},
      {"POST /api/setup HTTP/1.1\r\nHost: " + address_ + "\r\nContent-Length: 0\r\n" + own +
           "X-Kelbrin-Token: " + kToken + "\r\n",
       200, "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::string a = send(c.head);
    EXPECT_EQ(status(a), c.status);
    // The expected body ends with "\n" because PlainError appends one.
    EXPECT_TRUE(a.ends_with("\r\n\r\n" + c.body + "\n")) << a;
    // The fixed headers stand on refusals too.
    EXPECT_NE(a.find("Content-Security-Policy: " + std::string(kContentSecurityPolicy)),
              std::string::npos);
    EXPECT_NE(a.find("X-Frame-Options: DENY"), std::string::npos);
    EXPECT_NE(a.find("Cache-Control: no-store"), std::string::npos);
  }
}

TEST_F(GuardTest, TokenByHeaderOrUnlockedCookie) {
  const std::string post = "POST /api/setup HTTP/1.1\r\nHost: " + address_ +
                           "\r\nContent-Length: 0\r\nOrigin: http://" + address_ + "\r\n";
  std::string wrong = kToken;
  // Only the last byte differs, so the comparison has to run to the end to tell the two apart.
  wrong[63] = 'b';
  EXPECT_EQ(status(send(post)), 401);
  EXPECT_EQ(status(send(post + "X-Kelbrin-Token: " + wrong + "\r\n")), 401);
  // An empty header value fails because tokenEqual never matches empty input.
  EXPECT_EQ(status(send(post + "X-Kelbrin-Token: \r\n")), 401);
  EXPECT_EQ(status(send(post + "X-Kelbrin-Token: " + kToken + "\r\n")), 200);

  const std::string cookie = cookieName(address_);
  EXPECT_EQ(cookie, "kelbrin_desktop_" + address_.substr(address_.rfind(':') + 1));
  // A wrong unlock sets no cookie; the right one sets it for the session.
  std::string refused =
      send("GET /unlock?token=" + wrong + " HTTP/1.1\r\nHost: " + address_ + "\r\n");
  EXPECT_EQ(status(refused), 303);
  EXPECT_EQ(refused.find("Set-Cookie"), std::string::npos);
  std::string unlocked =
      send("GET /unlock?token=" + kToken + " HTTP/1.1\r\nHost: " + address_ + "\r\n");
  EXPECT_EQ(status(unlocked), 303);
  EXPECT_NE(unlocked.find("Location: /\r\n"), std::string::npos);
  EXPECT_NE(unlocked.find("Set-Cookie: " + cookie + "=" + kToken +
                          "; Path=/; HttpOnly; SameSite=Strict\r\n"),
            std::string::npos)
      << unlocked;
  EXPECT_EQ(status(send(post + "Cookie: " + cookie + "=" + kToken + "\r\n")), 200);
  EXPECT_EQ(status(send(post + "Cookie: " + cookie + "=" + wrong + "\r\n")), 401);
  // A cookie named for another port is ignored even when it holds the right token.
  EXPECT_EQ(status(send(post + "Cookie: kelbrin_desktop_1=" + kToken + "\r\n")), 401);
}

TEST_F(GuardTest, HealthAnswersOnlyItsOwnToken) {
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: " + address_ + "\r\n";
  std::string wrong = kToken;
  wrong[10] = '0';
  // Both a missing token and a wrong one get 401, and the X-Kelbrin-Desktop marker is still
  // present on each.
  for (const std::string& extra : {std::string(), "X-Kelbrin-Token: " + wrong + "\r\n"}) {
    std::string a = send(get + extra);
    EXPECT_EQ(status(a), 401);
    EXPECT_NE(a.find("X-Kelbrin-Desktop: 1\r\n"), std::string::npos);
    EXPECT_TRUE(a.ends_with("Unauthorized\n"));
  }
  std::string ok = send(get + "X-Kelbrin-Token: " + kToken + "\r\n");
  EXPECT_EQ(status(ok), 200);
  EXPECT_NE(ok.find("X-Kelbrin-Desktop: 1\r\n"), std::string::npos);
  EXPECT_TRUE(ok.ends_with("\r\n\r\nok\n"));
}

}  // namespace
}  // namespace kelbrin::desktop
