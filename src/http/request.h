// A request as a handler sees it: the request line, headers, connection
// facts, path values set by the router, and a body that is read as it
// arrives (never held whole unless the handler asks for it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/headers.h"
#include "http/io.h"
#include "http/url.h"

namespace kelbrin::http {

class MultipartForm;
class MultipartReader;
struct MultipartLimits;

// The default limit of ParseForm for a URL-encoded body.
inline constexpr int64_t kDefaultFormLimit = 10 << 20;

class Request {
 public:
  struct Params {
    std::string method;
    std::string target;     // the request-target as received
    std::string raw_path;   // its escaped path ("/" at least)
    std::string raw_query;  // its query, without "?"
    int proto_minor = 1;    // HTTP/1.x
    Headers header;
    std::string host;            // the Host header (or the host of an absolute target)
    std::string remote_addr;     // "ip:port" of the peer, IPv6 as "[ip]:port"
    bool tls = false;            // arrived over TLS
    int64_t content_length = 0;  // -1 when unknown (chunked)
    Reader* body = nullptr;      // not owned, outlives the request; nullptr: empty body
    Context ctx = Context::Background();
    // Ends when the server begins to stop.
    Context stopping = Context::Background();
    // Whether the peer has closed its side of the connection; unset: never.
    std::function<bool()> peer_closed;
  };

  // REQUIRES: raw_path is a valid escaped path.
  explicit Request(Params p);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return p_.method; }
  const std::string& Target() const { return p_.target; }
  // The percent-decoded path; may hold any byte, including "/" from %2F.
  const std::string& Path() const { return path_; }
  const std::string& RawPath() const { return p_.raw_path; }
  const std::string& RawQuery() const { return p_.raw_query; }
  int ProtoMinor() const { return p_.proto_minor; }
  const Headers& Header() const { return p_.header; }
  // Mutable for handlers that pass the request on (the reverse proxy).
  Headers& MutableHeader() { return p_.header; }
  const std::string& Host() const { return p_.host; }
  const std::string& RemoteAddr() const { return p_.remote_addr; }
  // The peer's address without the port ("::1" for IPv6, no brackets).
  std::string RemoteIP() const;
  bool TLS() const { return p_.tls; }
  // The declared body length; -1 when unknown (chunked), 0 for no body.
  int64_t ContentLength() const { return p_.content_length; }
  // Ends when the server is forced to close the connection.
  const Context& Ctx() const { return p_.ctx; }
  // Ends as soon as the server begins to stop, gracefully or not: a
  // handler that holds its answer back waiting for news answers then, so
  // the graceful stop does not wait for it.
  const Context& Stopping() const { return p_.stopping; }
  // Whether the client has closed the connection (or its sending side)
  // meanwhile: a request it sent and gave up on. Safe to call from another
  // thread while the handler runs; meant for handlers that wait on someone
  // else, not for ones still reading the body.
  bool PeerClosed() const { return p_.peer_closed && p_.peer_closed(); }

  // Query parameters, parsed on first use; QueryValue gives the first value.
  const Values& Query() const;
  std::string QueryValue(std::string_view key) const { return Query().Get(key); }

  // Values of the matched pattern's wildcards ("" when absent).
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // The pattern that matched, as registered ("GET /share/{id}").
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string pattern) { pattern_ = std::move(pattern); }

  // The body, read as it arrives. Reads past the limit fail with
  // ErrBodyTooLarge; a declared length over the limit fails the first read.
  Reader& Body() { return body_; }
  // Lowers the body limit to n bytes (counting what was read already).
  void LimitBody(int64_t n);
  // Bytes of the body read so far.
  int64_t BodyBytesRead() const;

  // The value of the first cookie named name.
  std::optional<std::string> Cookie(std::string_view name) const;

  // Parses the query and, for POST, PUT and PATCH with the content type
  // application/x-www-form-urlencoded, the body (at most limit bytes, and no
  // more than LimitBody allows). Parsing happens once; later calls give the
  // first result. After ParseMultipartForm it succeeds without reading.
  Result<void> ParseForm(int64_t limit = kDefaultFormLimit);
  // Parses a multipart/form-data body with the limits (multipart.h): fields
  // into the form, file parts into temporary files removed with the request.
  Result<void> ParseMultipartForm(const MultipartLimits& limits);
  // First value of key in the body form, then in the query; parses the form
  // (ignoring errors) if that was not done.
  std::string FormValue(std::string_view key);
  // First value of key in the body form only.
  std::string PostFormValue(std::string_view key);
  // The parsed multipart form, or nullptr.
  const MultipartForm* Multipart() const { return multipart_.get(); }
  // A streaming reader over a multipart/form-data body (ErrNotMultipart,
  // ErrMissingBoundary; see MultipartBoundary). For handlers that store
  // parts as they arrive.
  Result<std::unique_ptr<MultipartReader>> NewMultipartReader(const MultipartLimits& limits);

 private:
  class LimitedBody : public Reader {
   public:
    Result<size_t> Read(std::span<char> buf) override;
    Reader* source = nullptr;
    int64_t declared = 0;
    int64_t limit = -1;  // -1: none
    int64_t read = 0;
    bool eof = false;
  };

  Params p_;
  std::string path_;
  mutable std::optional<Values> query_;
  std::map<std::string, std::string, std::less<>> path_values_;
  std::string pattern_;
  LimitedBody body_;
  std::optional<Result<void>> form_result_;
  Values post_form_;
  std::unique_ptr<MultipartForm> multipart_;
};

}  // namespace kelbrin::http
