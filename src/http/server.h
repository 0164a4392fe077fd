// Server: an HTTP/1.1 server with one thread per connection. Handlers run
// synchronously on the connection's thread; request bodies are read and
// answers written as the handler goes, so memory per request stays bounded.
// The server speaks plain HTTP: TLS ends at the reverse proxy in front of
// it, so Request::TLS() is false for its requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/response.h"

namespace kelbrin::http {

struct ServerOptions {
  // Time allowed for reading a request's headers, counted from the
  // connection's start for its first request and from the first byte for
  // later ones. Zero: no limit. A client that runs out of it is
  // disconnected.
  std::chrono::milliseconds read_header_timeout{0};
  // Time a kept-alive connection may wait for its next request. Zero: no
  // limit (idle connections still make room when the cap is reached).
  std::chrono::milliseconds idle_timeout{0};
  // Time a request body read or an answer write may go without moving a
  // byte. Zero: no limit. A client that stops sending its body or reading
  // the answer is disconnected; a slow one that keeps going is not.
  std::chrono::milliseconds stall_timeout{0};
  // Connections served at once. At the cap a connection that has not sent
  // a whole request head gives way to the newcomer: one kept alive after an
  // answer at once, one whose head is arriving once it has had a second
  // for it; the one that could the longest first. While none can, new
  // connections wait in the backlog.
  int max_connections = 256;
  // Request line and headers together; larger ones get 431.
  uint32_t max_header_bytes = 1 << 20;
  // Request body limit for every request (declared or chunked); larger
  // declared bodies get 413 before the handler runs, longer chunked ones
  // fail the handler's read with ErrBodyTooLarge. -1: no limit.
  int64_t max_body_bytes = -1;
  // Size of each connection's read buffer.
  size_t read_buffer_bytes = 256 << 10;
};

class Server {
 public:
  // Binds address ("127.0.0.1:8080", "[::1]:0"; port 0 picks a free port)
  // and starts listening; requests are served once Serve runs.
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, Handler handler,
                                                ServerOptions options = {});
  // Stops serving at once (as Close) and waits for every connection
  // thread to end. REQUIRES: Serve is not running (it has returned or was
  // never called).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, e.g. "127.0.0.1:41234".
  std::string Address() const;

  // Accepts and serves connections until Shutdown or Close; then returns
  // ErrServerClosed. Any other result is an accept failure. Call once.
  Result<void> Serve();

  // Graceful stop: stops accepting, closes idle connections, and waits for
  // requests in progress to finish (their connections close afterwards).
  // If ctx ends first, closes what is left and returns ctx's error.
  Result<void> Shutdown(const Context& ctx);

  // Stops accepting and closes every connection now.
  void Close();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves until ctx ends, then shuts down gracefully within grace: the
// shutdown's error if it did not finish in time, nil otherwise. An error of
// Serve (not ErrServerClosed) is returned as it comes.
Result<void> ServeUntilDone(const Context& ctx, Server& server, std::chrono::milliseconds grace);

}  // namespace kelbrin::http
