// Streaming multipart/form-data: parts are read as they arrive, with limits
// on their number, their header size and their bytes, so that a hostile or
// broken message costs bounded memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/headers.h"
#include "http/io.h"
#include "http/url.h"

namespace kelbrin::platform {
class Env;
}

namespace kelbrin::http {

struct MultipartLimits {
  int64_t max_parts = 1000;               // ErrMultipartLimit past it
  int64_t max_part_header_bytes = 16384;  // one part's header block; ErrMultipartLimit
  int64_t max_part_bytes = -1;            // one part's body; ErrBodyTooLarge; -1: none
  int64_t max_total_bytes = -1;           // all part bodies; ErrBodyTooLarge; -1: none
  // ReadMultipartForm: bytes of non-file fields kept in memory together
  // (ErrBodyTooLarge past it). File parts always go to temporary files.
  int64_t max_memory = 10 << 20;
  // Where ReadMultipartForm puts file parts; "" for the system's temporary
  // directory.
  std::string temp_dir;
  platform::Env* env = nullptr;  // nullptr: the default Env
};

class MultipartReader;

// The boundary of a multipart/form-data (or multipart/mixed) Content-Type;
// ErrNotMultipart, ErrMissingBoundary.
Result<std::string> MultipartBoundary(std::string_view content_type);

// One part. Valid until the next NextPart call on its reader.
class MultipartPart : public Reader {
 public:
  const Headers& Header() const { return header_; }
  // The name parameter of a form-data Content-Disposition, else "".
  const std::string& FormName() const { return form_name_; }
  // The filename parameter as sent (it may hold directory parts); "" for a
  // plain field.
  const std::string& FileName() const { return file_name_; }
  bool HasFileName() const { return has_file_name_; }
  // Reads the part's body; 0 at its end.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  friend class MultipartReader;
  explicit MultipartPart(MultipartReader* r) : reader_(r) {}
  MultipartReader* reader_;
  Headers header_;
  std::string form_name_;
  std::string file_name_;
  bool has_file_name_ = false;
};

class MultipartReader {
 public:
  // REQUIRES: src outlives the reader; boundary non-empty.
  MultipartReader(Reader& src, std::string boundary, MultipartLimits limits);
  ~MultipartReader();

  // The next part, or nullptr after the closing delimiter. Whatever is left
  // of the previous part is skipped. Errors: ErrMalformed, ErrUnexpectedEOF
  // (message cut off), ErrMultipartLimit, or the source's error; errors are
  // final.
  Result<MultipartPart*> NextPart();

 private:
  friend class MultipartPart;
  Result<size_t> readPart(std::span<char> buf);
  Result<bool> fill();  // false at the end of the source
  Result<std::string> readLine(int64_t* budget);
  Result<void> readFirstBoundary();
  Result<void> readHeaders(MultipartPart& part);
  std::string_view window() const { return {buf_.data() + start_, end_ - start_}; }

  Reader& src_;
  std::string dash_boundary_;     // "--" boundary
  std::string nl_dash_boundary_;  // "\r\n--" boundary
  MultipartLimits limits_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool src_eof_ = false;
  int64_t parts_ = 0;
  int64_t total_bytes_ = 0;
  int64_t part_bytes_ = 0;
  bool started_ = false;
  bool part_done_ = true;
  bool done_ = false;
  std::optional<Error> err_;
  std::unique_ptr<MultipartPart> part_;
};

struct FilePart {
  std::string field;      // form name
  std::string file_name;  // as sent
  Headers header;
  std::string path;  // temporary file holding the content
  int64_t size = 0;
};

// A parsed form. Removes its temporary files when destroyed.
class MultipartForm {
 public:
  explicit MultipartForm(platform::Env* env) : env_(env) {}
  ~MultipartForm();
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  Values values;
  std::vector<FilePart> files;
  // The first file part of field, or nullptr.
  const FilePart* File(std::string_view field) const;

 private:
  platform::Env* env_;
};

// Reads every part: parts without a form name are skipped, fields (and file
// fields sent without a file name) are kept in memory (limits.max_memory),
// file parts are written to temporary files.
// On failure nothing is left on disk.
Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(MultipartReader& reader,
                                                         const MultipartLimits& limits);

}  // namespace kelbrin::http
