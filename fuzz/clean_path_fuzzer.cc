// Fuzzes the path rules: CleanPath's output must itself be clean, and the
// other rules must hold on any text without crashing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "protocol/names.h"
#include "protocol/paths.h"

using namespace kelbrin::protocol;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto clean = CleanPath(text);
  if (clean) {
    const std::string& c = *clean;
    check(!c.empty() && c.front() != '/' && c.back() != '/');
    check(c.find('\\') == std::string::npos && c.find('\0') == std::string::npos);
    check(c.find("//") == std::string::npos && kelbrin::ValidUTF8(c));
    check(c != "." && c != ".." && !c.starts_with("./") && !c.starts_with("../"));
    check(c.find("/./") == std::string::npos && c.find("/../") == std::string::npos);
    check(!c.ends_with("/.") && !c.ends_with("/.."));
    auto again = CleanPath(c);
    check(again && *again == c);  // NFC is stable
    // Publishable paths are never ignored.
    check(!PublishablePath(c) || !Ignored(c));
  } else {
    check(clean.error().kind() == &ErrInvalidPath);
  }
  (void)IsQuilloPath(text);
  (void)IsWebsitePath(text);
  (void)IsLegacyWebsitePath(text);
  std::string person = SanitizePerson(text);
  check(!person.empty() && kelbrin::ValidUTF8(person));
  check(person.front() != ' ' && person.front() != '-');
  check(person.back() != ' ' && person.back() != '-');
  return 0;
}
