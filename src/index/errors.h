// Shared error values of the store; callers test them with Is().
#pragma once

#include "base/error.h"

namespace kelbrin::index {

// No such row, or the row is not in a state that the operation accepts.
inline const ErrorKind ErrNotFound{"not found"};
// A precondition on the current state failed (base hash, generation, status).
inline const ErrorKind ErrConflict{"conflict"};
// An invitation code that is unknown, expired or already used.
inline const ErrorKind ErrInvite{"invite"};
// Upload progress at the wrong offset.
inline const ErrorKind ErrOffset{"offset"};
// Too many review answers within an hour.
inline const ErrorKind ErrRateLimit{"rate limit"};
// A role other than "sync", "admin" or "website".
inline const ErrorKind ErrInvalidRole{"invalid role"};

}  // namespace kelbrin::index
