/*
 * Tests the HTTP/1.1 server end to end. Each test starts a TestServer with a handler lambda and
 * options, then drives it through the library Client or through RawConn and RawExchange, which
 * carry exact bytes so malformed, pipelined or half-sent requests can be made. Handlers run on the
 * server's connection threads, so they report what they saw through atomics, latches and promises
 * that the test thread waits on. PatternReader and readPattern form a pair: one produces a body
 * whose byte i is i % 251 and the other checks it back piece by piece. Timing tests compare
 * steady_clock durations against the option bounds, leaving some slack.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "http/client.h"
#include "http/errors.h"
#include "http/request.h"
#include "http/testing.h"

namespace kelbrin::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::RawExchange;
using testing::TestServer;

// Each test that needs a client creates its own; MUST unwraps the Result of Client::New.
Client newClient() { return MUST(Client::New()); }

// Only the url is set; every other field keeps its default value.
ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

// rfind starting at position 0 can only match at index 0, so this is a prefix test:
// startsWith("HTTP/1.1 200 OK", "HTTP/1.1 ") is true, and startsWith("xHTTP", "HTTP") is false.
bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// A body of n bytes where byte i is i % 251, produced as it is read.
class PatternReader : public Reader {
 public:
  // left_ counts the bytes still to produce and pos_ is the absolute offset of the next one, so
  // the pattern carries on across calls whatever the buffer sizes are.
  explicit PatternReader(int64_t n) : left_(n) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Fills no more than buf.size() bytes and no more than remain; once left_ reaches 0 it returns
    // 0, the end of the body. For example, n=10000 read through 4096-byte buffers yields 4096,
    // 4096, 1808, then 0.
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    // The absolute offset keeps byte 251 at 0 and byte 300 at 49 wherever a read starts. Since 251
    // does not divide 4096, a block that is dropped or repeated at a buffer boundary changes the
    // expected bytes and is caught.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((pos_ + i) % 251);
    pos_ += n;
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  int64_t pos_ = 0;
};

// Reads the whole body in small pieces, checking the pattern.
Result<int64_t> readPattern(Reader& r) {
  // total is both the number of bytes checked so far and the offset the next byte must match,
  // mirroring PatternReader's pos_.
  char buf[4096];
  int64_t total = 0;
  for (;;) {
    // A read error, such as the body limit or broken framing, leaves readPattern unchanged through
    // ASSIGN_OR_RETURN.
    ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    // A zero-byte read marks the end; the length returned is compared by callers with the size
    // that was sent.
    if (n == 0) return total;
    for (size_t i = 0; i < n; ++i) {
      // Stops at the first mismatch and names its absolute offset in the body.
      if (buf[i] != static_cast<char>((total + static_cast<int64_t>(i)) % 251)) {
        return Errorf("wrong byte at {}", total + static_cast<int64_t>(i));
      }
    }
    total += static_cast<int64_t>(n);
  }
}

// The path comes back percent-decoded ("/a%20b/c" becomes "/a b/c") while RawQuery stays raw.
// QueryValue gives the first of the repeated a values, Host is the address the client dialled, and
// TLS is false.
TEST(ServerTest, RequestFactsReachTheHandler) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(r.Method() + "|" + r.Path() + "|" + r.RawQuery() + "|" + r.QueryValue("a") + "|" +
                  r.Host() + "|" + r.RemoteIP() + "|" + (r.TLS() ? "tls" : "plain") + "|" +
                  r.Cookie("kb").value_or("-") + "|" + r.Header().Get("X-Custom"));
  });
  Client c = newClient();
  ClientRequest req = get(srv.URL("/a%20b/c?a=1&a=2&b=3"));
  req.header.Set("Cookie", "other=1; kb=v2");
  req.header.Set("X-Custom", "yes");
  auto resp = c.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status(), 200);
  // The facts are joined with "|"; the cookie kb is picked by name out of "other=1; kb=v2".
  EXPECT_EQ(MUST(ReadAll(*resp, 1 << 20)),
            "GET|/a b/c|a=1&a=2&b=3|1|" + srv.Address() + "|127.0.0.1|plain|v2|yes");
  EXPECT_TRUE(resp->Header().Has("Date"));
  // A handler that writes once and returns gets a Content-Length equal to the bytes written, with
  // no chunked framing.
  EXPECT_EQ(resp->Header().Get("Content-Length"),
            std::to_string(
                std::string("GET|/a b/c|a=1&a=2&b=3|1|" + srv.Address() + "|127.0.0.1|plain|v2|yes")
                    .size()));
}

// The latch holds the handler until the test has read "first". Unless Flush sends those bytes
// before the handler returns, the client's read and the handler's wait block each other.
TEST(ServerTest, StreamsTheAnswerWhileTheHandlerRuns) {
  std::latch first_chunk_read(1);
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/zip");
    w.WriteHeader(201);
    (void)w.Write("first");
    ASSERT_TRUE(w.Flush());
    // The client must see the first piece before the handler goes on.
    first_chunk_read.wait();
    std::string big(200000, 'x');
    (void)w.Write(big);
    (void)w.Write("last");
  });
  Client c = newClient();
  auto resp = c.Do(Context::Background(), get(srv.URL("/zip")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status(), 201);
  // The length of a flushed answer is not known when its head goes out, so it is sent chunked and
  // Content-Length must be absent.
  EXPECT_EQ(resp->Header().Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(resp->Header().Has("Content-Length"));
  char buf[5];
  ASSERT_EQ(MUST(resp->Read(buf)), 5u);
  EXPECT_EQ(std::string(buf, 5), "first");
  first_chunk_read.count_down();
  std::string rest = MUST(ReadAll(*resp, 1 << 20));
  // The 200000 'x' bytes plus the 4 of "last", after the 5 bytes already read.
  EXPECT_EQ(rest.size(), 200004u);
  EXPECT_EQ(rest.substr(rest.size() - 4), "last");
}

// Uploads the same 48 MiB pattern twice: first with a declared Content-Length, then chunked
// (content_length -1). got is -1 before any request and -2 when readPattern failed, so the
// assertion shows which of the two happened.
TEST(ServerTest, ReadsLargeBodiesIncrementally) {
  std::atomic<int64_t> got{-1};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto n = readPattern(r.Body());
    got = n ? *n : -2;
    w.WriteHeader(n ? 204 : 400);
  });
  Client c = newClient();
  // 48 << 20 is 50331648 bytes, far above the default 256 KiB read buffer, so the body crosses
  // many buffer refills.
  const int64_t size = 48 << 20;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    ClientRequest req;
    req.method = "PUT";
    req.url = srv.URL("/upload");
    req.body = std::make_shared<PatternReader>(size);
    req.content_length = chunked ? -1 : size;
    auto resp = c.Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Status(), 204);
    // got is stored before the handler writes its 204, so it is set by the time the response
    // arrives.
    EXPECT_EQ(got.load(), size);
  }
}

// With max_body_bytes 1000, a body of 1000 passes in both framings and 1001 fails. /small lowers
// its own limit to 10 through LimitBody: 11 bytes fail in either framing and exactly 10 pass.
TEST(ServerTest, BodyLimitsHoldForDeclaredAndChunkedBodies) {
  std::atomic<int> handled{0};
  ServerOptions opts;
  opts.max_body_bytes = 1000;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        if (r.Path() == "/small") r.LimitBody(10);
        auto body = ReadAll(r.Body(), 1 << 20);
        if (!body) {
          // The limit error is told apart from other read errors, so the test can expect 413 for
          // it and 400 for anything else.
          PlainError(w, Is(body.error(), ErrBodyTooLarge) ? 413 : 400, body.error().message());
          return;
        }
        (void)w.Write(std::to_string(body->size()));
      },
      opts);
  Client c = newClient();
  // put returns the status and the answer's body. It reads the Result even on refusals, so the
  // Client must receive a whole answer for 413 as well.
  auto put = [&](const std::string& path, int64_t n, bool chunked) {
    ClientRequest req;
    req.method = "POST";
    req.url = srv.URL(path);
    req.body = std::make_shared<PatternReader>(n);
    req.content_length = chunked ? -1 : n;
    auto resp = c.Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp) << resp.error().message();
    return std::make_pair(resp->Status(), MUST(ReadAll(*resp, 1 << 20)));
  };
  EXPECT_EQ(put("/", 1000, false), std::make_pair(200, std::string("1000")));
  EXPECT_EQ(put("/", 1000, true), std::make_pair(200, std::string("1000")));
  // Declared too large: refused before the handler runs.
  int before = handled.load();
  // 1001 is one byte over the limit. handled must not change, because the server answers 413
  // before it calls the handler.
  EXPECT_EQ(put("/", 1001, false).first, 413);
  EXPECT_EQ(handled.load(), before);
  // The answer reaches a client that keeps sending its large body.
  RawConn raw(srv.Address());
  // The raw client declares 100000000 bytes and then pushes 1 MiB of them. The 413 must still
  // arrive while the client keeps sending.
  ASSERT_TRUE(raw.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
  raw.Send(std::string(1 << 20, 'x'));
  EXPECT_EQ(raw.ReadAnswer().rfind("HTTP/1.1 413 ", 0), 0u);
  // Chunked too large: the handler's read fails.
  EXPECT_EQ(put("/", 5000, true),
            std::make_pair(413, std::string("http: request body too large\n")));
  // A chunked body cannot be refused up front; the 5000-byte case above fails inside ReadAll, and
  // PlainError's 413 carries the error message plus a newline.
  EXPECT_EQ(put("/small", 11, false).first, 413);
  EXPECT_EQ(put("/small", 11, true).first, 413);
  EXPECT_EQ(put("/small", 10, true), std::make_pair(200, std::string("10")));
}

// A raw connection keeps the framing exact. Two requests sent in one write must get two answers in
// order, and the POST body must be consumed so the next request parses. A third request with
// Connection: close gets that header back and ends the connection.
TEST(ServerTest, KeepsConnectionsAliveAndClosesWhenAsked) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::string body = ReadAll(r.Body(), 1 << 20).value_or("?");
    (void)w.Write(r.Path() + ":" + body);
  });
  RawConn conn(srv.Address());
  // Two requests in one write (pipelined), then a third one later.
  ASSERT_TRUE(
      conn.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  std::string a1 = conn.ReadAnswer();
  EXPECT_TRUE(startsWith(a1, "HTTP/1.1 200 OK\r\n")) << a1;
  // The body follows the blank line, so finding "\r\n\r\n/one:" checks the framing and that the
  // GET body read as empty.
  EXPECT_NE(a1.find("\r\n\r\n/one:"), std::string::npos) << a1;
  std::string a2 = conn.ReadAnswer();
  EXPECT_NE(a2.find("\r\n\r\n/two:abc"), std::string::npos) << a2;
  ASSERT_TRUE(conn.Send("GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string a3 = conn.ReadAnswer();
  EXPECT_NE(a3.find("Connection: close\r\n"), std::string::npos) << a3;
  EXPECT_TRUE(conn.Closed());

  // HTTP/1.0 without keep-alive: one answer, then the close.
  RawConn old(srv.Address());
  // HTTP/1.0 with neither Host nor keep-alive: it is still served, and the connection ends after
  // one answer.
  ASSERT_TRUE(old.Send("GET /old HTTP/1.0\r\n\r\n"));
  EXPECT_NE(old.ReadAnswer().find("/old:"), std::string::npos);
  EXPECT_TRUE(old.Closed());
}

// Each malformed request must get a full status line. max_header_bytes is lowered to 4096 so that
// the 8000-byte header hits 431. Afterwards, broken bodies must end their connection and a plain
// request must still be served.
TEST(ServerTest, BadRequestsGetCleanAnswersAndTheServerGoesOn) {
  ServerOptions opts;
  opts.max_header_bytes = 4096;
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.Path() == "/read") {
          auto body = ReadAll(r.Body(), 1 << 20);
          if (!body) {
            PlainError(w, 400, body.error().message());
            return;
          }
        }
        (void)w.Write("fine");
      },
      opts);
  struct Case {
    const char* name;
    std::string request;
    const char* status;  // "" when the connection just closes
  } cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", "400"},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", "400"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "431"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "400"},
      {"version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = RawExchange(srv.Address(), c.request, 2s);
    // c.status holds only the code, so any reason phrase after it matches.
    EXPECT_TRUE(startsWith(answer, std::string("HTTP/1.1 ") + c.status)) << answer;
  }
  // A broken chunked body ends the connection; the handler saw a read error.
  std::string broken = RawExchange(
      srv.Address(),
      "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 2s,
      true);
  // "zz" is not a hex chunk size, so the handler's ReadAll fails. Its 400 carries Connection:
  // close because the end of the body cannot be found.
  EXPECT_TRUE(startsWith(broken, "HTTP/1.1 400 ")) << broken;
  EXPECT_NE(broken.find("Connection: close\r\n"), std::string::npos) << broken;
  // So does a body cut short.
  std::string cut = RawExchange(
      srv.Address(), "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 2s, true);
  // The request declares 10 bytes but carries 3, so the handler's read must not succeed and no 200
  // OK may appear.
  EXPECT_EQ(cut.find("200 OK"), std::string::npos) << cut;
  // The server still serves.
  EXPECT_NE(RawExchange(srv.Address(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .find("fine"),
            std::string::npos);
}

// With read_header_timeout at 300ms, the slow client sends header lines between Closed(100ms)
// checks, for up to 30 rounds. Bytes keep arriving but the head never ends, so the connection must
// close, and no earlier than 250ms.
TEST(ServerTest, HeaderReadDeadlineCutsSlowClients) {
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  // A client that trickles its headers is cut off at the deadline.
  RawConn slow(srv.Address());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    slow.Send("X-Slow: 1\r\n");
    closed = slow.Closed(100ms);
  }
  EXPECT_TRUE(closed);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  // A connection that never sends anything is closed as well.
  RawConn silent(srv.Address());
  // The first request's deadline counts from the connection's start, so a client that sends
  // nothing is cut off as well.
  EXPECT_TRUE(silent.Closed(3s));
  // A prompt client is served.
  EXPECT_NE(RawExchange(srv.Address(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .find("ok"),
            std::string::npos);
}

// With idle_timeout at 200ms, the kept-alive connection must close after its answer, but not
// before about 150ms.
TEST(ServerTest, IdleTimeoutEndsKeptAliveConnections) {
  ServerOptions opts;
  opts.idle_timeout = 200ms;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  RawConn conn(srv.Address());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(conn.ReadAnswer().find("ok"), std::string::npos);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn.Closed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// HEAD and GET are pipelined. The HEAD answer states Content-Length 12 for "twelve bytes" yet ends
// at its blank line. Any body bytes after it would run into the GET answer read next.
TEST(ServerTest, HeadAnswersCarryLengthWithoutBody) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("twelve bytes");
  });
  RawConn conn(srv.Address());
  ASSERT_TRUE(conn.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = conn.ReadAnswer(5s, false);
  EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  std::string body = conn.ReadAnswer();
  EXPECT_EQ(body.substr(body.size() - 12), "twelve bytes");
}

// The query decodes to a CR and LF inside the value. The echoed header shows each replaced by a
// space ("a  Set-Cookie: evil=1"), so no extra header line appears.
TEST(ServerTest, HeaderValuesCannotSplitTheAnswer) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Echo", r.QueryValue("v"));
    (void)w.Write("ok");
  });
  Client c = newClient();
  auto resp = c.Do(Context::Background(), get(srv.URL("/?v=a%0D%0ASet-Cookie:%20evil=1")));
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->Header().Has("Set-Cookie"));
  EXPECT_EQ(resp->Header().Get("X-Echo"), "a  Set-Cookie: evil=1");
}

// The test waits for the 100 Continue interim answer before it sends any body bytes; the final
// answer then echoes the 5 bytes.
TEST(ServerTest, AnswersExpectContinueWhenTheBodyIsRead) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    (void)w.Write("got " + ReadAll(r.Body(), 100).value_or("?"));
  });
  RawConn conn(srv.Address());
  ASSERT_TRUE(
      conn.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_TRUE(startsWith(conn.ReadAnswer(), "HTTP/1.1 100 Continue\r\n"));
  ASSERT_TRUE(conn.Send("hello"));
  std::string answer = conn.ReadAnswer();
  EXPECT_NE(answer.find("got hello"), std::string::npos) << answer;
}

// A handler that throws gets no answer: the connection closes with nothing written, and the next
// connection is served as usual.
TEST(ServerTest, HandlerExceptionClosesOnlyItsConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/throw") throw std::runtime_error("boom");
    (void)w.Write("ok");
  });
  std::string thrown = RawExchange(srv.Address(), "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
  EXPECT_EQ(thrown, "");
  EXPECT_NE(RawExchange(srv.Address(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .find("ok"),
            std::string::npos);
}

// A handler waiting on something else sees a client that gave up.
TEST(ServerTest, HandlersSeeAClientThatWentAway) {
  // Carries what the /wait handler observed back to the test thread.
  std::promise<bool> seen;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // The first request's client is still connected here, so that request answers "open".
    bool closed = r.PeerClosed();
    if (r.Path() == "/wait") {
      // Polls every 10ms up to 500 times, about 5 s, while the test waits up to 10 s.
      for (int i = 0; i < 500 && !closed; ++i) {
        std::this_thread::sleep_for(10ms);
        closed = r.PeerClosed();
      }
      seen.set_value(closed);
    }
    (void)w.Write(closed ? "closed" : "open");
  });
  std::string open = RawExchange(srv.Address(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
  EXPECT_NE(open.find("open"), std::string::npos);
  {
    // The scope closes this RawConn right after the request is sent, so the peer goes away while
    // the handler is still running.
    RawConn c(srv.Address());
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  auto closed = seen.get_future();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

// Shutdown runs on another thread while /slow sleeps 300ms. The idle kept-alive connection must
// close. The active one still gets its answer, marked Connection: close, and then closes. Shutdown
// succeeds within its 5 s context, and Serve ends with ErrServerClosed.
TEST(ServerTest, GracefulShutdownLetsActiveRequestsFinish) {
  std::latch in_handler(1);
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      in_handler.count_down();
      std::this_thread::sleep_for(300ms);
    }
    (void)w.Write("done " + r.Path());
  });
  // An idle kept-alive connection.
  RawConn idle(srv.Address());
  ASSERT_TRUE(idle.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(idle.ReadAnswer().find("done /first"), std::string::npos);
  // An active request.
  RawConn active(srv.Address());
  ASSERT_TRUE(active.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waiting here makes sure the request is in progress when Shutdown begins.
  in_handler.wait();

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto shut = std::async(std::launch::async, [&] { return srv.server().Shutdown(ctx); });
  EXPECT_TRUE(idle.Closed(2s));
  std::string answer = active.ReadAnswer();
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("done /slow"), std::string::npos);
  EXPECT_TRUE(active.Closed());
  EXPECT_TRUE(shut.get());
  auto served = srv.Join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(Is(served.error(), ErrServerClosed));
  cancel();
}

// Stopping is not done while the server serves normally. The wait's predicate is never true, so
// only the stop ends it. Ctx is not yet done at that point, so the graceful path answers
// "stopping".
TEST(ServerTest, RequestWaitingForNewsAnswersWhenTheStopBegins) {
  std::latch in_handler(1);
  TestServer srv([&](ResponseWriter& w, Request& r) {
    EXPECT_FALSE(r.Stopping().Done());
    in_handler.count_down();
    // A local mutex and condition variable that Stopping().Wait uses to block and be woken when
    // the stop begins.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing but the stop ends this wait.
    (void)r.Stopping().Wait(cv, lock, [] { return false; });
    (void)w.Write(r.Ctx().Done() ? "forced" : "stopping");
  });
  RawConn conn(srv.Address());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  in_handler.wait();
  // The stop is graceful: the request answers well within its limit.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto shut = std::async(std::launch::async, [&] { return srv.server().Shutdown(ctx); });
  EXPECT_NE(conn.ReadAnswer().find("stopping"), std::string::npos);
  EXPECT_TRUE(shut.get());
  cancel();
}

// With a 200ms context, and a handler that loops until Ctx is done, Shutdown runs out of time: it
// returns ErrDeadlineExceeded and the connection is closed.
TEST(ServerTest, ShutdownPastItsLimitClosesWhatIsLeft) {
  std::latch in_handler(1);
  std::atomic<bool> ctx_ended{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    in_handler.count_down();
    // Blocks until the server gives up on it.
    while (!r.Ctx().Done()) std::this_thread::sleep_for(10ms);
    ctx_ended = true;
    (void)w.Write("late");
  });
  RawConn conn(srv.Address());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  in_handler.wait();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  // Runs on the test thread, so it returns only after the 200ms context has ended.
  auto result = srv.server().Shutdown(ctx);
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(conn.Closed());
  cancel();
  // The server waits for the handler thread on destruction.
}

// With max_connections 1, an idle kept-alive connection gives way to a newcomer at once, while one
// with a request in progress does not. The third connection therefore waits until /block returns.
TEST(ServerTest, ConnectionCapMakesRoomByClosingIdleConnections) {
  ServerOptions opts;
  opts.max_connections = 1;
  std::latch release(1);
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/block") release.wait();
        (void)w.Write("hi " + r.Path());
      },
      opts);
  RawConn first(srv.Address());
  ASSERT_TRUE(first.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(first.ReadAnswer().find("hi /a"), std::string::npos);
  // first is idle now: a second connection gets its place.
  RawConn second(srv.Address());
  ASSERT_TRUE(second.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(first.Closed());
  // With second busy, a third one waits until second is done.
  RawConn third(srv.Address());
  ASSERT_TRUE(third.Send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Nothing arrives within 300ms: third waits in the backlog while second holds the only place.
  EXPECT_EQ(third.ReadAnswer(300ms), "");
  release.count_down();
  EXPECT_NE(second.ReadAnswer().find("hi /block"), std::string::npos);
  EXPECT_NE(third.ReadAnswer().find("hi /c"), std::string::npos);
}

// Two floods that never finish a chunk: a chunk-size line that never ends after "5;", and a
// trailer section that never reaches its empty line after the 0 chunk. Discard must fail with
// ErrMalformed, and the sends must fail before 16 MiB.
TEST(ServerTest, EndlessChunkFramingClosesTheConnection) {
  // Promises outlive the server, whose end waits for the handlers.
  std::promise<std::string> results[2];
  TestServer srv([&](ResponseWriter&, Request& r) {
    auto read = Discard(r.Body());
    // The path "/0" or "/1" picks the promise matching the case index.
    results[std::stoi(r.Path().substr(1))].set_value(
        read ? "read to the end" : (Is(read.error(), ErrMalformed) ? "malformed" : "other"));
  });
  // About 64 KiB of valid trailer lines, sent over and over so the trailer never ends.
  std::string trailer_lines;
  while (trailer_lines.size() < (64 << 10)) trailer_lines += "X-T: 1\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string fill;  // sent over and over
  } cases[] = {
      {"chunk-size line", "5;", std::string(64 << 10, 'a')},
      {"trailer section", "5\r\nhello\r\n0\r\n", trailer_lines},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    RawConn conn(srv.Address());
    ASSERT_TRUE(conn.Send("POST /" + std::to_string(i) +
                          " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          cases[i].start));
    // The server gives up long before the flood ends: what it took is the
    // bound plus one read, and the rest sat in the kernel's buffers.
    int64_t sent = 0;
    while (sent < (64 << 20) && conn.Send(cases[i].fill)) {
      sent += static_cast<int64_t>(cases[i].fill.size());
    }
    EXPECT_LT(sent, 16 << 20);
    auto result = results[i].get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "malformed");
  }
}

// Three places, all held by connections without a whole head: one silent, one with only a request
// line, one with the request line and Host but no blank line. Each newcomer is served in turn,
// with the one waiting longest giving way.
TEST(ServerTest, HalfSentRequestsGiveWayAtTheCap) {
  ServerOptions opts;
  opts.max_connections = 3;
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write("hi " + r.Path()); }, opts);
  // Every place is taken by a connection that has not sent a whole
  // request head: one sent nothing, two stopped halfway.
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (std::string sent : {"", "GET /a HTTP/1.1\r\n", "GET /b HTTP/1.1\r\nHost: x\r\n"}) {
    waiting.push_back(std::make_unique<RawConn>(srv.Address()));
    if (!sent.empty()) {
      ASSERT_TRUE(waiting.back()->Send(sent));
    }
  }
  // Each new client is served: once the grace for sending a head has
  // passed, the connection that waited longest for its head gives way, one
  // per newcomer.
  RawConn first(srv.Address());
  ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(first.ReadAnswer(3s).find("hi /first"), std::string::npos);
  // waiting[0] connected first, so it has waited longest for its head and goes first.
  EXPECT_TRUE(waiting[0]->Closed(2s));
  RawConn second(srv.Address());
  ASSERT_TRUE(second.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(second.ReadAnswer(3s).find("hi /second"), std::string::npos);
  EXPECT_TRUE(waiting[1]->Closed(2s));
  // Only two newcomers came, so the third waiting connection still holds its place.
  EXPECT_FALSE(waiting[2]->Closed(200ms));
}

// With stall_timeout at 300ms, a client that never reads makes the endless Write fail. One that
// sends 2 of 100 body bytes makes ReadAll fail and loses its connection. A client reading 32 MiB
// at a slowed pace still gets all of it.
TEST(ServerTest, StalledTransfersEndAfterTheStallBound) {
  ServerOptions opts;
  opts.stall_timeout = 300ms;
  std::promise<std::string> written, read;
  const std::string big(32 << 20, 'x');
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/upload") {
          auto body = ReadAll(r.Body(), 1 << 20);
          read.set_value(body ? "read" : "failed");
        } else if (r.Path() == "/big") {
          (void)w.Write(big);
        } else {
          Result<void> wrote = Ok();
          // Up to 1024 writes of 1 MiB each; the loop stops at the first failed write, which the
          // stalled client must cause long before 1 GiB.
          for (int i = 0; i < 1024 && wrote; ++i) wrote = w.Write(big.substr(0, 1 << 20));
          written.set_value(wrote ? "wrote 1 GiB" : "failed");
        }
      },
      opts);
  // A client that stops reading the answer, and one that stops sending its
  // body, lose their connection.
  RawConn not_reading(srv.Address());
  ASSERT_TRUE(not_reading.Send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto write_result = written.get_future();
  ASSERT_EQ(write_result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(write_result.get(), "failed");
  RawConn not_sending(srv.Address());
  ASSERT_TRUE(not_sending.Send("PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
  auto read_result = read.get_future();
  ASSERT_EQ(read_result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read_result.get(), "failed");
  EXPECT_TRUE(not_sending.Closed(1s));
  // A client that reads steadily but slowly gets the whole answer, though
  // sending it takes longer than the bound.
  Client c = newClient();
  auto resp = c.Do(Context::Background(), get(srv.URL("/big")));
  ASSERT_TRUE(resp);
  std::vector<char> buf(256 << 10);
  int64_t total = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto n = resp->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    // About 25 MiB/s: a pause after every MiB.
    if ((total + static_cast<int64_t>(*n)) >> 20 != total >> 20) std::this_thread::sleep_for(40ms);
    total += static_cast<int64_t>(*n);
  }
  EXPECT_EQ(total, static_cast<int64_t>(big.size()));
  // 2 * 300ms = 600ms: the transfer lasted longer than two stall bounds, so the bound limits each
  // pause, not the whole transfer.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * opts.stall_timeout);
}

// ServeUntilDone runs on its own thread. After one request succeeds, cancel ends ctx, and the
// server must shut down within the 5000ms grace and report success.
TEST(ServerTest, ServeUntilDoneStopsWhenTheContextEnds) {
  auto server =
      MUST(Server::Listen("127.0.0.1:0", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); }));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto done =
      std::async(std::launch::async, [&, c = ctx] { return ServeUntilDone(c, *server, 5000ms); });
  Client client = newClient();
  auto resp = client.Do(Context::Background(), get("http://" + server->Address() + "/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status(), 200);
  cancel();
  EXPECT_TRUE(done.get());
}

// Binding an address the first server already holds must fail with a message mentioning bind. An
// address without a port and an unknown host are refused too. IPv6 loopback is checked only where
// it can be bound.
TEST(ServerTest, ListenReportsAddressInUse) {
  auto first = MUST(Server::Listen("127.0.0.1:0", [](ResponseWriter&, Request&) {}));
  auto second = Server::Listen(first->Address(), [](ResponseWriter&, Request&) {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("bind"), std::string::npos) << second.error().message();
  EXPECT_FALSE(Server::Listen("127.0.0.1", [](ResponseWriter&, Request&) {}));
  EXPECT_FALSE(Server::Listen("nohost:80", [](ResponseWriter&, Request&) {}));
  auto v6 = Server::Listen("[::1]:0", [](ResponseWriter&, Request&) {});
  if (v6) {
    // Address writes an IPv6 host in brackets, followed by the port.
    EXPECT_TRUE(startsWith((*v6)->Address(), "[::1]:"));
  }
}

}  // namespace
}  // namespace kelbrin::http
