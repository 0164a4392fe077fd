// The server side of bench/http_bench: serves one file for download at
// GET /file and takes uploads at PUT /upload (read and dropped), on a free
// loopback port printed as the first line of output. Runs until the
// interrupt or termination signal.
#include <cstdio>
#include <vector>

#include "http/request.h"
#include "http/router.h"
#include "http/serve_content.h"
#include "http/server.h"
#include "platform/signals.h"

using namespace kelbrin;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: http_bench_server FILE\n");
    return 2;
  }
  std::string file = argv[1];
  http::Router router;
  router.Handle("GET /file",
                [&](http::ResponseWriter& w, http::Request& r) { http::ServeFile(w, r, file); });
  router.Handle("PUT /upload", [](http::ResponseWriter& w, http::Request& r) {
    std::vector<char> buf(1 << 20);
    int64_t total = 0;
    for (;;) {
      auto n = r.Body().Read(buf);
      if (!n) {
        http::PlainError(w, 400, n.error().message());
        return;
      }
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    w.Header().Set("X-Bytes", std::to_string(total));
    w.WriteHeader(204);
  });
  auto server = http::Server::Listen("127.0.0.1:0", router.AsHandler());
  if (!server) {
    std::fprintf(stderr, "http_bench_server: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->Address().c_str());
  std::fflush(stdout);
  platform::SignalContext signals(Context::Background());
  auto r = http::ServeUntilDone(signals.context(), **server, std::chrono::seconds(5));
  if (!r) {
    std::fprintf(stderr, "http_bench_server: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
