// A Writer that keeps what it is given, and the size of every write.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"

namespace kelbrin::testutil {

class StringSink : public Writer {
 public:
  Result<void> Write(std::string_view d) override {
    writes.push_back(d.size());
    data.append(d);
    return Ok();
  }
  std::string data;
  std::vector<size_t> writes;
};

}  // namespace kelbrin::testutil
