// The local dashboard of `kelbrin run -config FILE` as its user meets it:
// the real program on the port derived from the configuration's path, with
// fake desktop programs, a real room server and real HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "e2e/dashboard_checks.h"
#include "e2e/harness.h"
#include "http/reverse_proxy.h"
#include "http/testing.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr char kPrompt[] = "Har du en engangskode? Indsæt den og tryk Enter.";
// Enrolment, a first sync or a restarted engine on a loaded machine.
constexpr auto kSettle = 60s;

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A plain listening socket on a loopback port, closed on destruction.
class Listener {
 public:
  // Nothing when the port cannot be taken.
  static std::optional<Listener> On(int port) {
    // The listener starts with no descriptor, so if socket() or bind fails the returned empty
    // optional destroys it and the destructor closes only a descriptor that was actually opened.
    Listener l;
    l.fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets the port be taken right after a dashboard on it has stopped, while the old
    // connections may still linger in TIME_WAIT.
    setsockopt(l.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Either failure means another program holds the port; the partly set up listener is destroyed
    // here and closes its socket.
    if (bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(l.fd_, 1) != 0) {
      return std::nullopt;
    }
    return l;
  }
  // The moved-from listener is left with -1 so only the new owner closes the socket; the optional
  // returned by On relies on this move.
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  Listener() = default;
  // -1 marks "no socket", which the destructor skips.
  int fd_ = -1;
};

// An answer read byte for byte from the wire.
struct Raw {
  // Stays 0 when no complete head arrived, so a refused connection shows up as status 0 in the
  // test's expectations.
  int status = 0;
  http::Headers header;
  std::string body;
};

// Sends request over a fresh connection to the loopback port and reads
// until the peer closes.
Raw rawExchange(int port, const std::string& request) {
  // The dashboard's guard is tested with hand-written requests, so the exchange is done on a bare
  // socket rather than through a client that would add or fix Host and Origin lines.
  Raw raw;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A 20-second receive timeout makes read return -1 if the peer never closes, which ends the loop
  // below instead of hanging the test.
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string text;
  // Requests are sent as HTTP/1.0, so the server closes after one answer and reading until end of
  // stream collects the whole answer.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The blank line separates head from body; without one (no connection, or a cut-off head) the
  // empty Raw is returned.
  const size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return raw;
  std::istringstream lines(text.substr(0, head_end));
  std::string line;
  std::getline(lines, line);
  // In a status line such as "HTTP/1.0 403 Forbidden" the three digits sit at offsets 9 to 11; a
  // shorter line leaves the status at 0.
  if (line.size() > 12) raw.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    // Header lines end in CR LF and getline strips only the LF, so the CR is dropped before the
    // value is trimmed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    // A line with no colon is no header and is skipped rather than stored with an empty name.
    if (colon == std::string::npos) continue;
    raw.header.Add(line.substr(0, colon), TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  // Everything after the four bytes of CR LF CR LF is the body; for a HEAD answer this is empty.
  raw.body = text.substr(head_end + 4);
  return raw;
}

// Keeps only "name=value" from the Set-Cookie header, dropping the attributes after the first ';',
// so it can be sent back as a Cookie header; an absent header gives an empty string.
std::string sessionCookie(const Answer& a) {
  std::string c = a.header.Get("Set-Cookie");
  return c.substr(0, c.find(';'));
}

// Each test gets its own temporary directory, a room that is only started when a test needs it,
// and the dashboards it starts, all torn down with the fixture.
class RunDashboard : public ::testing::Test {
 protected:
  // A dashboard on a configuration for server (empty: nowhere to reach),
  // with a fresh invitation code of the room when invited; started.
  Dashboard& start(const std::string& name, DashboardOptions opt = {}, bool invited = false) {
    // The computer name defaults to the dashboard's name, so the room can later be asked about it
    // by that same name.
    if (opt.client.computer.empty()) opt.client.computer = name;
    if (opt.client.server.empty()) opt.client.server = "http://127.0.0.1:9";
    if (invited) {
      auto code = room_.Invite();
      EXPECT_TRUE(code) << code.error().message();
      if (code) opt.client.invite = *code;
    }
    // The dashboards are held by unique_ptr so the reference returned stays valid when later
    // starts grow the vector.
    dashboards_.push_back(std::make_unique<Dashboard>(tmp_.Join(name), std::move(opt)));
    Dashboard& d = *dashboards_.back();
    auto started = d.Start();
    EXPECT_TRUE(started) << started.error().message();
    return d;
  }

  // A dashboard whose computer the room has enrolled and which has synced.
  Dashboard& enrolled(const std::string& name, const std::string& server = "",
                      const std::string& ca_file = "") {
    // The room is started on first use only, so a test that enrols several computers, or restarts
    // the room itself, reuses the running one.
    if (!room_.Running()) {
      auto up = room_.Start();
      EXPECT_TRUE(up) << up.error().message() << room_.Log();
    }
    Dashboard& d =
        start(name,
              DashboardOptions{
                  .client = {.server = server.empty() ? room_.URL() : server, .ca_file = ca_file}},
              true);
    // Only a computer that has reached "synced" counts as enrolled, so the caller can rely on its
    // folder and state being in place.
    EXPECT_TRUE(waitForState(d, "synced")) << statusOf(d).dump() << "\n" << d.Out() << d.Err();
    return d;
  }

  std::string machineID(const std::string& computer) {
    auto m = room_.MachineNamed(computer);
    EXPECT_TRUE(m) << m.error().message();
    // An empty id makes the store call that follows act on no known computer, and the failed
    // expectation above reports why.
    return m ? m->ID : "";
  }

  void setRole(const std::string& computer, const std::string& role) {
    const std::string id = machineID(computer);
    // The role is written straight into the room's store rather than through any API, and the
    // dashboard is expected to notice it on its own.
    ASSERT_TRUE(room_.WithStore(
        [&](index::Store& s) { return s.SetRole(Context::Background(), id, role, std::nullopt); }));
  }

  testutil::TempDir tmp_;
  Room room_{tmp_.Join("room")};
  std::vector<std::unique_ptr<Dashboard>> dashboards_;
};

TEST_F(RunDashboard, GuardLetsOnlyItsOwnAddressAndTokenIn) {
  Dashboard& d = start("pc");
  const std::string addr = d.address(), token = d.token();
  // An address on the neighbouring port, wrapping 65535 to 1, so it is always a different port
  // than the dashboard's own.
  const std::string other_port =
      "127.0.0.1:" + std::to_string(d.port() == 65535 ? 1 : d.port() + 1);
  std::string wrong_token = token;
  // Flipping only the last hex digit gives a token that differs from the real one in exactly one
  // character, e.g. "...a7" becomes "...a0".
  wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';
  // The cookie name carries the port, so dashboards on different ports do not share a cookie; the
  // case with "kelbrin_desktop_1" checks that another name is refused even with the right token.
  const std::string cookie = "kelbrin_desktop_" + std::to_string(d.port());
  const std::string with_token = "X-Kelbrin-Token: " + token + "\r\n";
  const std::string same_origin = "Origin: http://" + addr + "\r\n";

  struct Case {
    std::string name, request_line;
    std::optional<std::string> host;  // none: no Host line
    std::string headers;
    int status;
    std::string body;  // the start of the body
    std::vector<std::pair<std::string, std::string>> want_headers;
    std::string cookie;  // the cookie set ("name=value"); "": none
  };
  // Every case is one request and its expected status, body prefix, extra headers and cookie; the
  // case name is shown by SCOPED_TRACE when it fails.
  const Case cases[] = {
      {"own address", "GET /api/status", addr, with_token, 200, "{"},
      {"localhost", "GET /api/status", "localhost:" + std::to_string(d.port()), with_token, 403,
       "Invalid host"},
      {"another port", "GET /api/status", other_port, with_token, 403, "Invalid host"},
      {"foreign name", "GET /api/status", "kelbrin.example", with_token, 403, "Invalid host"},
      {"no host", "GET /api/status", std::nullopt, with_token, 403, "Invalid host"},
      {"foreign origin on GET", "GET /api/status", addr,
       with_token + "Origin: http://kelbrin.example\r\n", 403, "Invalid origin"},
      {"own origin on GET", "GET /api/status", addr, with_token + same_origin, 200, "{"},
      {"POST without origin", "POST /api/invite", addr, with_token, 403, "Invalid origin"},
      {"POST from a foreign origin", "POST /api/invite", addr,
       with_token + "Origin: http://127.0.0.1\r\n", 403, "Invalid origin"},
      {"unknown page",
       "GET /no-such-page",
       addr,
       "",
       200,
       "<!doctype html>",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"POST on a page", "POST /no-such-page", addr, with_token + same_origin, 405, ""},
      {"HEAD of the page", "HEAD /", addr, "", 200, ""},
      {"health with the token",
       "GET /healthz",
       addr,
       with_token,
       200,
       "ok\n",
       {{"X-Kelbrin-Desktop", "1"}}},
      {"health with one wrong digit",
       "GET /healthz",
       addr,
       "X-Kelbrin-Token: " + wrong_token + "\r\n",
       401,
       "Unauthorized",
       {{"X-Kelbrin-Desktop", "1"}}},
      {"status without token", "GET /api/status", addr, "", 401, "Unauthorized"},
      {"admin panel without token", "GET /admin/open", addr, "", 401, "Unauthorized"},
      {"status with the wrong token", "GET /api/status", addr,
       "X-Kelbrin-Token: " + wrong_token + "\r\n", 401, "Unauthorized"},
      {"status with the cookie", "GET /api/status", addr,
       "Cookie: " + cookie + "=" + token + "\r\n", 200, "{"},
      {"status with another dashboard's cookie", "GET /api/status", addr,
       "Cookie: kelbrin_desktop_1=" + token + "\r\n", 401, "Unauthorized"},
      {"unlock with a wrong token",
       "GET /unlock?token=" + wrong_token,
       addr,
       "",
       303,
       "",
       {{"Location", "/"}}},
      {"unlock with the token",
       "GET /unlock?token=" + token,
       addr,
       "",
       303,
       "",
       {{"Location", "/"}},
       cookie + "=" + token},
  };
  // Headers every answer must carry, whether it is a 200, a 303, a 401, a 403 or a 405.
  const std::pair<std::string, std::string> fixed[] = {
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.request_line + " HTTP/1.0\r\n";
    if (c.host) request += "Host: " + *c.host + "\r\n";
    request += c.headers;
    // POSTs carry the two-byte JSON body "{}" with its length; every other request ends with the
    // blank line after the headers.
    request += c.request_line.starts_with("POST") ? "Content-Length: 2\r\n\r\n{}" : "\r\n";
    Raw a = rawExchange(d.port(), request);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A HEAD answer with status 200 must still have no body at all, so it is compared as a whole
    // rather than by prefix.
    if (c.body.empty() && c.request_line.starts_with("HEAD")) {
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_TRUE(a.body.starts_with(c.body)) << a.body;
    }
    for (const auto& [name, value] : c.want_headers) EXPECT_EQ(a.header.Get(name), value) << name;
    for (const auto& [name, value] : fixed) EXPECT_EQ(a.header.Get(name), value) << name;
    const std::string set = a.header.Get("Set-Cookie");
    if (c.cookie.empty()) {
      EXPECT_EQ(set, "");
    } else {
      // A cookie for this dashboard only, gone with the browser session.
      EXPECT_TRUE(set.starts_with(c.cookie + ";")) << set;
      // Path, HttpOnly and SameSite=Strict must each be present; the order of attributes is not
      // checked.
      for (const char* attribute : {"; Path=/", "; HttpOnly", "; SameSite=Strict"}) {
        EXPECT_TRUE(has(set, attribute)) << set;
      }
      // Neither Expires nor Max-Age may be set, which makes it a session cookie dropped when the
      // browser closes.
      EXPECT_FALSE(has(set, "Expires") || has(set, "Max-Age")) << set;
    }
  }
}

TEST_F(RunDashboard, SecondStartHandsOverAndOpensTheBrowserWithoutTheToken) {
  Dashboard& d = start("pc");
  // The first start opens the browser once it serves.
  ASSERT_TRUE(WaitUntil(30s, [&] { return d.Calls("xdg-open").size() == 1; }));

  auto again = d.RunOnce();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->exit_status, 0) << again->err;
  // The second run only prints the address of the one already running and exits 0, while the first
  // keeps running.
  EXPECT_EQ(again->out, "Kelbrin: http://" + d.address() + "/\n");
  EXPECT_TRUE(d.Running());

  const auto calls = d.Calls("xdg-open");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.empty() ? "" : call[0]);
    auto page = d.RedirectPage(call);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(has(*page, "http://" + d.address() + "/unlock?token=" + d.token())) << *page;
    // The opener's first argument must not contain the token; only the redirect page it points to
    // carries the unlock link.
    EXPECT_FALSE(has(call[0], d.token()));
  }

  // A token file left behind by a run that ended abruptly is replaced.
  ASSERT_TRUE(d.Stop());
  // A well-formed 64-hex-digit token, so only its being stale, not its shape, can make the new
  // start replace it.
  const std::string stale = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
  WriteFile(d.tokenFile(), stale, true);
  ASSERT_TRUE(d.Start());
  const std::string text = testutil::ReadFile(d.tokenFile());
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}\n"))) << text;
  EXPECT_NE(text, stale);
  // Only the owner may read and write the token file, i.e. mode 0600 within the permission bits.
  EXPECT_EQ(fs::status(d.tokenFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  http::Headers token;
  token.Set("X-Kelbrin-Token", std::string(TrimSpace(stale)));
  // The stale token is sent by hand in the header, so the 401 shows the old value no longer opens
  // the dashboard.
  auto old = d.Send("GET", "/healthz", "", false, token);
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->status, 401);
  auto fresh = d.Get("/healthz");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->status, 200);
}

TEST_F(RunDashboard, PortFollowsTheConfigurationFile) {
  Dashboard& a = start("a");
  Dashboard& b = start("b");
  EXPECT_NE(a.port(), b.port());
  for (Dashboard* d : {&a, &b}) {
    // Ports derived from a configuration path fall in 20000 to 59999, both ends included.
    EXPECT_GE(d->port(), 20000);
    EXPECT_LE(d->port(), 59999);
  }

  const std::string address = a.address();
  ASSERT_TRUE(a.Stop());
  // Restarting on the same configuration file must land on the same address, since the port
  // follows from the path.
  ASSERT_TRUE(a.Start());
  EXPECT_EQ(a.address(), address);

  // Held by another program, the port is not given up for another one.
  ASSERT_TRUE(a.Stop());
  // The Listener keeps the port bound until the end of the test, so the next run finds it taken.
  auto held = Listener::On(a.port());
  ASSERT_TRUE(held);
  auto refused = a.RunOnce();
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->exit_status, 1);
  // The run fails with exit status 1 and prints nothing on standard output rather than moving to
  // another port.
  EXPECT_TRUE(has(refused->err, "local dashboard ports are occupied")) << refused->err;
  EXPECT_EQ(refused->out, "");
}

TEST_F(RunDashboard, StopsOnSignalsAndLeavesTheRoomAlone) {
  ASSERT_TRUE(room_.Start()) << room_.Log();
  // The computer reaches the room through a counter of its requests.
  auto upstream = http::ReverseProxy::New(room_.URL());
  ASSERT_TRUE(upstream);
  // requests counts every call the computer made through the counter; open counts those still
  // being served.
  std::atomic<int> requests{0}, open{0};
  http::testing::TestServer counter([&](http::ResponseWriter& w, http::Request& r) {
    ++requests;
    ++open;
    upstream->ServeHTTP(w, r);
    --open;
  });
  // Waiting for approval, the computer asks the room every second.
  Dashboard& d = start("pc", DashboardOptions{.client = {.server = "http://" + counter.Address()}});
  // A pending computer keeps asking the room, which gives a steady flow of requests to watch stop.
  ASSERT_TRUE(waitForMachine(room_, "pc", "pending"));

  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Start is called at the top of every round, so the second signal also has a running program
    // to stop.
    ASSERT_TRUE(d.Start());
    const int port = d.port();
    const int before = requests;
    // Two new requests show the engine of this start is polling the room before it is stopped.
    ASSERT_TRUE(WaitUntil(kSettle, [&] { return requests >= before + 2; }));
    const std::string redirects = d.cacheHome() + "/kelbrin/open";
    // The redirect pages the opener is given live under the cache home; waiting for one makes the
    // check after the stop meaningful.
    ASSERT_TRUE(WaitUntil(30s, [&] {
      std::error_code ec;
      return fs::exists(redirects, ec) && !fs::is_empty(redirects, ec);
    }));

    auto stopped = d.Stop(sig);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE(fs::exists(d.tokenFile()));
    EXPECT_TRUE(fs::is_empty(redirects));
    // Being able to bind the old port shows the dashboard gave it up on the signal.
    EXPECT_TRUE(Listener::On(port));
    // Requests already forwarded may still be finishing; the count is read only once none is open.
    ASSERT_TRUE(WaitUntil(10s, [&] { return open == 0; }));
    const int after = requests;
    // Three of the computer's rounds.
    std::this_thread::sleep_for(3s);
    // At one request a second, three seconds with no new request show the stopped program no
    // longer reaches the room.
    EXPECT_EQ(requests, after);
  }
}

TEST_F(RunDashboard, HangingBrowserOpenerIsLeftBehindAfterTenSeconds) {
  Dashboard d(tmp_.Join("pc"),
              DashboardOptions{.client = {.computer = "pc", .server = "http://127.0.0.1:9"}});
  const std::string pid_file = tmp_.Join("opener-child.pid");
  // The opener hands over to a browser that lives on, and then hangs.
  d.SetFake("xdg-open", "sleep 60 &\necho $! > '" + pid_file + "'\nexec sleep 60");
  const auto begin = std::chrono::steady_clock::now();
  auto started = d.Start();
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(WaitUntil(60s, [&] { return has(d.Err(), "Kelbrin kunne ikke åbne browseren: "); }))
      << d.Err();
  // The give-up message must not come before about ten seconds; 9s leaves slack for the time taken
  // by Start itself.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 9s);
  EXPECT_EQ(d.Calls("xdg-open").size(), 1u);

  // The dashboard still answers after leaving the opener behind.
  auto health = d.Get("/healthz");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  const int child = std::stoi(testutil::ReadFile(pid_file));
  ASSERT_GT(child, 0);
  // kill with signal 0 only checks that the process exists, so success means the child started by
  // the opener was not ended.
  EXPECT_EQ(kill(child, 0), 0) << "the opener's child was ended";
  // Ends the background sleep so it does not outlive the test.
  kill(child, SIGKILL);
}

TEST_F(RunDashboard, CodesTypedOnTheConsoleReachWhicheverEngineRuns) {
  ASSERT_TRUE(room_.Start()) << room_.Log();
  Dashboard& d = start("pc", DashboardOptions{.client = {.server = room_.URL()},
                                              .input = DashboardOptions::Input::kTerminal});
  // With a terminal as input, the prompt for a code is printed on standard output.
  ASSERT_TRUE(WaitUntil(30s, [&] { return has(d.Out(), kPrompt); })) << d.Out();
  ASSERT_TRUE(waitForMachine(room_, "pc", "pending"));
  auto code = room_.Invite();
  ASSERT_TRUE(code);
  ASSERT_TRUE(d.Type(*code + "\n"));
  EXPECT_TRUE(waitForMachine(room_, "pc", "active"));
  EXPECT_TRUE(waitForState(d, "synced")) << statusOf(d).dump();
  // An active engine takes no codes: these wait, more of them than its
  // queue holds.
  ASSERT_TRUE(d.Type("unused-1\nunused-2\n"));
  // Unread reaching 0 means the program has read all typed input, so the codes were taken off the
  // console rather than left waiting.
  ASSERT_TRUE(WaitUntil(10s, [&] { return d.Unread() == 0; }));

  // A setup starts another engine; the console now feeds that one.
  Json form = {{"server", room_.URL()},
               {"folder", d.folder()},
               {"person", "Tester"},
               {"computer", "pc-2"},
               {"resetState", true}};
  // resetState lets the new computer name be saved and starts a second engine for "pc-2"; the next
  // code typed must reach that engine.
  auto setup = d.Post("/api/setup", form.dump());
  ASSERT_TRUE(setup) << setup.error().message();
  ASSERT_EQ(setup->status, 204) << setup->body;
  ASSERT_TRUE(waitForMachine(room_, "pc-2", "pending"));
  code = room_.Invite();
  ASSERT_TRUE(code);
  ASSERT_TRUE(d.Type(*code + "\n"));
  EXPECT_TRUE(waitForMachine(room_, "pc-2", "active"));
}

// Only a terminal gets the prompt: not a pipe, nor the null device (a
// character device too, as under a service manager).
TEST_F(RunDashboard, InputThatIsNoTerminalGetsNoPrompt) {
  ASSERT_TRUE(room_.Start()) << room_.Log();
  for (auto [name, input] : {std::pair{"pc-pipe", DashboardOptions::Input::kPipe},
                             std::pair{"pc-null", DashboardOptions::Input::kNull}}) {
    SCOPED_TRACE(name);
    Dashboard& d = start(name, DashboardOptions{.client = {.server = room_.URL()}, .input = input});
    // The prompt would come right after the address line, before the engine
    // reaches the room.
    ASSERT_TRUE(waitForMachine(room_, name, "pending"));
    EXPECT_TRUE(d.Out().starts_with("Kelbrin: http://" + d.address() + "/\n")) << d.Out();
    EXPECT_FALSE(has(d.Out(), kPrompt)) << d.Out();
  }
}

TEST_F(RunDashboard, DisconnectTellsTheServerWhenItCan) {
  struct Case {
    std::string computer;
    bool room_down;
    std::string word;
  };
  // With the room up the disconnect can reach it and the computer ends as revoked; with the room
  // stopped the answer says "unconfirmed".
  for (const Case& c : {Case{"up", false, "revoked"}, Case{"down", true, "unconfirmed"}}) {
    SCOPED_TRACE(c.computer);
    Dashboard& d = enrolled(c.computer);
    WriteFile(d.folder() + "/kept.txt", "mine");
    // The file must reach the room first, so the checks below show a disconnect leaves synced data
    // in the folder.
    ASSERT_TRUE(WaitUntil(kSettle, [&] { return fs::exists(room_.files() + "/kept.txt"); }));
    if (c.room_down) {
      ASSERT_TRUE(room_.Stop());
    }

    auto a = d.Post("/api/disconnect");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_EQ(Json::parse(a->body, nullptr, false), Json({{"server", c.word}}));
    EXPECT_FALSE(fs::exists(d.configFile()));
    // The state directory stays but its token is removed, while configuration file and token are
    // both gone.
    EXPECT_FALSE(fs::exists(d.state() + "/token"));
    EXPECT_EQ(testutil::ReadFile(d.folder() + "/kept.txt"), "mine");
    EXPECT_TRUE(fs::is_directory(d.state()));
    EXPECT_EQ(statusOf(d).value("configured", true), false);
    if (c.room_down) {
      // The room is started again so it is running once more after the case that stopped it.
      ASSERT_TRUE(room_.Start()) << room_.Log();
    } else {
      auto m = room_.MachineNamed(c.computer);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Status, "revoked");
    }
  }
}

TEST_F(RunDashboard, DiagnosticsGiveTheLastQuarterMebibyteOfTheActivityLog) {
  Dashboard& d = enrolled("pc");
  std::string log;
  for (int i = 0; log.size() < 300 * 1024; ++i) log += fmt::format("line {:06}\n", i);
  WriteFile(d.state() + "/activity.log", log, true);
  // The last 262144 bytes (256 KiB) start at offset 45056, which is 3754 lines and 8 bytes, so the
  // expected text begins in the middle of a line.
  const std::string want = log.substr(log.size() - 262144);

  struct Case {
    std::string query, disposition;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"?download=1", "attachment; filename=\"kelbrin-diagnostics.txt\""}}) {
    SCOPED_TRACE(c.query);
    auto a = d.Get("/api/diagnostics" + c.query);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header.Get("Content-Type"), "text/plain; charset=utf-8");
    // Without download the header is absent, which Get reports as an empty string; with
    // ?download=1 it names the file as an attachment.
    EXPECT_EQ(a->header.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(a->body.size(), want.size());
    // Compared as a bool so a failure does not print both quarter-mebibyte bodies.
    EXPECT_TRUE(a->body == want);
  }
}

TEST_F(RunDashboard, FolderPickerAsksTheDesktopChooser) {
  Dashboard& d = start("pc");
  struct Case {
    std::string fake;
    int status;
    std::string body;
  };
  // The fake chooser either prints an absolute folder (accepted), exits 1 (nothing chosen) or
  // prints a relative path (refused as invalid).
  const Case cases[] = {
      {"echo /home/tester/Delt", 200,
       R"({"folder":"/home/tester/Delt"})"
       "\n"},
      {"exit 1", 400, "Der blev ikke valgt en mappe.\n"},
      {"echo Delt", 400, "Ugyldig mappe.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fake);
    d.SetFake("zenity", c.fake);
    auto a = d.Post("/api/pick-folder");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
  }
  const std::vector<std::string> dialog{"--file-selection", "--directory"};
  // Each of the three cases called zenity once with the same directory-selection arguments, and
  // kdialog was never tried.
  EXPECT_EQ(d.Calls("zenity"), std::vector(std::size(cases), dialog));
  EXPECT_TRUE(d.Calls("kdialog").empty());
}

TEST_F(RunDashboard, AdministratorOpensThePanelThroughTls) {
  // The TLS proxy needs nginx and openssl on the test machine; without them the test is skipped
  // rather than failed.
  if (!TlsProxy::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
  ASSERT_TRUE(room_.Start()) << room_.Log();
  auto ca = MakeTestCA(tmp_.Join("ca"));
  ASSERT_TRUE(ca) << ca.error().message();
  TlsProxy proxy(tmp_.Join("nginx"), *ca, room_.URL());
  ASSERT_TRUE(proxy.Start());
  // The computer reaches the room only through the proxy and trusts the test CA's certificate for
  // it.
  Dashboard& d = enrolled("pc", proxy.URL(), ca->ca_cert);

  setRole("pc", "admin");
  // The role is set in the store, and the dashboard's status is polled every 500ms until it
  // reports "admin".
  EXPECT_TRUE(WaitUntil(
      kSettle, [&] { return statusOf(d).value("role", "") == "admin"; }, 500ms))
      << statusOf(d).dump();

  auto open = d.Get("/admin/open");
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_EQ(open->status, 303) << open->body;
  const std::string device = open->header.Get("Location");
  // The dots of the proxy URL are escaped for the regex, and the ticket must be 32 hex digits.
  EXPECT_TRUE(std::regex_match(
      device, std::regex(std::regex_replace(proxy.URL(), std::regex("[.]"), "[.]") +
                         "/admin/device[?]ticket=[0-9a-f]{32}")))
      << device;

  // The browser redeems the ticket for a panel session.
  auto redeemed = Get(device, ca->ca_cert);
  ASSERT_TRUE(redeemed) << redeemed.error().message();
  ASSERT_EQ(redeemed->status, 303) << redeemed->body;
  EXPECT_EQ(redeemed->header.Get("Location"), "/admin");
  http::ClientRequest home{.url = proxy.URL() + "/admin"};
  // Only the session cookie from the redemption opens the panel; without it the 200 check below
  // would fail.
  home.header.Set("Cookie", sessionCookie(*redeemed));
  auto panel = Exchange(std::move(home), ca->ca_cert);
  ASSERT_TRUE(panel) << panel.error().message();
  EXPECT_EQ(panel->status, 200) << panel->header.Get("Location");
  // Redeeming the same link again gives 401, so a ticket is good for one use.
  auto spent = Get(device, ca->ca_cert);
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->status, 401);

  auto left = d.Post("/api/disconnect");
  ASSERT_TRUE(left) << left.error().message();
  // The room was up, so the disconnect reports the computer as revoked.
  EXPECT_EQ(Json::parse(left->body, nullptr, false), Json({{"server", "revoked"}}));
}

TEST_F(RunDashboard, TicketsFollowTheRoleAndReportABrokenServer) {
  ASSERT_TRUE(room_.Start()) << room_.Log();
  // The server as the computer knows it: the room, unless asked to hand
  // out a ticket one character short.
  auto upstream = http::ReverseProxy::New(room_.URL());
  ASSERT_TRUE(upstream);
  std::atomic<bool> short_ticket{false};
  // The front server sits between computer and room; it is held by unique_ptr so resetting it
  // later takes the server away.
  auto front =
      std::make_unique<http::testing::TestServer>([&](http::ResponseWriter& w, http::Request& r) {
        if (short_ticket && r.Path() == "/api/v1/admin-ticket") {
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(200);
          (void)w.Write(R"({"ticket":")" + std::string(31, 'a') + "\"}\n");
          return;
        }
        upstream->ServeHTTP(w, r);
      });
  const std::string server = "http://" + front->Address();
  Dashboard& d = enrolled("pc", server);

  // Opens /admin/open or /website/open on the dashboard; a failed request gives a default Answer
  // so the checks that follow fail instead of crashing.
  auto open = [&](const std::string& what) {
    auto a = d.Get("/" + what + "/open");
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Answer{};
  };
  const std::string admin_refused =
      "Administratoradgangen er ikke aktiv. Kontakt serverens ejer.\n";
  // A computer with no role gets 403 for both the admin panel and the website.
  Answer a = open("admin");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, admin_refused);
  a = open("website");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "Website-adgangen er ikke aktiv. Kontakt serverens ejer.\n");

  setRole("pc", "website");
  a = open("website");
  ASSERT_EQ(a.status, 303) << a.body;
  const std::string device = a.header.Get("Location");
  // The website ticket points at the server the computer knows, here the front server, not the
  // room's own address.
  EXPECT_TRUE(device.starts_with(server + "/website/device?ticket=")) << device;
  auto redeemed = Get(device);
  ASSERT_TRUE(redeemed);
  EXPECT_EQ(redeemed->status, 303);
  EXPECT_EQ(redeemed->header.Get("Location"), "/client/website/desktop");
  EXPECT_FALSE(sessionCookie(*redeemed).empty());
  auto spent = Get(device);
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->status, 401);
  // The website role does not open the admin panel.
  a = open("admin");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, admin_refused);

  // From here the front answers every ticket request itself, so the dashboard's check of the
  // ticket's form is what gives the 502.
  short_ticket = true;
  a = open("admin");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "Serveren sendte et ugyldigt admin-link.\n");

  // The server is down.
  front.reset();
  a = open("admin");
  EXPECT_EQ(a.status, 502);
  // The dashboard reports 502 with the connection error appended after the fixed prefix.
  EXPECT_TRUE(a.body.starts_with("Serveren kunne ikke kontaktes: ")) << a.body;
}

}  // namespace
}  // namespace kelbrin::e2e
