// The server on Boost.Beast: Beast parses request headers and chunked
// bodies; identity bodies are read straight into the handler's buffer and
// answers are written with our own framing, so large transfers cost one
// copy at most. The socket reads of a chunked body are ours, not Beast's:
// Beast keeps an unfinished chunk-size line or trailer section in the
// buffer however long it grows, so we bound it.
//
// Each connection owns an io_context that only its thread runs. Socket
// operations are started asynchronously and the context is run until they
// complete, which gives time limits (run_until) and a way for other threads
// to close the connection (a handler posted to the context) while keeping
// the handler code synchronous.

#include "http/server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <poll.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "http/date.h"
#include "http/errors.h"
#include "http/request.h"
#include "http/sniff.h"
#include "http/status.h"
#include "http/url.h"

namespace kelbrin::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Body bytes buffered before the header goes out; a body that fits gets a
// Content-Length.
constexpr size_t kBufferBeforeCommit = 64 << 10;
// An unread request body up to this size is drained after the handler so
// the connection can be kept; a larger one closes it.
constexpr int64_t kMaxDrainBytes = 256 << 10;
// The longest chunk-size line (with its extensions) or trailer section the
// parser may wait on; longer ones end the connection.
constexpr size_t kMaxChunkFramingBytes = 64 << 10;
// Time a connection has for sending a request head before it can be made
// to give way at the cap: a newcomer should not push out a client whose
// head is on its way.
constexpr auto kHeadGrace = std::chrono::seconds(1);
// How often a new connection waiting at the cap looks again for one that
// can give way.
constexpr auto kGiveWayRecheck = std::chrono::milliseconds(100);

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  }
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Header values cannot carry line breaks: a handler that copies outside
// text into a header must not be able to add fields or split the answer.
std::string sanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

struct Conn;

struct ServerCore {
  Handler handler;
  ServerOptions opts;
  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  std::string address;
  Context base_ctx = Context::Background();
  Context::CancelFunc cancel_base;
  // Ends when the server begins to stop, gracefully or not.
  Context stop_ctx = Context::Background();
  Context::CancelFunc cancel_stop;

  std::mutex mu;
  std::condition_variable_any cv;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  bool closing = false;                   // guarded by mu
  bool serving = false;                   // guarded by mu
  std::atomic<bool> shutting_down{false};
  // A new connection waits for a slot: connections that finish an answer
  // end instead of waiting for another request.
  std::atomic<bool> slot_wanted{false};

  void closeAcceptorLocked();
  void startAccept();
  void onAccept(const error_code& ec, std::shared_ptr<Conn> conn);
  // The connection that can give way to a newcomer, the one that could the
  // longest; null when none can. REQUIRES: mu held.
  Conn* giveWayCandidateLocked() const;
};

struct Server::Impl : ServerCore {};

// One connection and its thread's state. Fields other than ioc,
// give_way_from and the close requests are touched only by the
// connection's thread.
struct Conn : std::enable_shared_from_this<Conn> {
  enum class State { kIdle, kActive };
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  Conn(ServerCore& s) : srv(s), sock(ioc) {
    auto [c, cancel] = Context::WithCancel(s.base_ctx);
    ctx = c;
    cancel_ctx = cancel;
  }

  ServerCore& srv;
  asio::io_context ioc;
  tcp::socket sock;
  std::string remote;
  Clock::time_point accepted;
  // From when the connection gives way to a newcomer at the cap: kept
  // alive after an answer, at once; while a head arrives, once it had
  // kHeadGrace for it (from its acceptance for the first request, from the
  // first byte for later ones); kNever from a complete head to the end of
  // its answer.
  std::atomic<Clock::time_point> give_way_from{kNever};
  Context ctx = Context::Background();
  Context::CancelFunc cancel_ctx;
  State state = State::kIdle;
  bool close_after = false;  // end the connection after this answer
  bool broken = false;       // the socket failed or was closed
  beast::flat_buffer buf;

  void Run();
  bool serveOne(bool first);
  void lingerClose();

  // Called on this connection's thread through ioc: close now if idle (or
  // always when forced), else after the answer in progress.
  void stopRequest(bool force) {
    if (force || state == State::kIdle) {
      closeSocket();
    } else {
      close_after = true;
    }
  }

  // Called on this connection's thread through ioc when a newcomer needs
  // its place: close unless that is no longer due (a request came in).
  void giveWay() {
    if (give_way_from.load() <= Clock::now()) closeSocket();
  }

  void closeSocket() {
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    broken = true;
  }

  // Starts an operation through start(handler) and runs the context until
  // it completes or the deadline passes (then the socket is closed).
  template <typename Start>
  error_code runIo(Start&& start, size_t* n = nullptr,
                   std::optional<Clock::time_point> deadline = std::nullopt) {
    bool done = false;
    error_code result;
    start([&](const error_code& ec, size_t bytes) {
      done = true;
      result = ec;
      if (n != nullptr) *n = bytes;
    });
    ioc.restart();
    if (deadline) {
      ioc.run_until(*deadline);
      if (!done) {
        closeSocket();
        ioc.restart();
        ioc.run();
        return asio::error::timed_out;
      }
    } else {
      ioc.run();
    }
    // Parse errors leave the socket usable for an answer; others do not.
    if (result &&
        result.category() != bhttp::make_error_code(bhttp::error::need_buffer).category()) {
      broken = true;
    }
    return result;
  }

  // The deadline of a body read or answer write started now.
  std::optional<Clock::time_point> stallDeadline() const {
    if (srv.opts.stall_timeout.count() <= 0) return std::nullopt;
    return Clock::now() + srv.opts.stall_timeout;
  }

  // Writes piece by piece so that the stall deadline is renewed by every
  // bit of progress: a slow reader is served, one that stopped is dropped.
  error_code writeBuffers(const std::vector<asio::const_buffer>& bufs) {
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(bufs);
    while (beast::buffer_bytes(rest) > 0) {
      if (broken) return asio::error::broken_pipe;
      size_t n = 0;
      error_code ec = runIo([&](auto handler) { sock.async_write_some(rest, std::move(handler)); },
                            &n, stallDeadline());
      if (ec) return ec;
      rest.consume(n);
    }
    return {};
  }

  // Answers a request that never reached a handler, then closes.
  void writeSimple(int status, std::string_view text) {
    std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
    (void)writeBuffers({asio::buffer(msg)});
  }
};

namespace {

// The request body: identity bodies come straight from the socket (after
// what the header read left in the buffer), chunked ones through Beast.
class BodyReader : public Reader {
 public:
  using Parser = bhttp::request_parser<bhttp::buffer_body>;

  BodyReader(Conn& c, Parser& p, int64_t length, bool chunked, bool expect_continue)
      : c_(c), p_(p), remaining_(length), chunked_(chunked), expect_continue_(expect_continue) {
    done_ = !chunked && length == 0;
  }

  // Set by the response writer once the answer's header went out: a 100
  // Continue is pointless then.
  void AnswerStarted() { expect_continue_ = false; }
  bool Done() const { return done_; }
  bool Started() const { return started_; }
  bool Chunked() const { return chunked_; }
  int64_t Remaining() const { return remaining_; }

  Result<size_t> Read(std::span<char> out) override {
    if (err_) return *err_;
    if (done_ || out.empty()) return size_t{0};
    started_ = true;
    if (expect_continue_) {
      expect_continue_ = false;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto ec = c_.writeBuffers({asio::buffer(kContinue)})) return fail(ec);
    }
    return chunked_ ? readChunked(out) : readIdentity(out);
  }

 private:
  Result<size_t> fail(const error_code& ec) {
    if (ec == asio::error::eof || ec == bhttp::error::partial_message) {
      err_ = Error(ErrUnexpectedEOF, "read request body: unexpected EOF");
    } else {
      err_ = Error(ErrMalformed, "read request body: " + ec.message());
    }
    return *err_;
  }

  Result<size_t> readIdentity(std::span<char> out) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(out.size())));
    size_t n = 0;
    if (c_.buf.size() > 0) {
      n = std::min(want, c_.buf.size());
      std::memcpy(out.data(), c_.buf.data().data(), n);
      c_.buf.consume(n);
    } else {
      if (c_.broken) return fail(asio::error::broken_pipe);
      error_code ec = c_.runIo(
          [&](auto handler) {
            c_.sock.async_read_some(asio::buffer(out.data(), want), std::move(handler));
          },
          &n, c_.stallDeadline());
      if (ec) return fail(ec);
    }
    remaining_ -= static_cast<int64_t>(n);
    if (remaining_ == 0) done_ = true;
    return n;
  }

  // Feeds the connection's buffer to the parser, reading more whenever it
  // is used up or the parser waits for the rest of a chunk-size line or
  // trailer section.
  Result<size_t> readChunked(std::span<char> out) {
    for (;;) {
      if (p_.is_done()) {
        done_ = true;
        return size_t{0};
      }
      if (c_.buf.size() > 0) {
        p_.get().body().data = out.data();
        p_.get().body().size = out.size();
        error_code ec;
        c_.buf.consume(p_.put(c_.buf.data(), ec));
        size_t n = out.size() - p_.get().body().size;
        if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) return fail(ec);
        if (n > 0) return n;
        if (ec != bhttp::error::need_more) continue;
        if (c_.buf.size() > kMaxChunkFramingBytes) {
          c_.closeSocket();
          err_ = Error(ErrMalformed, "read request body: chunk-size line or trailers too long");
          return *err_;
        }
      }
      if (c_.broken) return fail(asio::error::broken_pipe);
      size_t got = 0;
      auto space = c_.buf.prepare(std::max<size_t>(c_.srv.opts.read_buffer_bytes, 4096));
      error_code ec = c_.runIo([&](auto h) { c_.sock.async_read_some(space, std::move(h)); }, &got,
                               c_.stallDeadline());
      if (ec) return fail(ec);
      c_.buf.commit(got);
    }
  }

  Conn& c_;
  Parser& p_;
  int64_t remaining_;
  bool chunked_;
  bool expect_continue_;
  bool started_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

class Writer : public ResponseWriter {
 public:
  Writer(Conn& c, BodyReader& body, bool head, bool http10)
      : c_(c), body_(body), head_(head), http10_(http10) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    if (status < 200) return;  // informational answers are not offered
    status_ = status;
  }

  Result<void> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (aborted_) return Error(ErrTransport, "http: answer aborted");
    if (!bodyAllowed(status_)) {
      return Error(ErrMalformed,
                   "http: request method or response status code does not allow body");
    }
    if (data.empty()) return Ok();
    if (head_) {
      written_ += static_cast<int64_t>(data.size());
      return Ok();
    }
    if (!sent_) {
      if (pending_.size() + data.size() <= kBufferBeforeCommit) {
        pending_.append(data);
        return Ok();
      }
      RETURN_IF_ERROR(commit(false));
    }
    return writeBody(data);
  }

  Result<void> Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (aborted_) return Error(ErrTransport, "http: answer aborted");
    if (!sent_) return commit(false);
    return Ok();
  }

  void Abort() override { aborted_ = true; }
  int Status() const override { return status_; }
  bool HeaderSent() const override { return sent_; }

  bool Aborted() const { return aborted_; }
  bool Failed() const { return failed_; }

  // Completes the answer after the handler returned.
  void Finish() {
    if (aborted_ || failed_) return;
    if (status_ == 0) WriteHeader(200);
    if (!sent_) {
      (void)commit(true);
      return;
    }
    if (chunked_) {
      static const std::string kLast = "0\r\n\r\n";
      if (c_.writeBuffers({asio::buffer(kLast)})) failed_ = true;
    } else if (length_ >= 0 && written_ < length_ && !head_) {
      // Fewer bytes than declared: the client can only tell by the close.
      c_.close_after = true;
    }
  }

 private:
  Result<void> writeBody(std::string_view data) {
    if (failed_) return Error(ErrTransport, "http: connection failed");
    if (length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > length_) {
      return Error(ErrContentLength);
    }
    written_ += static_cast<int64_t>(data.size());
    error_code ec;
    if (chunked_) {
      char size_line[24];
      int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      ec = c_.writeBuffers({asio::buffer(size_line, static_cast<size_t>(len)),
                            asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)});
    } else {
      ec = c_.writeBuffers({asio::buffer(data.data(), data.size())});
    }
    if (ec) {
      failed_ = true;
      return Error(ErrTransport, "http: write answer: " + ec.message());
    }
    return Ok();
  }

  // Sends the header (and what is buffered). final: the handler is done,
  // so the buffer is the whole body.
  Result<void> commit(bool final) {
    sent_ = true;
    body_.AnswerStarted();
    Headers& h = header_;
    bool allowed = bodyAllowed(status_);
    h.Del("Transfer-Encoding");  // the framing is ours to choose
    if (status_ == 204) h.Del("Content-Length");
    if (allowed) {
      if (auto cl = h.Find("Content-Length")) {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
        if (ec != std::errc() || p != cl->data() + cl->size() || v < 0) {
          h.Del("Content-Length");
        } else {
          length_ = v;
        }
      }
      if (length_ < 0 && final && (!head_ || written_ > 0)) {
        length_ = head_ ? written_ : static_cast<int64_t>(pending_.size());
        h.Set("Content-Length", std::to_string(length_));
      }
      if (!h.Has("Content-Type") && !h.Has("Content-Encoding") && !pending_.empty()) {
        h.Set("Content-Type", DetectContentType(pending_));
      }
      if (length_ < 0 && !head_) {
        if (http10_) {
          c_.close_after = true;
        } else {
          chunked_ = true;
          h.Set("Transfer-Encoding", "chunked");
        }
      }
    }
    // A request body that will not be read to its end (or not cheaply
    // drained) ends the connection after the answer.
    if (!body_.Done() && (body_.Chunked() || body_.Remaining() > kMaxDrainBytes)) {
      c_.close_after = true;
    }
    if (c_.srv.shutting_down.load()) c_.close_after = true;
    if (!h.Has("Date")) h.Set("Date", FormatHTTPDate(Now()));
    if (c_.close_after) h.Set("Connection", "close");

    std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
    head += StatusText(status_).empty() ? "status code " + std::to_string(status_)
                                        : std::string(StatusText(status_));
    head += "\r\n";
    for (const auto& [k, v] : h.Fields()) {
      if (!validHeaderName(k)) continue;
      head += k;
      head += ": ";
      head += sanitizeValue(v);
      head += "\r\n";
    }
    head += "\r\n";
    std::string body = std::move(pending_);
    pending_.clear();
    if (head_ || !allowed) body.clear();
    error_code ec;
    if (!body.empty() && chunked_) {
      char size_line[24];
      int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
      ec = c_.writeBuffers({asio::buffer(head), asio::buffer(size_line, static_cast<size_t>(len)),
                            asio::buffer(body), asio::buffer("\r\n", 2)});
    } else {
      ec = c_.writeBuffers({asio::buffer(head), asio::buffer(body)});
    }
    if (!head_) written_ = static_cast<int64_t>(body.size());
    if (ec) {
      failed_ = true;
      return Error(ErrTransport, "http: write answer: " + ec.message());
    }
    return Ok();
  }

  Conn& c_;
  BodyReader& body_;
  bool head_;
  bool http10_;
  Headers header_;
  int status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  bool aborted_ = false;
  bool failed_ = false;
  int64_t length_ = -1;  // declared or computed Content-Length; -1 none
  int64_t written_ = 0;  // body bytes sent (or counted, for HEAD)
  std::string pending_;
};

}  // namespace

void Conn::Run() {
  buf.reserve(srv.opts.read_buffer_bytes);
  bool first = true;
  while (serveOne(first)) first = false;
  lingerClose();
}

// Closing a socket with unread request bytes makes the kernel reset the
// connection, and the client may then lose the answer it was sent (a 413
// to a large upload, say). So the sending side is shut first and what the
// client still sends is read and dropped for a short while.
void Conn::lingerClose() {
  if (!broken) {
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    auto deadline = Clock::now() + std::chrono::milliseconds(500);
    std::vector<char> sink(64 << 10);
    while (!broken) {
      size_t n = 0;
      runIo([&](auto h) { sock.async_read_some(asio::buffer(sink), std::move(h)); }, &n, deadline);
    }
  }
  closeSocket();
}

// Serves one request; false when the connection is to end.
bool Conn::serveOne(bool first) {
  const ServerOptions& o = srv.opts;
  state = State::kIdle;
  give_way_from = first ? accepted + kHeadGrace : Clock::now();
  if (srv.shutting_down.load() || broken) return false;
  if (!first && srv.slot_wanted.load()) return false;
  std::optional<Clock::time_point> wait_deadline;
  if (first && o.read_header_timeout.count() > 0) {
    wait_deadline = accepted + o.read_header_timeout;
  } else if (!first && o.idle_timeout.count() > 0) {
    wait_deadline = Clock::now() + o.idle_timeout;
  }
  if (buf.size() == 0) {
    size_t n = 0;
    auto space = buf.prepare(std::max<size_t>(o.read_buffer_bytes, 4096));
    error_code ec =
        runIo([&](auto h) { sock.async_read_some(space, std::move(h)); }, &n, wait_deadline);
    if (ec) return false;
    buf.commit(n);
  }
  state = State::kActive;
  give_way_from = (first ? accepted : Clock::now()) + kHeadGrace;
  if (broken) return false;

  std::optional<Clock::time_point> header_deadline;
  if (o.read_header_timeout.count() > 0) {
    header_deadline = (first ? accepted : Clock::now()) + o.read_header_timeout;
  }
  BodyReader::Parser parser;
  parser.header_limit(o.max_header_bytes);
  parser.body_limit(boost::none);
  error_code ec = runIo([&](auto h) { bhttp::async_read_header(sock, buf, parser, std::move(h)); },
                        nullptr, header_deadline);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      broken = false;
      writeSimple(431, "431 Request Header Fields Too Large");
    } else if (ec != asio::error::eof && ec != asio::error::timed_out &&
               ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
               ec != bhttp::error::partial_message && ec != asio::error::connection_reset) {
      broken = false;
      writeSimple(400, "400 Bad Request");
    }
    return false;
  }
  give_way_from = kNever;

  auto& msg = parser.get();
  int version = static_cast<int>(msg.version());
  if (version != 10 && version != 11) {
    writeSimple(505, "505 HTTP Version Not Supported");
    return false;
  }
  Request::Params params;
  params.method = std::string(msg.method_string());
  params.target = std::string(msg.target());
  params.proto_minor = version == 10 ? 0 : 1;
  int hosts = 0;
  for (const auto& f : msg) {
    params.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                      std::string_view(f.value().data(), f.value().size()));
    if (EqualFoldASCII(std::string_view(f.name_string().data(), f.name_string().size()), "Host")) {
      ++hosts;
      params.host = std::string(f.value());
    }
  }
  if ((version == 11 && hosts == 0) || hosts > 1) {
    writeSimple(400, "400 Bad Request: missing or repeated Host header");
    return false;
  }
  std::string_view target = params.target;
  if (!target.empty() && target.front() == '/') {
    size_t q = target.find('?');
    params.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) params.raw_query = std::string(target.substr(q + 1));
  } else if (auto u = ParseAbsoluteURL(target);
             u && (u->scheme == "http" || u->scheme == "https")) {
    params.raw_path = u->raw_path.empty() ? "/" : u->raw_path;
    params.raw_query = u->raw_query;
    params.host = u->host;
  } else {
    writeSimple(400, "400 Bad Request: invalid request target");
    return false;
  }
  if (!PercentDecode(params.raw_path)) {
    writeSimple(400, "400 Bad Request: invalid escape in path");
    return false;
  }
  bool chunked = parser.chunked();
  int64_t length = 0;
  if (chunked) {
    length = -1;
  } else if (auto cl = parser.content_length()) {
    length = static_cast<int64_t>(*cl);
  }
  if (o.max_body_bytes >= 0 && length > o.max_body_bytes) {
    writeSimple(413, "413 Request Entity Too Large");
    return false;
  }
  if (!parser.keep_alive()) close_after = true;
  bool expect_continue =
      version == 11 && length != 0 && EqualFoldASCII(params.header.Get("Expect"), "100-continue");

  BodyReader body(*this, parser, length < 0 ? 0 : length, chunked, expect_continue);
  params.content_length = length;
  params.body = &body;
  params.remote_addr = remote;
  params.ctx = ctx;
  params.stopping = srv.stop_ctx;
  params.peer_closed = [fd = sock.native_handle()] {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  Request req(std::move(params));
  if (o.max_body_bytes >= 0) req.LimitBody(o.max_body_bytes);
  Writer w(*this, body, req.Method() == "HEAD", version == 10);
  try {
    srv.handler(w, req);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: panic serving %s: %s\n", remote.c_str(), e.what());
    return false;
  } catch (...) {
    std::fprintf(stderr, "http: panic serving %s\n", remote.c_str());
    return false;
  }
  if (w.Aborted()) return false;
  w.Finish();
  if (w.Failed() || broken) return false;
  if (close_after) return false;
  if (!body.Done()) {
    // The client may be waiting for a 100 Continue that will not come.
    if (expect_continue && !body.Started()) return false;
    if (body.Chunked() || body.Remaining() > kMaxDrainBytes) return false;
    if (!Discard(body)) return false;
  }
  return true;
}

void ServerCore::closeAcceptorLocked() {
  cancel_stop();
  error_code ignored;
  if (serving) {
    asio::post(accept_ioc, [this] {
      error_code ignored;
      acceptor.close(ignored);
    });
  } else {
    acceptor.close(ignored);
  }
}

Conn* ServerCore::giveWayCandidateLocked() const {
  Conn* found = nullptr;
  Clock::time_point earliest = Clock::now();
  for (const auto& c : conns) {
    Clock::time_point t = c->give_way_from.load();
    if (t <= earliest) {
      earliest = t;
      found = c.get();
    }
  }
  return found;
}

void ServerCore::startAccept() {
  auto conn = std::make_shared<Conn>(*this);
  acceptor.async_accept(conn->sock, [this, conn](const error_code& ec) { onAccept(ec, conn); });
}

void ServerCore::onAccept(const error_code& ec, std::shared_ptr<Conn> conn) {
  if (ec) {
    std::unique_lock lock(mu);
    if (closing || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return;  // no new accept: run() ends
    }
    lock.unlock();
    // Out of descriptors or a similar passing failure: back off and retry.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    startAccept();
    return;
  }
  error_code ep_ec;
  auto ep = conn->sock.remote_endpoint(ep_ec);
  conn->remote = ep_ec ? "" : endpointText(ep);
  conn->accepted = Clock::now();
  conn->give_way_from = conn->accepted + kHeadGrace;
  {
    std::unique_lock lock(mu);
    auto room = [&] { return closing || static_cast<int>(conns.size()) < opts.max_connections; };
    if (!room()) {
      // At the cap a connection that is not serving a request makes room
      // (see give_way_from); connections busy with one end after their
      // answer (slot_wanted). The one asked may have got a request in
      // meanwhile, and others may become due, so the choice is made again
      // until there is room.
      slot_wanted.store(true);
      while (!room()) {
        if (Conn* p = giveWayCandidateLocked()) asio::post(p->ioc, [p] { p->giveWay(); });
        cv.wait_for(lock, kGiveWayRecheck, room);
      }
      slot_wanted.store(false);
    }
    if (closing) return;  // conn (and its socket) is dropped
    conns.insert(conn);
  }
  std::thread([this, conn] {
    conn->Run();
    std::scoped_lock lock(mu);
    conns.erase(conn);
    cv.notify_all();
  }).detach();
  startAccept();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Handler handler,
                                               ServerOptions options) {
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find("]:");
    if (close == std::string_view::npos) return Errorf("listen tcp {}: missing port", address);
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Errorf("listen tcp {}: missing port", address);
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
  }
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Errorf("listen tcp {}: invalid address", address);
  unsigned long port_num = 0;
  auto [p, perr] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (port.empty() || perr != std::errc() || p != port.data() + port.size() || port_num > 65535) {
    return Errorf("listen tcp {}: invalid port", address);
  }
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->opts = options;
  if (impl->opts.max_connections < 1) impl->opts.max_connections = 1;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  impl->base_ctx = ctx;
  impl->cancel_base = cancel;
  std::tie(impl->stop_ctx, impl->cancel_stop) = Context::WithCancel(ctx);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port_num));
  tcp::acceptor& a = impl->acceptor;
  auto fail = [&](std::string_view op) {
    return Errorf("listen tcp {}: {}: {}", address, op, ec.message());
  };
  a.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  a.bind(ep, ec);
  if (ec) return fail("bind");
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  auto local = a.local_endpoint(ec);
  if (ec) return fail("address");
  impl->address = endpointText(local);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::Address() const { return impl_->address; }

Result<void> Server::Serve() {
  {
    std::scoped_lock lock(impl_->mu);
    if (impl_->closing) return Error(ErrServerClosed);
    impl_->serving = true;
  }
  impl_->startAccept();
  impl_->accept_ioc.run();
  std::scoped_lock lock(impl_->mu);
  impl_->serving = false;
  error_code ignored;
  impl_->acceptor.close(ignored);
  return Error(ErrServerClosed);
}

Result<void> Server::Shutdown(const Context& ctx) {
  std::unique_lock lock(impl_->mu);
  impl_->closing = true;
  impl_->shutting_down.store(true);
  impl_->closeAcceptorLocked();
  impl_->cv.notify_all();
  for (const auto& c : impl_->conns) {
    Conn* p = c.get();  // the posted call runs only on the live connection's thread
    asio::post(c->ioc, [p] { p->stopRequest(false); });
  }
  if (ctx.Wait(impl_->cv, lock, [&] { return impl_->conns.empty(); })) return Ok();
  for (const auto& c : impl_->conns) {
    c->cancel_ctx();
    Conn* p = c.get();
    asio::post(c->ioc, [p] { p->stopRequest(true); });
  }
  return *ctx.Err();
}

void Server::Close() {
  std::scoped_lock lock(impl_->mu);
  impl_->closing = true;
  impl_->shutting_down.store(true);
  impl_->closeAcceptorLocked();
  impl_->cv.notify_all();
  impl_->cancel_base();
  for (const auto& c : impl_->conns) {
    Conn* p = c.get();
    asio::post(c->ioc, [p] { p->stopRequest(true); });
  }
}

Result<void> ServeUntilDone(const Context& ctx, Server& server, std::chrono::milliseconds grace) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<void>> served;
  std::thread t([&] {
    auto r = server.Serve();
    std::scoped_lock lock(mu);
    served = std::move(r);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ctx.Wait(cv, lock, [&] { return served.has_value(); });
  }
  Result<void> result = Ok();
  bool serve_ended;
  {
    std::scoped_lock lock(mu);
    serve_ended = served.has_value();
  }
  if (!serve_ended) {
    auto [sctx, cancel] = Context::WithTimeout(Context::Background(), grace);
    result = server.Shutdown(sctx);
    cancel();
    t.join();
    return result;
  }
  t.join();
  if (!*served && !Is(served->error(), ErrServerClosed)) return served->error();
  return Ok();
}

}  // namespace kelbrin::http
