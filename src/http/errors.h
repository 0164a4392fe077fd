// Shared error values of the HTTP layer.
#pragma once

#include "base/error.h"

namespace kelbrin::http {

// A request body (or form, or part) is longer than its limit.
inline const ErrorKind ErrBodyTooLarge{"http: request body too large"};
// Serve returned because Shutdown or Close was called.
inline const ErrorKind ErrServerClosed{"http: Server closed"};
// The peer closed the stream before a message was complete.
inline const ErrorKind ErrUnexpectedEOF{"unexpected EOF"};
// A body, form or multipart message is malformed.
inline const ErrorKind ErrMalformed{"http: malformed message"};
// The request is not of the content type the parser expects.
inline const ErrorKind ErrNotMultipart{"request Content-Type isn't multipart/form-data"};
inline const ErrorKind ErrMissingBoundary{"no multipart boundary param in Content-Type"};
// A multipart message has more parts or header bytes than allowed.
inline const ErrorKind ErrMultipartLimit{"multipart: message too large"};
// The client waited too long for the answer headers.
inline const ErrorKind ErrHeaderTimeout{"http: timeout awaiting response headers"};
// The client could not complete the exchange (connect, TLS, I/O, time-out).
inline const ErrorKind ErrTransport{"http: transport error"};
// A handler wrote more than the Content-Length it declared.
inline const ErrorKind ErrContentLength{"http: wrote more than the declared Content-Length"};

}  // namespace kelbrin::http
