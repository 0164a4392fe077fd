// Client: HTTP and HTTPS requests on libcurl. Each request is bound to a
// Context (cancelling it aborts the transfer), answers are streamed, and
// request bodies are read from a Reader as they are sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/headers.h"
#include "http/io.h"

namespace kelbrin::platform {
class WritableFile;
}

namespace kelbrin::http {

inline const ErrorKind ErrNoCertificates{"client: ca_file contained no certificates"};

struct ClientOptions {
  // A PEM file whose certificates are trusted in addition to the system's.
  std::string ca_file;
  // Limit for a whole request, answer body included. Zero: none.
  std::chrono::milliseconds request_timeout{0};
  // Limit for the answer headers, counted from the end of sending the
  // request. Zero: none. Fails with ErrHeaderTimeout.
  std::chrono::milliseconds header_timeout{0};
  // Redirects are answers like any other unless this is set.
  bool follow_redirects = false;
  int max_redirects = 10;
  // Requests and redirects over HTTPS only; an http:// URL fails.
  bool https_only = false;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers header;
  // The body, or nullptr for none. Read while the request is sent.
  std::shared_ptr<Reader> body;
  // The body's length; -1 sends it chunked.
  int64_t content_length = -1;
};

// A request body of text.
void SetBody(ClientRequest& req, std::string data);
// A request body of length bytes of the file at path from offset on.
Result<void> SetFileRegionBody(ClientRequest& req, const std::string& path, int64_t offset,
                               int64_t length);

// An answer whose body is read as it arrives. Destroying it ends the
// transfer. Not safe for use by several threads at once.
class ClientResponse : public Reader {
 public:
  ~ClientResponse() override;
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;

  int Status() const;
  const Headers& Header() const;
  // The URL that answered (differs from the request's after redirects).
  const std::string& URL() const;

  // Reads the body; 0 at its end. Fails with the request context's error
  // when it ends, ErrTransport on network failures and time-outs.
  Result<size_t> Read(std::span<char> buf) override;

  // Copies the body to sink in pieces, failing with ErrBodyTooLarge once
  // more than max_bytes arrive (-1: no limit). progress, if set, gets the
  // running total after every piece. Gives the byte count.
  Result<int64_t> Copy(const std::function<Result<void>(std::string_view)>& sink,
                       int64_t max_bytes = -1,
                       const std::function<void(int64_t)>& progress = nullptr);
  // Copy into an open file (not closed here).
  Result<int64_t> CopyToFile(platform::WritableFile& file, int64_t max_bytes = -1,
                             const std::function<void(int64_t)>& progress = nullptr);

  struct Transfer;

 private:
  friend class Client;
  explicit ClientResponse(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

// Thread-safe; copies share connections.
class Client {
 public:
  // Reads the CA file (ErrNoCertificates when it holds none).
  static Result<Client> New(ClientOptions options = {});

  // Sends the request and waits for the answer's headers (following
  // redirects only when asked). Any status is an answer. Fails with ctx's
  // error when it ends, ErrHeaderTimeout, or ErrTransport for a failure of
  // the exchange ("Get \"https://...\": ..."). Proxies come from the
  // environment (http_proxy, https_proxy, no_proxy), never for loopback
  // hosts. TLS is 1.2 at least.
  Result<ClientResponse> Do(const Context& ctx, ClientRequest req) const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kelbrin::http
