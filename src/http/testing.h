// Helpers for tests of HTTP code: a real server on a free loopback port,
// raw exchanges over a socket, and outside commands such as curl.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/client.h"
#include "http/server.h"

namespace kelbrin::http::testing {

// A server on 127.0.0.1 port 0, serving from construction to destruction.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();
  std::string Address() const { return server_->Address(); }
  std::string URL(std::string_view path) const { return "http://" + Address() + std::string(path); }
  Server& server() { return *server_; }
  // Waits for Serve to return (after Shutdown or Close) and gives its result.
  Result<void> Join();

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Result<void> served_ = Ok();
};

// Connects to address, sends data, and reads until the peer closes or
// timeout passes (then what arrived so far). With half_close the sending
// side is shut down after sending.
std::string RawExchange(const std::string& address, const std::string& data,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5),
                        bool half_close = false);

// A connection for tests that send in steps and read answers one by one.
class RawConn {
 public:
  explicit RawConn(const std::string& address);
  ~RawConn();
  bool Send(const std::string& data);
  // Ends the sending direction (the peer reads end of stream).
  void CloseWrite();
  // Reads one answer's status line, headers and (Content-Length) body;
  // "" on close or after timeout. Answers to HEAD have no body to read.
  std::string ReadAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         bool expect_body = true);
  // True when the peer closed the connection within timeout.
  bool Closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole answer.
struct Fetched {
  int status = 0;  // 0 when the exchange failed
  Headers header;
  std::string body;
  bool has(std::string_view text) const { return body.find(text) != std::string::npos; }
};
// Sends req with a shared client (redirects are answers) and reads the
// whole answer; a failed exchange is a test failure and status 0.
Fetched Fetch(ClientRequest req);

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output
};
// Runs a shell command line and collects its standard output.
CommandResult RunCommand(const std::string& command);

}  // namespace kelbrin::http::testing
