// Content sniffing after the WHATWG MIME Sniffing standard, for the types
// browsers commonly need: HTML, XML, PDF, PostScript, text with or without a
// byte order mark, the web image formats, common audio, video and font
// formats, and archives.
#pragma once

#include <string>
#include <string_view>

namespace kelbrin::http {

// Looks at the first 512 bytes of data; always gives a valid type, at worst
// "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace kelbrin::http
