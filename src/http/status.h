// Status codes and their standard reason texts.
#pragma once

#include <string_view>

namespace kelbrin::http {

// "Not Found" for 404; "" for a code without a standard text.
std::string_view StatusText(int code);

}  // namespace kelbrin::http
