// Byte streams: the smallest reader and writer interfaces that hashing,
// archives and the HTTP layer pass between each other.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"

namespace kelbrin {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf. Gives 0 only at the end of the
  // stream (buf is never empty when called).
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Result<void> Write(std::string_view data) = 0;
};

// Reads from a string held by the caller.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

}  // namespace kelbrin
