// Byte streams of the HTTP layer: request bodies, multipart parts, client
// answers and upload sources all read through Reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelbrin::platform {
class RandomAccessFile;
}

namespace kelbrin::http {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream (for a
  // non-empty buf). An error is final: later reads repeat it or fail.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// Reads the whole stream, failing with ErrBodyTooLarge (errors.h) when it
// holds more than limit bytes.
Result<std::string> ReadAll(Reader& r, int64_t limit);

// Reads and drops everything up to the end of the stream.
Result<void> Discard(Reader& r);

// A reader over a copy of text.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A reader of length bytes of a file from offset on. The file must hold
// them: running out early is an error (the file shrank).
class FileRegionReader : public Reader {
 public:
  FileRegionReader(std::shared_ptr<platform::RandomAccessFile> file, int64_t offset,
                   int64_t length)
      : file_(std::move(file)), offset_(offset), left_(length) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::shared_ptr<platform::RandomAccessFile> file_;
  int64_t offset_;
  int64_t left_;
};

}  // namespace kelbrin::http
