/*
 * Makes up names for the synchronisation. SanitizePerson filters a person's text rune by rune into
 * letters, digits and single separators. ConflictName places that name and the time to the minute
 * between a path's stem and its extension, asking exists about numbered variants until one is
 * free.
 */
#include "protocol/names.h"

#include <fmt/format.h>

#include "protocol/utf8.h"

namespace kelbrin::protocol {
namespace {

constexpr size_t kMaxPersonChars = 40;

// Removes trailing blanks and hyphens. A text made only of those becomes empty, because
// find_last_not_of then gives npos.
void trimSeparatorsAtEnd(std::string& s) {
  size_t end = s.find_last_not_of(" -");
  s.erase(end == std::string::npos ? 0 : end + 1);
}

}  // namespace

std::string SanitizePerson(std::string_view text) {
  std::string out;
  size_t chars = 0;                // characters in out
  size_t cut = std::string::npos;  // byte offset of its character number 41
  bool separated = false;
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    std::string_view bytes = text.substr(0, r.size);
    text.remove_prefix(r.size);
    if (IsLetterOrDigit(r.value)) {
      out.append(bytes);
      separated = false;
    } else if (r.value == ' ' || r.value == '-') {
      // Drops a leading separator and any separator that follows another, so "Jens - Ole" keeps
      // only the blank.
      if (out.empty() || separated) continue;
      out.push_back(static_cast<char>(r.value));
      separated = true;
    } else {
      continue;
    }
    // Records where the 41st kept character starts. For 39 "a" followed by " bbb", the cut falls
    // at byte 40, before the first "b", and the trim below then removes the blank.
    if (++chars == kMaxPersonChars + 1) cut = out.size() - bytes.size();
  }
  // A separator never starts out, so only its end needs trimming, and
  // cutting before or after that trim gives the same first 40 characters.
  if (cut != std::string::npos) out.erase(cut);
  trimSeparatorsAtEnd(out);
  return out.empty() ? "unknown" : out;
}

std::string ConflictName(std::string_view path, std::string_view person, const Time& t,
                         const ExistsFn& exists) {
  std::string who = SanitizePerson(person);
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  std::string_view last = path.substr(dir.size());
  size_t dot = last.rfind('.');
  // The extension runs from the last dot of the last element. So "arkiv.tar.gz" keeps the stem
  // "arkiv.tar", and ".env" has an empty stem.
  std::string_view ext = dot == std::string_view::npos ? "" : last.substr(dot);
  std::string_view stem = last.substr(0, last.size() - ext.size());
  Time::Civil c = t.ToCivil();
  std::string when =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute);

  std::string first = fmt::format("{}{} - {} {}{}", dir, stem, who, when, ext);
  if (!exists || !exists(first)) return first;
  // Numbering starts at 2 and counts up until exists reports a free name.
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}{} - {} {} {}{}", dir, stem, who, when, n, ext);
    if (!exists(candidate)) return candidate;
  }
}

}  // namespace kelbrin::protocol
