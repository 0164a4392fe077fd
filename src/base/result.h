// Result<T>: a value or an Error, with std::expected's member names.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace kelbrin {

// Holds exactly one of a T (variant index 0) or an Error (index 1). Constructors are implicit, so
// a function can return a T, an Error or an ErrorKind directly. Reading the wrong side makes
// std::get throw std::bad_variant_access, so check has_value() first.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // Lets values convertible to T, such as a string literal for Result<std::string>, build the
  // value in place; excluding T, Error and Result keeps an Error argument on the error
  // constructors.
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
      Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}                 // NOLINT
  Result(const Error& err) : v_(std::in_place_index<1>, err) {}               // NOLINT
  Result(Error&& err) : v_(std::in_place_index<1>, std::move(err)) {}         // NOLINT
  // A bare ErrorKind is wrapped into an Error, so returning a kind yields a failed Result.
  Result(const ErrorKind& kind) : v_(std::in_place_index<1>, Error(kind)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // The fallback is cast to T, so a const char* works for std::string; the held value is copied
  // from this const Result.
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

// Stores only an optional Error, where empty means success, so a default-constructed Result<void>,
// and therefore Ok(), succeeds.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(const Error& err) : err_(err) {}               // NOLINT
  Result(Error&& err) : err_(std::move(err)) {}         // NOLINT
  Result(const ErrorKind& kind) : err_(Error(kind)) {}  // NOLINT

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

inline Result<void> Ok() { return {}; }

namespace internal {
[[noreturn]] void MustFailed(const char* expr, const Error& err, const char* file, int line);
}  // namespace internal

}  // namespace kelbrin

#define KELBRIN_CONCAT_INNER_(a, b) a##b
#define KELBRIN_CONCAT_(a, b) KELBRIN_CONCAT_INNER_(a, b)

// Returns the error of a Result<...> expression from the enclosing function.
#define RETURN_IF_ERROR(expr)                                        \
  do {                                                               \
    auto&& kelbrin_result_ = (expr);                                 \
    if (!kelbrin_result_) return std::move(kelbrin_result_).error(); \
  } while (0)

// ASSIGN_OR_RETURN(auto x, expr): declares/assigns the value or returns the error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(KELBRIN_CONCAT_(kelbrin_result_, __LINE__), lhs, expr)
// tmp carries __LINE__ so separate uses in one scope get distinct names. The expansion is bare
// statements, not a block, so a variable declared in lhs stays visible afterwards, but two uses on
// one line clash.
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp) return std::move(tmp).error();     \
  lhs = std::move(tmp).value()

// MUST(expr): the value of a Result whose failure would be a bug; aborts otherwise.
#define MUST(expr)                                                                 \
  ([&](auto&& r) -> decltype(auto) {                                               \
    if (!r) ::kelbrin::internal::MustFailed(#expr, r.error(), __FILE__, __LINE__); \
    return std::move(r).value();                                                   \
  }((expr)))
