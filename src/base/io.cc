/*
 * StringReader copies what fits into buf and drops it from the front, so once drained it reads 0.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace kelbrin {

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

}  // namespace kelbrin
