/*
 * Tests the reverse proxy against a real upstream TestServer, sending raw HTTP through RawConn or
 * Client and checking the bytes that come back. The echo upstream reports the method, target,
 * Host, X-Forwarded-For, a hop-by-hop field, a token and the body size, so one answer shows
 * everything the proxy changed. Other cases cover large bodies in both directions, per-request and
 * proxy-wide hooks, a header timeout, and an upstream that is gone.
 */
#include "http/reverse_proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "http/errors.h"
#include "http/testing.h"

namespace kelbrin::http {
namespace {

using testing::RawConn;
using testing::TestServer;

// An upstream that reports what it received.
void echoUpstream(ResponseWriter& w, Request& r) {
  // What the proxy makes of "/room/big" with the upstream path "/base"; 20 writes of 1 MiB with no
  // Content-Length.
  if (r.Path() == "/base/room/big") {
    std::string piece(1 << 20, 'd');
    for (int i = 0; i < 20; ++i) {
      if (!w.Write(piece)) return;
    }
    return;
  }
  // 64 MiB is above the 24 MiB upload, so a full body reads whole.
  auto body = ReadAll(r.Body(), 64 << 20);
  w.Header().Set("X-Up", "1");
  // Set so the tests can check that the proxy drops it.
  w.Header().Set("Keep-Alive", "timeout=5");
  w.Header().Add("Set-Cookie", "a=1");
  w.Header().Add("Set-Cookie", "b=2");
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(r.Path() == "/base/room/missing" ? 404 : 200);
  (void)w.Write(r.Method() + " " + r.Target() + "\nhost=" + r.Host() +
                "\nxff=" + r.Header().Get("X-Forwarded-For") + "\nhop=" +
                (r.Header().Has("X-Hop") ? "yes" : "no") + "\ntoken=" + r.Header().Get("X-Token") +
                "\nbody=" + (body ? std::to_string(body->size()) : body.error().message()));
}

TEST(ReverseProxyTest, ForwardsRequestsAndAnswers) {
  TestServer upstream(echoUpstream);
  auto proxy =
      MUST(ReverseProxy::New(upstream.URL("/base?k=v"),
                             {
                                 .modify_request = [](Headers& h) { h.Set("X-Token", "secret"); },
                             }));
  TestServer front([&](ResponseWriter& w, Request& r) {
    // Set before proxying; it must survive, because the proxy adds the upstream's headers to it.
    w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    proxy.ServeHTTP(w, r);
  });
  RawConn conn(front.Address());
  conn.Send(
      "POST /room/a%20b?x=1 HTTP/1.1\r\nHost: room.example\r\nConnection: X-Hop\r\n"
      "X-Hop: 1\r\nX-Forwarded-For: 10.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
  std::string a = conn.ReadAnswer();
  EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
  EXPECT_NE(a.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\nX-Up: 1\r\n"), std::string::npos);
  EXPECT_NE(a.find("\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"), std::string::npos);
  EXPECT_EQ(a.find("Keep-Alive"), std::string::npos);
  std::string body = a.substr(a.find("\r\n\r\n") + 4);
  // The path stays escaped after the join, the token comes from modify_request, and the 5 body
  // bytes arrive.
  EXPECT_EQ(body,
            "POST /base/room/a%20b?k=v&x=1\nhost=room.example\nxff=10.0.0.1, 127.0.0.1\n"
            "hop=no\ntoken=secret\nbody=5");

  // The upstream's refusals come back as they are.
  conn.Send("GET /room/missing HTTP/1.1\r\nHost: room.example\r\n\r\n");
  std::string missing = conn.ReadAnswer();
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing;
}

TEST(ReverseProxyTest, StreamsLargeBodiesBothWays) {
  TestServer upstream(echoUpstream);
  auto proxy = MUST(ReverseProxy::New(upstream.URL("/base")));
  TestServer front(proxy.AsHandler());
  Client c = MUST(Client::New());
  ClientRequest up;
  up.method = "PUT";
  up.url = front.URL("/room/upload");
  // 24 << 20 is 25165824 bytes, sent chunked because the length is -1.
  up.body = std::make_shared<OwnedStringReader>(std::string(24 << 20, 'u'));
  up.content_length = -1;  // chunked from the client
  auto resp = c.Do(Context::Background(), std::move(up));
  ASSERT_TRUE(resp) << resp.error().message();
  std::string text = MUST(ReadAll(*resp, 1 << 20));
  EXPECT_NE(text.find("body=25165824"), std::string::npos) << text;

  ClientRequest down;
  down.url = front.URL("/room/big");
  auto big = c.Do(Context::Background(), std::move(down));
  ASSERT_TRUE(big);
  // Transfer-Encoding is hop-by-hop and the upstream sent no length, so the front server frames
  // the relayed body as chunked itself.
  EXPECT_EQ(big->Header().Get("Transfer-Encoding"), "chunked");
  auto n = big->Copy([](std::string_view) { return Ok(); });
  ASSERT_TRUE(n) << n.error().message();
  // 20 << 20 is 20971520, the 20 pieces of 1 MiB the upstream wrote.
  EXPECT_EQ(*n, 20 << 20);
}

TEST(ReverseProxyTest, HooksChangeEachRequestAndAnswer) {
  TestServer upstream([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Secret", "s");
    w.Header().Set("X-Kept", "k");
    w.WriteHeader(200);
    (void)w.Write("role=" + r.Header().Get("X-Role") + " token=" + r.Header().Get("X-Token") +
                  " dropped=" + (r.Header().Has("X-Drop") ? "no" : "yes"));
  });
  auto proxy = MUST(ReverseProxy::New(
      upstream.URL("/"), {.modify_request = [](Headers& h) { h.Set("X-Token", "fixed"); },
                          .modify_response = [](Headers& h) { h.Del("X-Secret"); }}));
  TestServer front([&](ResponseWriter& w, Request& r) {
    // prepare is given per call, so it can use this request's path.
    proxy.ServeHTTP(w, r, [&](Headers& h) {
      h.Del("X-Drop");
      h.Set("X-Role", r.Path().substr(1));
      // modify_request runs after prepare and sets X-Token again, so the upstream sees "fixed".
      h.Set("X-Token", "from the caller, replaced");
    });
  });
  RawConn conn(front.Address());
  // A header named in Connection goes as hop-by-hop; what prepare sets stays.
  conn.Send("GET /admin HTTP/1.1\r\nHost: h\r\nConnection: X-Role\r\nX-Drop: 1\r\n\r\n");
  // X-Role, named in the client's Connection, is dropped from the copied headers, but prepare sets
  // it afterwards, so "role=admin" comes through.
  std::string a = conn.ReadAnswer();
  EXPECT_EQ(a.find("X-Secret"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\nX-Kept: k\r\n"), std::string::npos) << a;
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "role=admin token=fixed dropped=yes");
}

TEST(ReverseProxyTest, AnUpstreamSlowToAnswerHasFailed) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  TestServer upstream([&](ResponseWriter& w, Request& r) {
    std::unique_lock lock(mu);
    // Holds the answer for up to 30 s, far beyond the 200 ms header timeout.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    w.WriteHeader(200);
  });
  auto proxy = MUST(ReverseProxy::New(
      upstream.URL("/"),
      {.header_timeout = std::chrono::milliseconds(200),
       .on_error = [](ResponseWriter& w, const Request&, const Error& err) {
         PlainError(w, 502, Is(err, ErrHeaderTimeout) ? "too slow" : err.message());
       }}));
  TestServer front(proxy.AsHandler());
  RawConn conn(front.Address());
  conn.Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string a = conn.ReadAnswer(std::chrono::seconds(20));
  {
    // Lets the waiting upstream handler return, so its server can stop without waiting out the 30
    // s.
    std::scoped_lock lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(a.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << a;
  // "too slow" shows that the error given to on_error is ErrHeaderTimeout.
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "too slow\n");
}

TEST(ReverseProxyTest, UnreachableUpstreamIsABadGateway) {
  // Port 0 gets a free port; the server is then destroyed, so nothing should answer at that
  // address.
  auto gone = MUST(Server::Listen("127.0.0.1:0", [](ResponseWriter&, Request&) {}));
  std::string url = "http://" + gone->Address() + "/";
  gone.reset();
  auto proxy = MUST(ReverseProxy::New(url));
  auto custom =
      MUST(ReverseProxy::New(url, {.on_error = [](ResponseWriter& w, const Request&, const Error&) {
                               PlainError(w, 502, "Website-editoren svarer ikke.");
                             }}));
  TestServer front([&](ResponseWriter& w, Request& r) {
    (r.Path() == "/custom" ? custom : proxy).ServeHTTP(w, r);
  });
  RawConn conn(front.Address());
  conn.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string a = conn.ReadAnswer();
  EXPECT_EQ(a.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << a;
  EXPECT_NE(a.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(a.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  // The last 12 bytes are the default on_error text plus the line feed PlainError appends.
  EXPECT_EQ(a.substr(a.size() - 12), "bad gateway\n");
  conn.Send("GET /custom HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string b = conn.ReadAnswer();
  EXPECT_EQ(b.substr(b.find("\r\n\r\n") + 4), "Website-editoren svarer ikke.\n");

  // Text that does not parse as an absolute URL fails, and so does any scheme other than http and
  // https.
  EXPECT_FALSE(ReverseProxy::New("not a url"));
  EXPECT_FALSE(ReverseProxy::New("ftp://host/"));
}

}  // namespace
}  // namespace kelbrin::http
