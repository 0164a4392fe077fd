// The engine's error values, tested by identity (wrapped or not).
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "protocol/records.h"

namespace kelbrin::client {

// The server refuses this computer's token (401).
inline const ErrorKind ErrRevoked{"client: revoked"};
// The computer is not approved yet (403).
inline const ErrorKind ErrPending{"client: pending"};
// The server has no room for the upload (413).
inline const ErrorKind ErrQuota{"client: quota"};
// The server no longer knows the upload or it is out of step.
inline const ErrorKind ErrOffset{"client: offset"};
// The server found content other than the hash an upload named (400
// "hash"): the file changed while it was sent.
inline const ErrorKind ErrContent{"client: content differs from its hash"};
// The local item changed while an action ran; a later turn repeats it.
inline const ErrorKind ErrRetry{"client: retry"};
// A request got no answer: the server could not be reached, or the
// exchange failed before the answer's headers. The message is the HTTP
// client's.
inline const ErrorKind ErrUnreachable{"client: server unreachable"};
// The server rejected the invitation code.
inline const ErrorKind ErrInvite{
    "invitation code is invalid, expired, or already used; request a new code from the "
    "administrator"};
// A 409 answer: the server's copy changed. The error carries the body.
inline const ErrorKind ErrConflict{"client: conflict"};

struct ConflictDetail : ErrorDetail {
  explicit ConflictDetail(protocol::ErrorBody b) : body(std::move(b)) {}
  protocol::ErrorBody body;
};

// "client: conflict" carrying body.
Error conflictError(protocol::ErrorBody body);

// The body a conflict error carries, or nullptr for other errors.
inline const protocol::ErrorBody* conflictBody(const Error& err) {
  const auto* d = As<ConflictDetail>(err);
  return d ? &d->body : nullptr;
}

// True for the errors that end a sync loop: revoked and pending.
inline bool errorsIsStop(const Error& err) { return Is(err, ErrRevoked) || Is(err, ErrPending); }

// True for the errors that end a turn rather than one path's action: the
// stop errors, a server that does not answer (every other path would fail
// alike) and the end of the turn's context. Any other failure belongs to
// its path, which is passed over while the others go on.
inline bool errorsEndTurn(const Error& err) {
  return errorsIsStop(err) || Is(err, ErrUnreachable) || Is(err, ErrCanceled) ||
         Is(err, ErrDeadlineExceeded);
}

}  // namespace kelbrin::client
