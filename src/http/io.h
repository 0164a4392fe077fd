// Byte streams of the HTTP layer: request bodies, multipart parts, client
// answers and upload sources all read through Reader (base/io.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace kelbrin::platform {
class ReadableFile;
}

namespace kelbrin::http {

// Reads the whole stream, failing with ErrBodyTooLarge (errors.h) when it
// holds more than limit bytes.
Result<std::string> ReadAll(Reader& r, int64_t limit);

// Reads and drops everything up to the end of the stream.
Result<void> Discard(Reader& r);

// A reader over its own copy of text (base's StringReader borrows it).
class OwnedStringReader : public Reader {
 public:
  explicit OwnedStringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A reader of length bytes of a file from offset on. The file must hold
// them: running out early is an error (the file shrank).
class FileRegionReader : public Reader {
 public:
  FileRegionReader(std::shared_ptr<platform::ReadableFile> file, int64_t offset, int64_t length)
      : file_(std::move(file)), offset_(offset), left_(length) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::shared_ptr<platform::ReadableFile> file_;
  int64_t offset_;
  int64_t left_;
  bool positioned_ = false;
};

}  // namespace kelbrin::http
