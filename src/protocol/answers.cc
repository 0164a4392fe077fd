/*
 * Builds the fixed-shape answers the HTTP layer sends: JSON short errors whose status follows from
 * the code, the conflict answer, and plain-text errors. It also pulls the bearer token out of an
 * Authorization value.
 */
#include "protocol/answers.h"

#include "base/json.h"
#include "base/strings.h"

namespace kelbrin::protocol {
namespace {

int shortErrorStatus(std::string_view code) {
  if (code == kErrRevoked) return 401;
  if (code == kErrPending || code == kErrAccess || code == kErrAdminRequired) return 403;
  if (code == kErrOffset || code == kErrConflict) return 409;
  if (code == kErrQuota) return 413;
  if (code == kErrTooManyPending) return 429;
  if (code == kErrBusy) return 503;
  // Any code not listed falls back to 400, which covers kErrRequest, kErrPath, kErrInvite and
  // kErrHash.
  return 400;
}

}  // namespace

Answer ShortError(std::string_view code) {
  json::Value j;
  j["error"] = code;
  return Answer{shortErrorStatus(code), "application/json", json::Dump(j), false};
}

Answer ConflictAnswer(ErrorBody body) {
  body.Error = std::string(kErrConflict);
  return JSONAnswer(409, body);
}

Answer PlainError(int status, std::string_view text) {
  std::string body(text);
  body += '\n';
  return Answer{status, "text/plain; charset=utf-8", std::move(body), true};
}

Answer InternalError() { return PlainError(500, "internal error"); }
Answer NotFoundError() { return PlainError(404, "404 page not found"); }
Answer BadGatewayError() { return PlainError(502, "bad gateway"); }

std::optional<std::string> BearerToken(std::string_view authorization) {
  size_t blank = authorization.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  // Only the first space splits scheme from token; e.g. "BEARER   abc  " gives the scheme BEARER
  // and, after trimming, the token abc, while "Bearer abc def" is refused for its inner space.
  if (!EqualFoldASCII(authorization.substr(0, blank), "Bearer")) return std::nullopt;
  std::string_view token = TrimSpace(authorization.substr(blank + 1));
  if (token.empty() || token.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(token);
}

}  // namespace kelbrin::protocol
