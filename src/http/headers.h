// Header fields of a request or an answer: names compared without regard to
// case, values in the order they were added.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace kelbrin::http {

// "content-type" -> "Content-Type": each dash-separated word with a capital
// first letter and the rest in lower case. A name holding a character that
// is not valid in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  // The first value of name, or nullopt when absent.
  std::optional<std::string> Find(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  // Replaces every value of name with value. Names are stored canonically.
  void Set(std::string_view name, std::string_view value);
  // Adds a value after the existing ones.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  // Every field in order, one entry per value.
  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True when the comma-separated header value list of name holds token
// (compared without regard to case), e.g. HasToken(h, "Connection", "close").
bool HasToken(const Headers& h, std::string_view name, std::string_view token);

}  // namespace kelbrin::http
