// bcrypt password hashes for the administrator password and link PINs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/env.h"

namespace kelbrin::bcrypt {

// The cost of every hash made here.
inline constexpr int kCost = 10;
// bcrypt looks at no more than this many bytes of a password.
inline constexpr size_t kMaxPassword = 72;

inline const ErrorKind ErrPasswordTooLong{"bcrypt: password longer than 72 bytes"};
inline const ErrorKind ErrPasswordNUL{"bcrypt: password holds a NUL byte"};

// A "$2b$" hash of password at cost with a salt of env's random bytes.
// ErrPasswordTooLong past kMaxPassword bytes (bcrypt would keep only a
// prefix), ErrPasswordNUL for a NUL byte (it would end the password early),
// the random source's error, or "bcrypt: hash failed".
Result<std::string> Hash(platform::Env& env, std::string_view password, int cost = kCost);

// True only when hash is a well-formed "$2a$", "$2b$" or "$2y$" hash and
// password, which Hash would accept, hashes to it. The final comparison
// takes the same time wherever the two differ. Thread-safe.
bool Matches(std::string_view hash, std::string_view password);

}  // namespace kelbrin::bcrypt
