/*
 * Implements test helpers that talk to HTTP code over real loopback sockets. TestServer starts a
 * Server on an OS-chosen port and runs Serve on its own thread until Close. RawConn wraps a
 * blocking socket and a private io_context, buffering received bytes in pending so that answers
 * can be cut out one at a time. RawExchange drives a RawConn through a whole exchange, while
 * RunCommand and Fetch cover outside commands and the library's own client.
 */
#include "http/testing.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "http/io.h"
#include "testutil/temp_dir.h"

namespace kelbrin::http::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

TestServer::TestServer(Handler handler, ServerOptions options) {
  // Port 0 lets the OS pick a free port; Address then reports the one actually bound.
  auto s = Server::Listen("127.0.0.1:0", std::move(handler), options);
  // A constructor cannot return the error, so the failure is recorded for gtest and the process
  // stops rather than continuing with an empty server_.
  if (!s) {
    ADD_FAILURE() << s.error().message();
    std::abort();
  }
  server_ = std::move(*s);
  // served_ is written on this thread and read in Join only after join, which orders the two
  // accesses.
  thread_ = std::thread([this] { served_ = server_->Serve(); });
}

TestServer::~TestServer() {
  // Close comes first so that Serve returns; otherwise the join below would keep waiting on the
  // serving thread.
  server_->Close();
  if (thread_.joinable()) thread_.join();
}

Result<void> TestServer::Join() {
  // After an earlier Join the thread is no longer joinable, so a second call just returns the
  // stored result.
  if (thread_.joinable()) thread_.join();
  return served_;
}

namespace {

tcp::endpoint endpointOf(const std::string& address) {
  // The last colon splits host from port; std::stoi throws on a port that is not a number.
  size_t colon = address.rfind(':');
  return tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                       static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
}

}  // namespace

struct RawConn::Impl {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  std::string pending;

  enum class ReadResult { kData, kClosed, kTimeout };
  // Runs one read with a time limit.
  ReadResult readSome(std::chrono::milliseconds timeout) {
    // buf lives on this stack frame while the pending read and its handler reference it, so the
    // function must not return before the handler has run.
    char buf[65536];
    bool done = false;
    error_code result;
    size_t got = 0;
    sock.async_read_some(asio::buffer(buf), [&](const error_code& ec, size_t n) {
      done = true;
      result = ec;
      got = n;
    });
    // run_for and run leave the io_context stopped, so it is restarted before each run.
    ioc.restart();
    ioc.run_for(timeout);
    if (!done) {
      // Cancelling and then running to completion lets the aborted handler finish before buf goes
      // away; if the read completed in the meantime, its data is still kept.
      sock.cancel();
      ioc.restart();
      ioc.run();
      if (!done || result == asio::error::operation_aborted) return ReadResult::kTimeout;
    }
    // Bytes are kept even when an error arrived with them; pending holds everything read and not
    // yet taken by ReadAnswer.
    pending.append(buf, got);
    // Any error other than cancellation, such as end of stream, is reported as closed.
    return result ? ReadResult::kClosed : ReadResult::kData;
  }
};

RawConn::RawConn(const std::string& address) : impl_(std::make_unique<Impl>()) {
  impl_->sock.connect(endpointOf(address));
}

RawConn::~RawConn() = default;

void RawConn::CloseWrite() {
  error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_send, ec);
}

bool RawConn::Send(const std::string& data) {
  error_code ec;
  asio::write(impl_->sock, asio::buffer(data), ec);
  return !ec;
}

std::string RawConn::ReadAnswer(std::chrono::milliseconds timeout, bool expect_body) {
  // One deadline covers both the head and the body reads.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  size_t end;
  while ((end = impl_->pending.find("\r\n\r\n")) == std::string::npos) {
    // An empty result leaves pending untouched, so bytes read so far remain available to a later
    // call.
    if (left().count() <= 0 || impl_->readSome(left()) != Impl::ReadResult::kData) return "";
  }
  std::string head = impl_->pending.substr(0, end + 4);
  size_t length = 0;
  std::istringstream lines(head);
  std::string line;
  // getline keeps the trailing '\r' and stoul stops at it, so "Content-Length: 12\r" gives 12;
  // without that header, or with expect_body false, length stays 0 and only the head is returned.
  while (std::getline(lines, line)) {
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("content-length:", 0) == 0 && expect_body) length = std::stoul(line.substr(15));
  }
  // Example: with "\r\n\r\n" found at index 36 and length 5, 45 bytes must be buffered before the
  // answer is complete.
  while (impl_->pending.size() < end + 4 + length) {
    if (left().count() <= 0 || impl_->readSome(left()) != Impl::ReadResult::kData) return "";
  }
  std::string answer = impl_->pending.substr(0, end + 4 + length);
  // Only this answer is removed; bytes of a following pipelined answer stay in pending.
  impl_->pending.erase(0, end + 4 + length);
  return answer;
}

bool RawConn::Closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Data arriving meanwhile is appended to pending and the wait continues with the remaining
    // time; only a read error counts as closed.
    switch (impl_->readSome(left)) {
      case Impl::ReadResult::kData:
        continue;
      case Impl::ReadResult::kClosed:
        return true;
      case Impl::ReadResult::kTimeout:
        return false;
    }
  }
}

std::string RawExchange(const std::string& address, const std::string& data,
                        std::chrono::milliseconds timeout, bool half_close) {
  RawConn conn(address);
  conn.Send(data);
  if (half_close) conn.CloseWrite();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  // Answers are read and concatenated until ReadAnswer gives "", on close, error or deadline;
  // bytes of an incomplete last answer are not included.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::string answer = conn.ReadAnswer(left);
    if (answer.empty()) break;
    out += answer;
  }
  return out;
}

CommandResult RunCommand(const std::string& command) {
  testutil::TempDir dir;
  std::string out = dir.Join("stdout");
  // The shell redirects standard output into a file inside a fresh temporary directory; standard
  // error is not captured.
  int status = std::system((command + " > " + out).c_str());
  CommandResult r;
  // A command ended by a signal has no exit status, so it is reported as -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The file is read while dir is still in scope.
  r.output = testutil::ReadFile(out);
  return r;
}

Fetched Fetch(ClientRequest req) {
  // Function-local static: built once on the first call and shared by every later call.
  static const Client client = *Client::New();
  auto resp = client.Do(Context::Background(), std::move(req));
  EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
  // On failure the default Fetched has status 0, which marks a failed exchange.
  if (!resp) return {};
  Fetched a{resp->Status(), resp->Header(), {}};
  // The body is read with a cap of 1 << 30 bytes; if reading fails, body stays empty but status
  // and header are kept.
  auto read = ReadAll(*resp, int64_t{1} << 30);
  EXPECT_TRUE(read.has_value());
  if (read) a.body = std::move(*read);
  return a;
}

}  // namespace kelbrin::http::testing
