// The answers of the synchronisation interface, as values the HTTP layer
// writes out: JSON records, short error bodies, the conflict body and the
// plain-text errors. Also the request-side rules: the bearer token and the
// JSON body limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/records.h"

namespace kelbrin::protocol {

struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  // Send "X-Content-Type-Options: nosniff".
  bool nosniff = false;
};

// A JSON request body is read up to this many bytes; a value that does not
// end within them is a malformed request.
inline constexpr size_t kMaxJSONBody = 1 << 20;

// Decodes a request body of which at most kMaxJSONBody bytes count; what
// follows the first JSON value is ignored.
template <typename T>
Result<void> DecodeRequestBody(std::string_view body, T* out) {
  return DecodeJSON(body.substr(0, kMaxJSONBody), out);
}

// Short error codes and their status codes.
inline constexpr std::string_view kErrRequest = "request";               // 400
inline constexpr std::string_view kErrPath = "path";                     // 400
inline constexpr std::string_view kErrInvite = "invite";                 // 400
inline constexpr std::string_view kErrHash = "hash";                     // 400
inline constexpr std::string_view kErrRevoked = "revoked";               // 401
inline constexpr std::string_view kErrPending = "pending";               // 403
inline constexpr std::string_view kErrAccess = "access";                 // 403
inline constexpr std::string_view kErrAdminRequired = "admin_required";  // 403
inline constexpr std::string_view kErrOffset = "offset";                 // 409
inline constexpr std::string_view kErrConflict = "conflict";             // 409
inline constexpr std::string_view kErrQuota = "quota";                   // 413
// Computers waiting for approval are at their limit: join with a code.
inline constexpr std::string_view kErrTooManyPending = "too_many_pending";  // 429
// Another request is working on the same upload: ask again shortly.
inline constexpr std::string_view kErrBusy = "busy";  // 503

// {"error": code} with the code's status. REQUIRES: code is one of the above.
Answer ShortError(std::string_view code);

// The 409 answer carrying body (its Error is set to "conflict").
Answer ConflictAnswer(ErrorBody body);

// Plain-text answers: the text and a line feed, nosniff.
Answer PlainError(int status, std::string_view text);
Answer InternalError();    // 500 "internal error"
Answer NotFoundError();    // 404 "404 page not found"
Answer BadGatewayError();  // 502 "bad gateway"

// A record as a JSON answer; "internal error" if it cannot be encoded.
template <typename T>
Answer JSONAnswer(int status, const T& record) {
  auto text = EncodeJSON(record);
  if (!text) return InternalError();
  return Answer{status, "application/json", std::move(*text), false};
}

// The token of an "Authorization" value "Bearer <token>" (scheme without
// regard to case, token trimmed, non-empty, without blanks); nullopt when
// the value holds no usable token.
std::optional<std::string> BearerToken(std::string_view authorization);

}  // namespace kelbrin::protocol
