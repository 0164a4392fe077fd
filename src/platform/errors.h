// Errors of the operating system, translated in one place.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelbrin::platform {

inline const ErrorKind ErrNotExist{"file does not exist"};
inline const ErrorKind ErrExist{"file already exists"};
inline const ErrorKind ErrPermission{"permission denied"};
inline const ErrorKind ErrTooLarge{"file too large"};
// An argument the operation cannot take (a folder where a file is needed).
inline const ErrorKind ErrInvalidArgument{"invalid argument"};
// An item is a symbolic link where links are not followed, or not of the
// type an operation needs (a file where a directory was asked for...).
inline const ErrorKind ErrUnexpectedType{"unexpected file type"};

// The errno behind an OS error.
struct OsErrorDetail : ErrorDetail {
  explicit OsErrorDetail(int e) : errnum(e) {}
  int errnum;
};

// "op path: <system text>", identified as ErrNotExist, ErrExist or
// ErrPermission where the errno means that.
Error OsError(std::string_view op, std::string_view path, int errnum);

}  // namespace kelbrin::platform
