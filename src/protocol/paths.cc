/*
 * Applies the shared rules to "/"-separated relative paths. Most checks walk the elements with
 * anyElement and test each one with a predicate. CleanPath first refuses bad bytes and a leading
 * slash, then normalises to NFC through utf8proc, and only then checks the elements of the result.
 * FoldPath gives a case-folded key for comparing names, and the bundle and website tests look at
 * the last, enclosing or first elements.
 */
#include "protocol/paths.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "base/strings.h"
#include "protocol/utf8.h"

namespace kelbrin::protocol {
namespace {

// Calls fn for each "/"-separated element; stops early when fn gives true
// and reports whether it did.
template <typename Fn>
bool anyElement(std::string_view path, Fn fn) {
  // A path without "/" is one element, and an empty path gives fn one empty element. "a//b" gives
  // "a", "" and "b", and "a/" ends with "".
  for (;;) {
    size_t slash = path.find('/');
    if (fn(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool ignoredElement(std::string_view e) {
  static constexpr std::string_view kFolded[] = {".ds_store", "thumbs.db", "desktop.ini", ".git",
                                                 "node_modules"};
  for (auto name : kFolded) {
    if (FoldMatchesASCII(e, name)) return true;
  }
  // These prefixes are compared byte for byte, so ".Kelbrin-backup-1" is not ignored.
  return e.starts_with("~$") || e.starts_with(".kelbrin-stage-") ||
         e.starts_with(".kelbrin-backup-");
}

std::string_view firstElement(std::string_view path) { return path.substr(0, path.find('/')); }

}  // namespace

Result<std::string> CleanPath(std::string_view text) {
  // The NUL check matters beyond validity, because utf8proc reads the copy below only up to its
  // first NUL.
  if (text.empty() || text.find('\\') != std::string_view::npos ||
      text.find('\0') != std::string_view::npos || text.front() == '/' || !ValidUTF8(text)) {
    return ErrInvalidPath;
  }
  // utf8proc wants a NUL-terminated text; the text holds no NUL (checked above).
  std::string input(text);
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(input.c_str()), 0, &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_NULLTERM | UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // The owner frees utf8proc's result with std::free on every return below, including the failure
  // return.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  if (n < 0) return ErrInvalidPath;
  std::string clean(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  bool bad =
      anyElement(clean, [](std::string_view e) { return e.empty() || e == "." || e == ".."; });
  if (bad) return ErrInvalidPath;
  return clean;
}

bool Ignored(std::string_view path) { return anyElement(path, ignoredElement); }

bool PublishablePath(std::string_view path) {
  bool hidden = anyElement(path, [](std::string_view e) {
    // An empty path yields one empty element, so it is never publishable.
    return e.empty() || e.front() == '.' || FoldMatchesASCII(e, "_kelbrin") ||
           FoldMatchesASCII(e, "indsendt");
  });
  return !hidden && !Ignored(path);
}

bool IsQuilloPath(std::string_view path) {
  // Without a "/", rfind gives npos, and npos + 1 wraps to 0, so the whole path counts as the last
  // element.
  std::string_view last = path.substr(path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  return dot != std::string_view::npos && FoldMatchesASCII(last.substr(dot), ".quillo");
}

bool InsideBundle(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  // Only folders above the last element count, so for "Sites/Home.quillo" just "Sites" is checked.
  return anyElement(path.substr(0, slash), IsQuilloPath);
}

std::string FoldPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    auto c = static_cast<unsigned char>(path.front());
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      path.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(path);
    // Invalid bytes and a literal U+FFFD both decode to the replacement character. Copying the
    // input bytes keeps either one unchanged.
    if (r.value == kReplacementChar) {
      out.append(path.substr(0, r.size));
    } else {
      // The lower case of the upper case is the simple case folding, except
      // for the dotted capital and the dotless small i, which folding keeps
      // apart from "i".
      auto cp = static_cast<utf8proc_int32_t>(r.value);
      if (cp != 0x130 && cp != 0x131) cp = utf8proc_tolower(utf8proc_toupper(cp));
      // Four bytes hold any UTF-8 encoding.
      utf8proc_uint8_t buf[4];
      out.append(reinterpret_cast<const char*>(buf),
                 static_cast<size_t>(utf8proc_encode_char(cp, buf)));
    }
    path.remove_prefix(r.size);
  }
  return out;
}

bool IsWebsitePath(std::string_view path) {
  return FoldMatchesASCII(firstElement(path), "websites");
}

bool IsLegacyWebsitePath(std::string_view path) {
  return FoldMatchesASCII(firstElement(path), "website");
}

}  // namespace kelbrin::protocol
