/*
 * Tests the HTTP client against in-process test servers: redirects, methods with bodies,
 * connection reuse across threads, file-region uploads, downloads with progress, cancellation,
 * time limits, proxy choice from the environment, and TLS with an extra certificate authority.
 * Most tests start a TestServer whose handler echoes or records what it received, then compare the
 * client's response with that. FloodServer writes raw bytes over a plain socket, which lets a test
 * send a malformed endless response. TLSTest builds a certificate chain with openssl and runs a
 * Python HTTPS server, which reports its port through a file.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "http/errors.h"
#include "http/request.h"
#include "http/testing.h"
#include "platform/env.h"
#include "testutil/temp_dir.h"

namespace kelbrin::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testutil::TempDir;

// Sets only the URL; method, headers and body keep their ClientRequest defaults until a test
// changes them field by field.
ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

// Each byte is (i*7 + i/251) mod 256, so neighbouring bytes differ and the i/251 term shifts the
// sequence so it does not simply repeat every 256 bytes. A region read from the wrong offset
// therefore compares unequal. For example, i=300 gives 2100+1 = 2101, and 2101 mod 256 = 53.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

TEST(ClientTest, RedirectsAreAnswersUnlessFollowingIsAsked) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/old") {
      Redirect(w, r, "/new?x=1", 302);
      return;
    }
    (void)w.Write("new " + r.RawQuery());
  });
  // Without follow_redirects, the 302 comes back as the answer with its Location untouched; the
  // second client fetches /new itself, and URL() then reports the final address including the
  // query.
  Client plain = MUST(Client::New());
  auto resp = plain.Do(Context::Background(), get(srv.URL("/old")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status(), 302);
  EXPECT_EQ(resp->Header().Get("Location"), "/new?x=1");

  Client follow = MUST(Client::New({.follow_redirects = true}));
  auto followed = follow.Do(Context::Background(), get(srv.URL("/old")));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->Status(), 200);
  EXPECT_EQ(followed->URL(), srv.URL("/new?x=1"));
  EXPECT_EQ(MUST(ReadAll(*followed, 100)), "new x=1");
}

TEST(ClientTest, SendsMethodsHeadersAndBodies) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::string body = MUST(ReadAll(r.Body(), 8 << 20));
    // Expected form is "method length content-type expect authorization": an empty Content-Type
    // leaves two spaces, and "-" means the request carried no Expect header, which the 3 MiB case
    // checks as well.
    w.Header().Set("X-Seen", r.Method() + " " + std::to_string(r.ContentLength()) + " " +
                                 r.Header().Get("Content-Type") + " " +
                                 (r.Header().Has("Expect") ? "expect" : "-") + " " +
                                 r.Header().Get("Authorization"));
    // The 204 for DELETE checks that a no-content answer still yields an empty, readable body.
    w.WriteHeader(r.Method() == "DELETE" ? 204 : 200);
    (void)w.Write(body);
  });
  Client c = MUST(Client::New());
  struct Case {
    const char* method;
    std::string body;
    bool with_body;
    const char* seen;
  } cases[] = {
      {"GET", "", false, "GET 0  - Bearer t"},
      {"DELETE", "", false, "DELETE 0  - Bearer t"},
      {"POST", "", false, "POST 0  - Bearer t"},
      {"POST", "{\"a\":1}", true, "POST 7 application/json - Bearer t"},
      {"PUT", std::string(3 << 20, 'z'), true, "PUT 3145728 application/json - Bearer t"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.method);
    ClientRequest req = get(srv.URL("/x"));
    req.method = cs.method;
    req.header.Set("Authorization", "Bearer t");
    if (cs.with_body) {
      req.header.Set("Content-Type", "application/json");
      SetBody(req, cs.body);
    }
    auto resp = c.Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Header().Get("X-Seen"), cs.seen);
    // The echo must return the whole body; for the PUT case that is 3<<20 = 3145728 bytes, under
    // the 8 MiB read limit.
    EXPECT_EQ(MUST(ReadAll(*resp, 8 << 20)), cs.body);
  }
  // HEAD gets the headers only.
  ClientRequest head = get(srv.URL("/x"));
  head.method = "HEAD";
  auto resp = c.Do(Context::Background(), std::move(head));
  ASSERT_TRUE(resp);
  EXPECT_EQ(MUST(ReadAll(*resp, 10)), "");
}

// Parallel requests of one client keep their connections: a client that
// sends from eight lanes at once must not open a connection per request.
TEST(ClientTest, ParallelRequestsReuseTheirConnections) {
  // The handler runs concurrently for different connections, so the set of remote addresses is
  // guarded by mu.
  std::mutex mu;
  std::set<std::string> peers;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    {
      std::scoped_lock lock(mu);
      peers.insert(r.RemoteAddr());
    }
    (void)w.Write("ok");
  });
  Client c = MUST(Client::New());
  constexpr int kLanes = 8;
  std::vector<std::thread> lanes;
  for (int i = 0; i < kLanes; ++i) {
    lanes.emplace_back([&] {
      for (int n = 0; n < 25; ++n) {
        auto resp = c.Do(Context::Background(), get(srv.URL("/x")));
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(MUST(ReadAll(*resp, 10)), "ok");
      }
    });
  }
  for (auto& t : lanes) t.join();
  // Eight lanes each send 25 requests one after another, 200 in total; with reuse, each lane needs
  // at most one connection, so no more than 8 distinct remote address:port pairs may appear.
  EXPECT_LE(peers.size(), size_t{kLanes});
}

TEST(ClientTest, UploadsAFileRegionAndDownloadsToAFileWithProgress) {
  // 5<<20 = 5242880 bytes, served to GET requests in 100000-byte writes under a declared
  // Content-Length.
  const std::string data = pattern(5 << 20);
  std::string received;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Method() == "PUT") {
      auto body = ReadAll(r.Body(), 16 << 20);
      if (body) received = *body;
      // 204 only when the whole PUT body could be read within 16 MiB, otherwise 400.
      w.WriteHeader(body ? 204 : 400);
      return;
    }
    w.Header().Set("Content-Length", std::to_string(data.size()));
    for (size_t off = 0; off < data.size(); off += 100000) {
      if (!w.Write(std::string_view(data).substr(off, 100000))) return;
    }
  });
  TempDir dir;
  std::string path = dir.WriteFile("source.bin", data);
  Client c = MUST(Client::New());

  ClientRequest put = get(srv.URL("/chunk"));
  put.method = "PUT";
  // The region starts at 4194304 and is 1000000 bytes long, so it ends at 5194304, inside the
  // 5242880-byte file.
  ASSERT_TRUE(SetFileRegionBody(put, path, 4194304, 1000000));
  auto resp = c.Do(Context::Background(), std::move(put));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status(), 204);
  EXPECT_EQ(received, data.substr(4194304, 1000000));

  // A region past the end of the file fails the request, not silently.
  ClientRequest past = get(srv.URL("/chunk"));
  past.method = "PUT";
  // The region starts 10 bytes before the end and asks for 20, so 10 bytes are missing when the
  // body is sent.
  ASSERT_TRUE(SetFileRegionBody(past, path, static_cast<int64_t>(data.size()) - 10, 20));
  auto failed = c.Do(Context::Background(), std::move(past));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrUnexpectedEOF)) << failed.error().message();

  auto download = c.Do(Context::Background(), get(srv.URL("/file")));
  ASSERT_TRUE(download);
  auto file = MUST(platform::Env::Default()->CreateTemp(dir.path(), "dl-", ""));
  std::vector<int64_t> seen;
  // CopyToFile gets the expected length and reports running totals to the callback; the checks
  // below require the totals to be non-decreasing and to end at the full size.
  auto n = download->CopyToFile(*file, static_cast<int64_t>(data.size()),
                                [&](int64_t total) { seen.push_back(total); });
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
  EXPECT_EQ(testutil::ReadFile(file->Path()), data);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), static_cast<int64_t>(data.size()));

  auto too_long = c.Do(Context::Background(), get(srv.URL("/file")));
  ASSERT_TRUE(too_long);
  // The sink discards bytes, but the 1<<20 = 1048576-byte limit is below the 5242880-byte body, so
  // the copy fails with ErrBodyTooLarge.
  auto limited = too_long->Copy([](std::string_view) { return Ok(); }, 1 << 20);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(limited.error(), ErrBodyTooLarge));
}

TEST(ClientTest, CancellingTheContextAbortsTheTransfer) {
  // Both handlers block on this latch until the end of the test, so one stalls after the first
  // five body bytes and the other before sending any headers.
  std::latch stop(1);
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/stall-headers") {
      stop.wait();
      return;
    }
    (void)w.Write("begin");
    (void)w.Flush();
    stop.wait();
  });
  Client c = MUST(Client::New());
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto resp = c.Do(ctx, get(srv.URL("/stall-body")));
    ASSERT_TRUE(resp);
    char buf[5];
    // "begin" was flushed before the handler blocked, so exactly five bytes arrive; the next Read
    // can only end through cancellation.
    EXPECT_EQ(MUST(resp->Read(buf)), 5u);
    // The thread gets its own copy of cancel and fires it 100 ms after the second Read has
    // started; the 3 s bound shows the Read returned because of the cancel, not a time-out.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = resp->Read(buf);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    // The 200 ms deadline expires while waiting for headers; the message names the method as "Get"
    // and the quoted URL.
    auto resp = c.Do(ctx, get(srv.URL("/stall-headers")));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().message();
    EXPECT_EQ(resp.error().message(),
              "Get \"" + srv.URL("/stall-headers") + "\": context deadline exceeded");
    cancel();
  }
  // Releases both stalled handlers before srv goes out of scope.
  stop.count_down();
}

TEST(ClientTest, TimeLimits) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/late-headers") {
      (void)ReadAll(r.Body(), 1 << 20);
      // The handler reads the whole 1 MiB upload first and only then delays 1500 ms, so the 300 ms
      // header limit expires while the client waits for headers.
      std::this_thread::sleep_for(1500ms);
      (void)w.Write("late");
      return;
    }
    // Thirty 4-byte ticks 50 ms apart: 120 bytes over about 1.5 s, which outlasts both 300 ms
    // limits.
    for (int i = 0; i < 30; ++i) {
      if (!w.Write("tick") || !w.Flush()) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  Client header_limited = MUST(Client::New({.header_timeout = 300ms}));
  ClientRequest post = get(srv.URL("/late-headers"));
  post.method = "POST";
  SetBody(post, std::string(1 << 20, 'u'));
  auto late = header_limited.Do(Context::Background(), std::move(post));
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrHeaderTimeout)) << late.error().message();
  // A slow body is not limited by the header limit.
  auto slow = header_limited.Do(Context::Background(), get(srv.URL("/slow-body")));
  ASSERT_TRUE(slow);
  // Headers came at once, so the header limit no longer applies and all 120 bytes are read.
  EXPECT_EQ(MUST(ReadAll(*slow, 1000)).size(), 120u);

  Client request_limited = MUST(Client::New({.request_timeout = 300ms}));
  auto cut = request_limited.Do(Context::Background(), get(srv.URL("/slow-body")));
  ASSERT_TRUE(cut);
  auto body = ReadAll(*cut, 1000);
  ASSERT_FALSE(body);
  // request_timeout also covers reading the body, so the same slow body fails partway with
  // ErrTransport.
  EXPECT_TRUE(Is(body.error(), ErrTransport)) << body.error().message();
}

// A server on a free loopback port that answers its first connection with
// start and then sends fill over and over, until the client goes away or
// limit bytes went out.
class FloodServer {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then
  // reports; failures are recorded as test failures but construction goes on.
  FloodServer(std::string start, std::string fill, int64_t limit) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    // Accepts one connection and reads until the request headers end (or the peer closes), then
    // sends start followed by fill until a send fails or limit is reached. MSG_NOSIGNAL makes a
    // closed peer give a failed send instead of a SIGPIPE.
    thread_ = std::thread([this, start = std::move(start), fill = std::move(fill), limit] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      for (ssize_t n;
           head.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
        head.append(buf, static_cast<size_t>(n));
      }
      bool open = send(fd, start.data(), start.size(), MSG_NOSIGNAL) >= 0;
      while (open && sent_ < limit) {
        // A short write counts as the end, so sent_ counts only whole copies of fill.
        open =
            send(fd, fill.data(), fill.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(fill.size());
        if (open) sent_ += static_cast<int64_t>(fill.size());
      }
      close(fd);
    });
  }
  ~FloodServer() {
    // Shutting down the listener makes a thread still blocked in accept return with an error, so
    // the join below does not hang when no client connected.
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The bytes of fill sent, once the flood is over.
  int64_t Sent() {
    // Joins the thread, so it waits for the flood to finish and may be called only once; the
    // destructor then finds the thread not joinable.
    thread_.join();
    return sent_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  int64_t sent_ = 0;
};

TEST(ClientTest, EndlessTrailersFailTheRead) {
  // A chunked body "hello", then the last chunk "0", then an endless run of 1000-byte trailer
  // lines, up to 64<<20 bytes; the client must fail rather than keep reading them.
  FloodServer srv("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
                  "X-Trailer: " + std::string(1000, 'a') + "\r\n", 64 << 20);
  {
    Client c = MUST(Client::New());
    auto resp = c.Do(Context::Background(), get(srv.URL()));
    // The failure comes with the answer or with its body, as bytes arrive.
    auto body = resp ? ReadAll(*resp, 1 << 20) : Result<std::string>(resp.error());
    ASSERT_FALSE(body);
    EXPECT_TRUE(Is(body.error(), ErrTransport)) << body.error().message();
  }
  // The client gave up after the bound plus what the kernel buffers held.
  EXPECT_LT(srv.Sent(), 16 << 20);
}

TEST(ClientTest, TransportErrorsNameTheRequest) {
  // Binding to port 0 gives a real address; resetting the server frees the port, so connecting to
  // it fails.
  auto closed = MUST(Server::Listen("127.0.0.1:0", [](ResponseWriter&, Request&) {}));
  std::string url = "http://" + closed->Address() + "/x?q=1";
  closed.reset();
  Client c = MUST(Client::New());
  ClientRequest req = get(url);
  req.method = "DELETE";
  auto r = c.Do(Context::Background(), std::move(req));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTransport));
  // rfind with position 0 is a prefix test: the message must begin with the method as "Delete" and
  // the quoted URL.
  EXPECT_EQ(r.error().message().rfind("Delete \"" + url + "\": ", 0), 0u) << r.error().message();
  // A URL with an ftp scheme is refused.
  EXPECT_FALSE(c.Do(Context::Background(), get("ftp://example.com/")));
}

TEST(ClientTest, ProxyFromTheEnvironmentButNotForLoopback) {
  TestServer proxy([](ResponseWriter& w, Request& r) {
    (void)w.Write("proxy saw " + r.Target() + " host " + r.Host());
  });
  TestServer direct([](ResponseWriter& w, Request&) { (void)w.Write("direct"); });
  ::setenv("http_proxy", proxy.URL("").c_str(), 1);
  Client c = MUST(Client::New());
  // The .invalid host cannot resolve, so a successful answer must come from the proxy. The proxy
  // sees the absolute URL as the target and the original host.
  auto via = c.Do(Context::Background(), get("http://updates.example.invalid/updates/stable.json"));
  auto loop = c.Do(Context::Background(), get(direct.URL("/")));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(via) << via.error().message();
  EXPECT_EQ(MUST(ReadAll(*via, 1000)),
            "proxy saw http://updates.example.invalid/updates/stable.json host "
            "updates.example.invalid");
  ASSERT_TRUE(loop);
  EXPECT_EQ(MUST(ReadAll(*loop, 1000)), "direct");
}

// A TLS server (Python's) with a certificate from a test authority.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string d = dir_.path();
    dir_.WriteFile("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj /CN=KelbrinTestCA 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out srv.pem -days 2 -extfile ext.cnf 2>/dev/null";
    ASSERT_EQ(testing::RunCommand(cmd).exit_code, 0);
    // The script writes its port to a .tmp file and renames it, so the test never reads a partly
    // written port file. srv.timeout makes each handle_request give up after 10 s without a
    // connection.
    dir_.WriteFile("server.py", R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"secure"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
srv.timeout = 10
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
import os
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
for _ in range(int(sys.argv[4])):
    srv.handle_request()
)");
  }
  // Starts the server for n requests and gives its base URL.
  std::string Start(int n) {
    std::string d = dir_.path();
    // Runs in the background under a 30 s timeout; std::system returns once the shell has started
    // the job.
    std::string cmd = "timeout 30 python3 " + d + "/server.py " + d + "/srv.pem " + d +
                      "/srv.key " + d + "/port " + std::to_string(n) + " >/dev/null 2>&1 &";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // Polls for the port file up to 200 times at 50 ms, about 10 s, and returns "" if it never
    // appears.
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(d + "/port")) {
        return "https://127.0.0.1:" + testutil::ReadFile(d + "/port") + "/";
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "TLS server did not start";
    return "";
  }
  TempDir dir_;
};

TEST_F(TLSTest, ExtraAuthoritiesAreAddedToTheSystemStore) {
  // Two rounds for the two clients below; the first fails because the test CA is not in the system
  // store.
  std::string url = Start(2);
  Client without = MUST(Client::New());
  auto refused = without.Do(Context::Background(), get(url));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrTransport)) << refused.error().message();

  Client with = MUST(Client::New({.ca_file = dir_.path() + "/ca.pem"}));
  auto resp = with.Do(Context::Background(), get(url));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(MUST(ReadAll(*resp, 100)), "secure");
}

TEST_F(TLSTest, CAFileWithoutCertificatesIsRefused) {
  // A file with no PEM certificate block makes Client::New fail with the exact message below; a
  // file that does not exist fails as well.
  std::string empty = dir_.WriteFile("empty.pem", "no certificates here\n");
  auto c = Client::New({.ca_file = empty});
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrNoCertificates));
  EXPECT_EQ(c.error().message(), "client: ca_file contained no certificates");
  EXPECT_FALSE(Client::New({.ca_file = dir_.path() + "/missing.pem"}));
}

}  // namespace
}  // namespace kelbrin::http
