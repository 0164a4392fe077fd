// The answer side of a handler: headers, status, and a body written as it
// is produced.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "http/headers.h"

namespace kelbrin::http {

class Request;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The answer's headers. Changes after the header was sent have no effect.
  virtual Headers& Header() = 0;
  // Fixes the status (200 if Write comes first); later calls are ignored.
  // The header itself is sent with the first flush.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Small bodies are buffered so that they get a
  // Content-Length; a larger one is sent as it comes, with the declared
  // Content-Length or else chunked. Fails once the connection failed, or
  // with ErrContentLength past a declared length.
  virtual Result<void> Write(std::string_view data) = 0;
  // Sends the header and everything buffered now.
  virtual Result<void> Flush() = 0;
  // Ends the connection without completing the answer, so the client sees
  // it cut off (for a failure after the answer started).
  virtual void Abort() = 0;
  // The status fixed so far (0 before WriteHeader and Write).
  virtual int Status() const = 0;
  // True once the header was sent.
  virtual bool HeaderSent() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error: "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options" "nosniff", the status, then text and a line feed.
void PlainError(ResponseWriter& w, int status, std::string_view text);
// PlainError 404 "404 page not found".
void NotFound(ResponseWriter& w);
// Sets Location and the status; GET and HEAD answers carry a short HTML note.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace kelbrin::http
