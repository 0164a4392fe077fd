// Router: dispatches requests to handlers by method and path pattern.
//
// Pattern syntax: "[METHOD ]/path". Without a method a pattern matches every
// method; "GET" also matches HEAD. Path segments are literals (compared with
// the percent-decoded request segment), "{name}" (one non-empty segment),
// "{name...}" (the rest of the path, last only) or "{$}" (last only: the
// path ends with that slash). A path ending in "/" matches everything below
// it. When several patterns match, the most specific wins (the one matching
// a strict subset of the other's requests); patterns of which neither is
// more specific conflict and are refused at registration.
//
// Answers of the router itself: 404 "404 page not found" (plain text with
// nosniff) when nothing matches; 405 with "Allow" when only other methods
// match; 301 from "/x" to "/x/" when only the prefix "/x/" matches; 301 to
// the path with repeated slashes merged; 400 for "." or ".." segments
// (encoded or not) and NUL bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/request.h"
#include "http/response.h"

namespace kelbrin::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a handler; fails for a malformed pattern or one that
  // conflicts with a registered one. Not safe while requests are served.
  Result<void> Add(std::string_view pattern, Handler handler);
  // Add, aborting on failure (route tables are fixed, so a failure is a bug).
  void Handle(std::string_view pattern, Handler handler);

  // Finds the route, sets the request's path values and pattern, and calls
  // the handler; or answers itself as described above.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // This router as a handler. REQUIRES: the router outlives the handler.
  Handler AsHandler() const;

  struct Route {
    enum class Kind { kFound, kRedirect, kMethodNotAllowed, kNotFound, kBadRequest };
    Kind kind = Kind::kNotFound;
    std::string pattern;                                      // kFound
    std::vector<std::pair<std::string, std::string>> values;  // kFound
    std::string location;                                     // kRedirect: escaped path
    std::vector<std::string> allow;                           // kMethodNotAllowed
  };
  // The routing decision for a method and an escaped path (no query).
  Route Lookup(std::string_view method, std::string_view raw_path) const;

 private:
  struct Entry;
  const Entry* match(std::string_view method, const std::vector<std::string>& segs,
                     std::vector<std::pair<std::string, std::string>>* values) const;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace kelbrin::http
