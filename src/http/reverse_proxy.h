// ReverseProxy: passes requests to one upstream server and its answers
// back, streaming bodies both ways.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "http/client.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"

namespace kelbrin::http {

struct ReverseProxyOptions {
  // Called on the outgoing request's headers just before it is sent.
  std::function<void(Headers&)> modify_request;
  // Called on the upstream's answer headers (hop-by-hop fields gone)
  // before they are added to the answer.
  std::function<void(Headers&)> modify_response;
  // Limit for the upstream's answer headers, counted from the end of
  // sending the request; zero: none. An upstream that takes longer has
  // failed (on_error), so a stuck one cannot hold requests for ever.
  std::chrono::milliseconds header_timeout{0};
  // Answers when the upstream cannot be reached or fails before its answer
  // started. Default: 502 "bad gateway" (plain text).
  std::function<void(ResponseWriter&, const Request&, const Error&)> on_error;
};

class ReverseProxy {
 public:
  // upstream: an absolute http or https URL; its path prefixes the
  // request's path and its query is joined with the request's.
  static Result<ReverseProxy> New(std::string_view upstream, ReverseProxyOptions options = {});

  // Forwards r: same method, the path and query joined as above, the
  // headers without hop-by-hop fields, the client's address appended to
  // "X-Forwarded-For", the "Host" header unchanged, the body as it arrives.
  // The upstream's status, headers (added to those already set on w, less
  // hop-by-hop fields) and body come back unchanged. A failure after the
  // answer started cuts the answer off. prepare, when given, is called on
  // the outgoing headers of this request before modify_request.
  void ServeHTTP(ResponseWriter& w, Request& r,
                 const std::function<void(Headers&)>& prepare = nullptr) const;
  // This proxy as a handler (sharing its state).
  Handler AsHandler() const;

 private:
  struct State;
  explicit ReverseProxy(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  std::shared_ptr<const State> s_;
};

}  // namespace kelbrin::http
