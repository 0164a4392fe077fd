// File serving as browsers and download tools expect it: Content-Length,
// byte ranges (one, or several as multipart/byteranges), 416 for ranges
// outside the content, Last-Modified with If-Modified-Since and
// If-Unmodified-Since, If-Range, ETag conditions when the caller set an
// ETag, and HEAD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "http/request.h"
#include "http/response.h"

namespace kelbrin::platform {
class ReadableFile;
}

namespace kelbrin::http {

// The type for a file name's extension ("" when unknown), for the common
// web types: ".html" gives "text/html; charset=utf-8".
std::string TypeByExtension(std::string_view name);

// Answers r with size bytes of content (read from its start; the read
// position is moved). The Content-Type is the one already
// set on w, else TypeByExtension(name), else sniffed from the first 512
// bytes. mod_time (unless zero) gives Last-Modified and the date conditions.
// A read failure after the answer started ends the connection (the client
// sees a cut-off answer, never wrong bytes as whole).
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, const Time& mod_time,
                  int64_t size, platform::ReadableFile& content);

// Opens path and serves it with ServeContent under its base name and
// modification time; 404 "404 page not found" unless it is a regular file.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

}  // namespace kelbrin::http
