// The client drives each transfer through its own curl multi handle from
// the calling thread: Do runs it until the answer headers are in, and every
// Read of the answer runs it until some body bytes are. A transfer whose
// reader falls behind is paused, so at most about one megabyte of an answer
// is held in memory. A stop callback on the request's context wakes the
// poll, so cancelling is noticed at once.

#include "http/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "http/errors.h"
#include "http/url.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace kelbrin::http {
namespace {

using Clock = std::chrono::steady_clock;

// Answer bytes held before the transfer is paused.
constexpr size_t kMaxBuffered = 1 << 20;
// Header and trailer lines of a transfer's answers together. libcurl
// bounds the header section but keeps every trailer line, as we do.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// Asked of curl as both its receive and upload buffer size.
constexpr long kSocketBuffer = 256 << 10;
// Idle connections kept for later requests, across every transfer of a
// client. Each transfer has a multi handle of its own, whose default would
// keep four: a client sending from more lanes than that would close a
// connection after nearly every request and open a new one for the next.
constexpr long kIdleConnections = 32;

// curl's process-wide setup runs exactly once, however many clients are made and from however many
// threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as error texts name the operation.
std::string opName(std::string_view method) {
  // Only characters after the first are lowered: "GET" becomes "Get", "DELETE" becomes "Delete".
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  // host may carry a port: "127.0.0.1:80", "[::1]:80", "localhost:80".
  if (!host.empty() && host.front() == '[') {
    // Only the bracketed form "[::1]" counts as an IPv6 loopback host, with or without a port
    // after the bracket.
    size_t close = host.find(']');
    return close != std::string_view::npos && host.substr(1, close - 1) == "::1";
  }
  host = host.substr(0, host.rfind(':') == std::string_view::npos ? host.size() : host.rfind(':'));
  if (host == "localhost") return true;
  // Digits and dots only, so "127.example.com" does not count as loopback.
  return host.substr(0, 4) == "127." && std::all_of(host.begin(), host.end(), [](char c) {
           return c == '.' || (c >= '0' && c <= '9');
         });
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Shared by a client, its copies and every Transfer started from them, so the share handle and CA
// certificates stay alive while any answer is still being read.
struct Client::State {
  ClientOptions opts;
  std::vector<X509*> extra_cas;
  CURLSH* share = nullptr;
  // One mutex per curl lock kind, indexed by curl_lock_data, so connection, DNS and session data
  // never wait on one another.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~State() {
    if (share != nullptr) curl_share_cleanup(share);
    for (X509* c : extra_cas) X509_free(c);
  }

  // Shared and exclusive access both take the same mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<State*>(ud)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<State*>(ud)->locks[data].unlock();
  }
  // Adds the configured CAs to the store curl filled from the system's.
  static CURLcode sslContext(CURL*, void* ssl_ctx, void* ud) {
    auto* s = static_cast<State*>(ud);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // Runs for each new TLS context; State keeps its own references to the certificates and frees
    // them in its destructor.
    for (X509* c : s->extra_cas) X509_STORE_add_cert(store, c);
    return CURLE_OK;
  }
};

// Reached by curl's callbacks through a raw userdata pointer, so it lives behind a unique_ptr
// whose target never moves while the easy handle is registered.
struct ClientResponse::Transfer {
  std::shared_ptr<Client::State> state;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  Context ctx = Context::Background();
  // Reset first in the destructor, so a late cancellation cannot wake a multi handle that is being
  // cleaned up.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  std::string op;  // "Get \"http://...\""

  std::shared_ptr<Reader> body;
  // -1 means the length is unknown and the body is sent chunked.
  int64_t body_length = -1;
  int64_t body_sent = 0;
  std::optional<Error> body_err;
  bool request_sent = false;
  // The header timeout is counted from this moment.
  Clock::time_point sent_at;

  int status = 0;
  Headers header;
  // Counts every header and trailer line of every answer in the transfer, redirects included.
  size_t header_bytes = 0;
  std::optional<Error> header_err;
  std::string url;
  bool headers_done = false;
  bool follow = false;

  std::string buf;
  // Unread body bytes are buf[buf_off..]; the front is dropped only once all of it has been read,
  // so a Read never shifts data.
  size_t buf_off = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> err;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~Transfer() {
    wake.reset();
    // The easy handle is detached from the multi handle before either one is cleaned up.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  size_t buffered() const { return buf.size() - buf_off; }

  void markSent() {
    // Only the first call counts, so a later end-of-body signal does not restart the header
    // timeout.
    if (!request_sent) {
      request_sent = true;
      sent_at = Clock::now();
    }
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    // Any body data means the final headers are complete, which also ends Do's wait.
    t->headers_done = true;
    if (t->buffered() >= kMaxBuffered) {
      t->paused = true;
      // curl keeps the refused chunk and delivers it again after CURLPAUSE_CONT, so nothing is
      // lost; the buffer can exceed the limit by one chunk.
      return CURL_WRITEFUNC_PAUSE;
    }
    // Once everything has been read, the string is emptied instead of growing without bound.
    if (t->buf_off > 0 && t->buf_off == t->buf.size()) {
      t->buf.clear();
      t->buf_off = 0;
    }
    t->buf.append(p, size * n);
    return size * n;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    t->header_bytes += size * n;
    if (t->header_bytes > kMaxHeaderBytes) {
      t->header_err = Error(ErrTransport, "http: answer header or trailer section too large");
      // Returning fewer bytes than were given makes curl abort; transferError then reports
      // header_err.
      return 0;  // aborts the transfer
    }
    std::string_view line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line starts another answer (1xx or redirect), so earlier fields are dropped
      // and only the last answer's fields remain; "HTTP/1.1 302 Found" gives 302.
      t->header = Headers();
      size_t sp = line.find(' ');
      t->status =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      // A blank line ends a header section, but the wait ends only for a final status that curl
      // will not follow: a 100 Continue, or a 302 with Location while following, keeps waiting.
      bool followed = t->follow && isRedirect(t->status) && t->header.Has("Location");
      if (t->status >= 200 && !followed) t->headers_done = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // The name is kept as sent and the value trimmed of blanks and tabs; repeated names are all
      // added.
      t->header.Add(line.substr(0, colon), v);
    }
    return size * n;
  }

  static size_t onRead(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t want = size * n;
    if (t->body_length >= 0) {
      // With a declared length, the reader is never asked for more than remains: length 10 with 8
      // sent asks for at most 2 bytes.
      want = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(want), t->body_length - t->body_sent));
    }
    if (want == 0) {
      // Returning 0 tells curl the body is over.
      t->markSent();
      return 0;
    }
    auto r = t->body->Read(std::span<char>(p, want));
    if (!r) {
      t->body_err = r.error();
      return CURL_READFUNC_ABORT;
    }
    t->body_sent += static_cast<int64_t>(*r);
    // The request counts as sent, starting the header timeout, at the reader's end or at the
    // declared length.
    if (*r == 0 || t->body_sent == t->body_length) t->markSent();
    // A reader that ends before the declared length aborts the upload instead of leaving the
    // server waiting.
    if (*r == 0 && t->body_length >= 0 && t->body_sent < t->body_length) {
      t->body_err = Error(ErrUnexpectedEOF, "request body shorter than its length");
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }

  Error fail(Error e) {
    // The error is stored so every later drive or Read fails the same way.
    err = e;
    return e;
  }

  Error transferError() {
    // Reader and header-size errors come first, since curl reports them only as a generic abort.
    if (body_err) return fail(Wrapf(*body_err, "{}", op));
    if (header_err) return fail(Wrapf(*header_err, "{}", op));
    std::string text = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(result);
    return fail(Error(ErrTransport, op + ": " + text));
  }

  // Runs the transfer until pred() holds or it ends.
  template <typename Pred>
  Result<void> drive(Pred pred) {
    // A failed transfer stays failed.
    if (err) return *err;
    const auto& o = state->opts;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return fail(Error(ErrTransport, op + ": " + curl_multi_strerror(mc)));
      int queued = 0;
      // All queued messages are drained; only completion matters here.
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (done) {
        if (result != CURLE_OK) return transferError();
        // A finished transfer has no more headers to come, which also covers answers without a
        // body, such as HEAD.
        headers_done = true;
        return Ok();
      }
      // The predicate is checked after curl has done its work for this round, so data already
      // received is seen without waiting.
      if (pred()) return Ok();
      // Checked on every round, so a context deadline that ended the poll is reported as the
      // context's error.
      if (auto e = ctx.Err()) return fail(Wrapf(*e, "{}", op));
      // The poll waits at most one second, less when curl's own timers, the header deadline or the
      // context deadline come sooner.
      long wait_ms = 1000;
      long curl_ms = -1;
      curl_multi_timeout(multi, &curl_ms);
      if (curl_ms >= 0) wait_ms = std::min(wait_ms, curl_ms);
      auto now = Clock::now();
      // The header timeout applies only between the end of sending and the final headers.
      if (!headers_done && request_sent && o.header_timeout.count() > 0) {
        auto deadline = sent_at + o.header_timeout;
        if (now >= deadline) {
          return fail(Error(ErrHeaderTimeout, op + ": http: timeout awaiting response headers"));
        }
        wait_ms = std::min<long>(
            wait_ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
      }
      if (auto d = ctx.Deadline()) {
        wait_ms = std::min<long>(
            wait_ms,
            std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(*d - now).count()));
      }
      // Returns on socket activity, on curl_multi_wakeup from the stop callback, or when wait_ms
      // runs out.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
  }
};

void SetBody(ClientRequest& req, std::string data) {
  req.content_length = static_cast<int64_t>(data.size());
  req.body = std::make_shared<OwnedStringReader>(std::move(data));
}

Result<void> SetFileRegionBody(ClientRequest& req, const std::string& path, int64_t offset,
                               int64_t length) {
  // The file is opened now, so a missing file fails here rather than during the transfer.
  ASSIGN_OR_RETURN(auto file, platform::Env::Default()->OpenRead(path));
  req.body = std::make_shared<FileRegionReader>(
      std::shared_ptr<platform::ReadableFile>(std::move(file)), offset, length);
  req.content_length = length;
  return Ok();
}

ClientResponse::ClientResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
ClientResponse::~ClientResponse() = default;
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;

int ClientResponse::Status() const { return t_->status; }
const Headers& ClientResponse::Header() const { return t_->header; }
const std::string& ClientResponse::URL() const { return t_->url; }

Result<size_t> ClientResponse::Read(std::span<char> out) {
  Transfer& t = *t_;
  // An empty buffer gives 0 without driving, which callers must not take for the end of the body.
  if (out.empty()) return size_t{0};
  if (t.buffered() == 0) {
    // Bytes already buffered are handed out first, even after the transfer has failed.
    if (t.err) return *t.err;
    if (!t.done) {
      if (t.paused) {
        t.paused = false;
        // Unpausing before driving lets curl deliver the chunk it was holding.
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
      }
      // When the transfer ends with nothing buffered, the read below copies 0 bytes and so reports
      // the end of the body.
      RETURN_IF_ERROR(t.drive([&] { return t.buffered() > 0; }));
    }
  }
  size_t n = std::min(out.size(), t.buffered());
  std::memcpy(out.data(), t.buf.data() + t.buf_off, n);
  t.buf_off += n;
  return n;
}

Result<int64_t> ClientResponse::Copy(const std::function<Result<void>(std::string_view)>& sink,
                                     int64_t max_bytes,
                                     const std::function<void(int64_t)>& progress) {
  std::vector<char> buf(256 << 10);
  int64_t total = 0;
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, Read(buf));
    if (n == 0) return total;
    // The limit is checked before the sink sees the piece: with max 100, 90 copied and 20
    // arriving, it fails and the sink keeps only the 90.
    if (max_bytes >= 0 && total + static_cast<int64_t>(n) > max_bytes) {
      return Error(ErrBodyTooLarge, "answer body too large");
    }
    RETURN_IF_ERROR(sink(std::string_view(buf.data(), n)));
    total += static_cast<int64_t>(n);
    if (progress) progress(total);
  }
}

Result<int64_t> ClientResponse::CopyToFile(platform::WritableFile& file, int64_t max_bytes,
                                           const std::function<void(int64_t)>& progress) {
  return Copy([&](std::string_view piece) { return file.Append(piece); }, max_bytes, progress);
}

Result<Client> Client::New(ClientOptions options) {
  globalInit();
  auto s = std::make_shared<State>();
  s->opts = std::move(options);
  if (!s->opts.ca_file.empty()) {
    ASSIGN_OR_RETURN(std::string pem, platform::Env::Default()->ReadFile(s->opts.ca_file));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      s->extra_cas.push_back(cert);
    }
    BIO_free(bio);
    // The read loop ends with an error left on OpenSSL's thread error queue; clearing it keeps
    // later OpenSSL calls from reporting it.
    ERR_clear_error();
    // A CA file is only accepted when it yields at least one certificate.
    if (s->extra_cas.empty()) return Error(ErrNoCertificates);
  }
  s->share = curl_share_init();
  curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, &State::lock);
  curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
  curl_share_setopt(s->share, CURLSHOPT_USERDATA, s.get());
  // Connections, DNS results and TLS sessions are shared by every transfer of this client and its
  // copies.
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return Client(std::move(s));
}

Result<ClientResponse> Client::Do(const Context& ctx, ClientRequest req) const {
  auto t = std::make_unique<ClientResponse::Transfer>();
  t->state = s_;
  t->ctx = ctx;
  t->op = opName(req.method) + " \"" + req.url + "\"";
  t->follow = s_->opts.follow_redirects;
  // An already ended context fails before any curl handle is made.
  if (auto e = ctx.Err()) return Wrapf(*e, "{}", t->op);
  auto u = ParseAbsoluteURL(req.url);
  // Any scheme other than https fails, and http fails too when https_only is set.
  if (!u || (u->scheme != "https" && (u->scheme != "http" || s_->opts.https_only))) {
    return Error(ErrTransport, t->op + ": unsupported URL");
  }
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr)
    return Error(ErrTransport, t->op + ": out of memory");
  curl_multi_setopt(t->multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
  CURL* e = t->easy;
  const ClientOptions& o = s_->opts;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Required for use from many threads; curl then uses no signals for its timeouts.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  const char* protocols = o.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects are held to the same schemes as the first request.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(e, CURLOPT_SHARE, s_->share);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kSocketBuffer);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSocketBuffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientResponse::Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientResponse::Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (o.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  }
  if (o.request_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.request_timeout.count()));
  }
  if (!s_->extra_cas.empty()) {
    // A cached store would be shared with transfers that must not see
    // these certificates.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Client::State::sslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, s_.get());
  }
  // Proxies come from the environment, as libcurl reads it, but loopback
  // traffic never goes through one.
  if (isLoopbackHost(u->host)) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

  const std::string& m = req.method;
  bool has_body = req.body != nullptr;
  // POST, PUT and PATCH without a body send an empty one with a length of 0.
  if (!has_body && (m == "POST" || m == "PUT" || m == "PATCH")) {
    SetBody(req, "");
    has_body = true;
  }
  if (has_body) {
    t->body = req.body;
    t->body_length = req.content_length;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &ClientResponse::Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    if (req.content_length >= 0) {
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.content_length));
    }
    // UPLOAD alone makes curl send PUT, so any other method is set explicitly.
    if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    // An empty body is sent as soon as the request goes out, so the header timeout starts now.
    if (req.content_length == 0) t->markSent();
  } else {
    // Without a body, the request is complete as soon as it is sent.
    t->markSent();
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
  }
  bool has_expect = false, has_accept = false;
  for (const auto& [k, v] : req.header.Fields()) {
    if (EqualFoldASCII(k, "Expect")) has_expect = true;
    if (EqualFoldASCII(k, "Accept")) has_accept = true;
    // An empty value is passed as "Name;", which curl sends as a field with no value; "Name:"
    // would remove the field instead.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // No header of libcurl's own choosing: a 100-continue wait, "*/*".
  if (!has_expect) t->headers = curl_slist_append(t->headers, "Expect:");
  if (!has_accept) t->headers = curl_slist_append(t->headers, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  curl_multi_add_handle(t->multi, e);
  CURLM* multi = t->multi;
  // Registered after the handle is added, so a cancellation wakes this transfer's poll.
  t->wake.emplace(ctx.StopToken(), std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  auto* tp = t.get();
  // Do returns once the final headers are in; the body is left for Read.
  RETURN_IF_ERROR(tp->drive([tp] { return tp->headers_done; }));
  char* effective = nullptr;
  // After redirects, curl reports the URL that answered.
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  t->url = effective != nullptr ? effective : req.url;
  return ClientResponse(std::move(t));
}

}  // namespace kelbrin::http
