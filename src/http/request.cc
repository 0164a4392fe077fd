/*
 * Implements the handler's view of a request. The path is decoded once at construction, and the
 * query and URL-encoded form are parsed on first use and cached. The body is a LimitedBody around
 * the connection's reader. ParseForm, ParseMultipartForm, FormValue and PostFormValue share
 * form_result_ and post_form_, so whichever parse runs first decides what later calls see.
 * NewMultipartReader reads through the same limited body, so LimitBody also caps multipart reads.
 */
#include "http/request.h"

#include <algorithm>

#include "http/cookie.h"
#include "http/errors.h"
#include "http/mediatype.h"
#include "http/multipart.h"

namespace kelbrin::http {

Request::Request(Params p) : p_(std::move(p)) {
  // A path that fails to decode is kept escaped instead of failing construction.
  path_ = PercentDecode(p_.raw_path).value_or(p_.raw_path);
  body_.source = p_.body;
  // With no body reader the declared length is 0 and the body starts at eof, so Read returns 0
  // without touching the null source; a declared length of 0 does the same.
  body_.declared = p_.body == nullptr ? 0 : p_.content_length;
  body_.eof = p_.body == nullptr || p_.content_length == 0;
}

Request::~Request() = default;

std::string Request::RemoteIP() const {
  std::string_view a = p_.remote_addr;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    // A bracketed IPv6 address: "[::1]:8080" gives "::1"; without a closing bracket, everything
    // after "[" is kept.
    return std::string(a.substr(1, close == std::string_view::npos ? a.npos : close - 1));
  }
  size_t colon = a.rfind(':');
  return std::string(colon == std::string_view::npos ? a : a.substr(0, colon));
}

const Values& Request::Query() const {
  if (!query_) query_ = ParseQuery(p_.raw_query);
  return *query_;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string name, std::string value) {
  path_values_[std::move(name)] = std::move(value);
}

void Request::LimitBody(int64_t n) {
  if (body_.limit < 0 || n < body_.limit) body_.limit = n;
}

int64_t Request::BodyBytesRead() const { return body_.read; }

Result<size_t> Request::LimitedBody::Read(std::span<char> buf) {
  if (eof || buf.empty()) return size_t{0};
  // A declared length over the limit fails before any read; a chunked body declares -1, so it is
  // only caught by counting.
  if (limit >= 0 && declared > limit) return Error(ErrBodyTooLarge);
  size_t want = buf.size();
  // Example: with limit 10, 8 already read and a 100-byte buffer, want is 3; if the source returns
  // all 3, read becomes 11 and the call fails.
  if (limit >= 0) {
    // Ask for one byte past the limit so that a longer body is noticed.
    want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), limit - read + 1));
  }
  ASSIGN_OR_RETURN(size_t n, source->Read(buf.first(want)));
  // After a 0 from the source, later calls return 0 without reading.
  if (n == 0) {
    eof = true;
    return n;
  }
  read += static_cast<int64_t>(n);
  if (limit >= 0 && read > limit) return Error(ErrBodyTooLarge);
  return n;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& value : p_.header.Values("Cookie")) {
    for (auto& c : ParseCookieHeader(value)) {
      if (c.first == name) return c.second;
    }
  }
  return std::nullopt;
}

Result<void> Request::ParseForm(int64_t limit) {
  // The first outcome, error or success, is returned by every later call, whatever limit it
  // passes.
  if (form_result_) return *form_result_;
  auto parse = [&]() -> Result<void> {
    const std::string& m = p_.method;
    if (m != "POST" && m != "PUT" && m != "PATCH") return Ok();
    std::string content_type = p_.header.Get("Content-Type");
    // With no Content-Type the body counts as octet-stream, so it is not read and the call
    // succeeds.
    if (content_type.empty()) content_type = "application/octet-stream";
    ASSIGN_OR_RETURN(MediaType mt, ParseMediaType(content_type));
    if (mt.type != "application/x-www-form-urlencoded") return Ok();
    auto body = ReadAll(body_, limit);
    if (!body) {
      // Keeps ErrBodyTooLarge, so Is still matches, but gives a fixed message.
      if (Is(body.error(), ErrBodyTooLarge)) return Error(ErrBodyTooLarge, "http: POST too large");
      return std::move(body).error();
    }
    post_form_ = ParseQuery(*body);
    return Ok();
  };
  form_result_ = parse();
  return *form_result_;
}

Result<void> Request::ParseMultipartForm(const MultipartLimits& limits) {
  if (multipart_) return Ok();
  ASSIGN_OR_RETURN(auto reader, NewMultipartReader(limits));
  auto form = ReadMultipartForm(*reader, limits);
  if (!form) {
    // The failure is cached, so later ParseForm, FormValue and PostFormValue calls do not read the
    // body again.
    form_result_ = form.error();
    return form.error();
  }
  multipart_ = std::move(*form);
  // Multipart fields answer FormValue and PostFormValue, as a URL-encoded body would.
  post_form_ = multipart_->values;
  form_result_ = Ok();
  return Ok();
}

std::string Request::FormValue(std::string_view key) {
  if (!form_result_) (void)ParseForm();
  // Has, not an empty Get, so a body field sent empty still hides the query's value.
  if (post_form_.Has(key)) return post_form_.Get(key);
  return Query().Get(key);
}

std::string Request::PostFormValue(std::string_view key) {
  if (!form_result_) (void)ParseForm();
  return post_form_.Get(key);
}

Result<std::unique_ptr<MultipartReader>> Request::NewMultipartReader(
    const MultipartLimits& limits) {
  ASSIGN_OR_RETURN(std::string boundary, MultipartBoundary(p_.header.Get("Content-Type")));
  // The reader reads through body_, so the body limit and byte count apply to it.
  return std::make_unique<MultipartReader>(body_, std::move(boundary), limits);
}

}  // namespace kelbrin::http
