// Fuzzes the share style sheet's normaliser. Its output goes unescaped into
// a style element of a public page: what it accepts must normalise to
// itself and hold only characters of the grammar's own output.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/share_theme.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool grammarCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == ' ' || c == '.' || c == '#' || c == '-' || c == '%' || c == ':' || c == ';' ||
         c == '{' || c == '}';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto normal = kelbrin::identity::NormalizeShareCSS(text);
  if (!normal) return 0;
  for (char c : *normal) check(grammarCharacter(c));
  auto again = kelbrin::identity::NormalizeShareCSS(*normal);
  check(again && *again == *normal);
  return 0;
}
