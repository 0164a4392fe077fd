/*
 * Keeps the public share pages' look in two files under the data directory: a two-colour theme as
 * JSON and a small style sheet. Every save validates first and writes through atomicWrite. Every
 * read re-checks the file and falls back instead of failing: the default colours for the theme, ""
 * for the style sheet. The style sheet grammar is closed. NormalizeShareCSS splits the text into
 * rules, checks each selector against kShareSelectors, and hands each declaration to
 * declaration(), which checks it against kShareProperties and the value kind that property takes.
 * Reset removes the file, and a file already gone counts as success.
 */
#include "identity/share_theme.h"

#include <cmath>

#include "base/json.h"
#include "base/strings.h"
#include "identity/identity.h"
#include "platform/errors.h"
#include "platform/path.h"

namespace kelbrin::identity {
namespace {

// Byte limit for reading the theme JSON. The test shows that a valid theme padded past 1024 bytes
// falls back to the defaults.
constexpr int64_t kMaxThemeFile = 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "0"; 1 to 9999 without a leading zero and "px", "rem" or "%"; or 1 to 9
// with an optional single decimal and "rem".
bool isLength(std::string_view v) {
  // A bare zero is the only length allowed to start with '0', so "0px" and "01px" are refused.
  if (v == "0") return true;
  size_t digits = 0;
  while (digits < v.size() && isDigit(v[digits])) ++digits;
  // Takes 1 to 4 leading digits with no leading zero, so 1 to 9999. The rest must be exactly the
  // unit, so "10PX", "2em" and "4px 8px" fail here.
  if (digits >= 1 && digits <= 4 && v[0] != '0') {
    std::string_view unit = v.substr(digits);
    if (unit == "px" || unit == "rem" || unit == "%") return true;
  }
  // Takes exactly six characters, digit.digit then "rem", as in "1.5rem". "0.5rem" and "1.25rem"
  // are refused.
  return v.size() == 6 && v[0] >= '1' && v[0] <= '9' && v[1] == '.' && isDigit(v[2]) &&
         v.substr(3) == "rem";
}

// Only ASCII A-Z are changed. Everything else, including non-ASCII bytes, is left as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Appends one declaration's normal form, or gives its error.
Result<void> declaration(std::string_view piece, std::string& out) {
  // Splits at the first colon, so "color:#000:1" tries to check "#000:1" as a colour and fails
  // there.
  size_t colon = piece.find(':');
  if (colon == std::string_view::npos) return Error::New("invalid CSS declaration");
  std::string_view property = TrimSpace(piece.substr(0, colon));
  std::string_view value = TrimSpace(piece.substr(colon + 1));
  const ShareProperty* known = nullptr;
  // Compares names exactly and by case, so "Color" is unsupported. If a name occurred twice, the
  // last match would win.
  for (const ShareProperty& p : kShareProperties) {
    if (p.name == property) known = &p;
  }
  if (known == nullptr) return Error::New("unsupported CSS property");
  switch (known->value) {
    case ShareValue::kColor:
      if (!hexColor(value)) return Error::New("invalid CSS color");
      break;
    case ShareValue::kObjectFit:
      // These values must already be lower case, because they are compared before lower() is
      // applied.
      if (value != "cover" && value != "contain") return Error::New("invalid object fit");
      break;
    case ShareValue::kLength:
      if (!isLength(value)) return Error::New("invalid CSS length");
      break;
  }
  // The property name is copied as matched, while the value is lower-cased. In practice only hex
  // digits change case, e.g. "#ABCDEF" becomes "#abcdef".
  out.append(property).append(":").append(lower(value)).append(";");
  return Ok();
}

Result<void> removeMissingOk(platform::Env& env, const std::string& path) {
  auto removed = env.Remove(path);
  // A file that is already gone counts as removed, so calling a reset twice succeeds.
  if (!removed && Is(removed.error(), platform::ErrNotExist)) return Ok();
  return removed;
}

}  // namespace

// Needs exactly '#' and six hex digits in either case. For example, "#0A0b0c" gives 0x0a0b0c, and
// "#fff", "white" or a trailing space give nullopt.
std::optional<uint32_t> hexColor(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  uint32_t v = 0;
  for (char c : text.substr(1)) {
    int d = isDigit(c)               ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

double linearColor(uint8_t byte) {
  const double c = byte / 255.0;
  // Converts an sRGB component to linear light. Gray 0x76 (118) gives c ≈ 0.4627, and
  // ((c+0.055)/1.055)^2.4 ≈ 0.181.
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

bool ValidShareTheme(std::string_view primary, std::string_view accent) {
  auto p = hexColor(primary);
  // The accent only has to parse as a colour. Only the primary colour is checked for contrast.
  if (!p || !hexColor(accent)) return false;
  // Computes relative luminance by shifting out red, green and blue. For a gray all three terms
  // match, and the weights sum to 1, so l equals the linear value.
  const double l = 0.2126 * linearColor(static_cast<uint8_t>(*p >> 16)) +
                   0.7152 * linearColor(static_cast<uint8_t>(*p >> 8)) +
                   0.0722 * linearColor(static_cast<uint8_t>(*p));
  // Compares against white, whose luminance is 1. For #767676, 1.05/(0.181+0.05) ≈ 4.54 passes;
  // for #777777, l ≈ 0.1845 gives ≈ 4.48 and fails.
  return (1.0 + 0.05) / (l + 0.05) >= 4.5;
}

ShareTheme ShareThemeFor(platform::Env& env, const std::string& data_dir) {
  const ShareTheme fallback{kDefaultPrimary, kDefaultAccent};
  auto text = env.ReadRegularFile(platform::PathJoin({data_dir, kShareThemeFile}), kMaxThemeFile);
  // A missing, unreadable or over-long file gives the default theme.
  if (!text) return fallback;
  auto doc = json::ParseWhole(*text);
  if (!doc || !doc->is_object()) return fallback;
  ShareTheme t;
  // Both keys must read as strings. A failure here, bad JSON, or a colour pair that fails the
  // contrast check all return the defaults, never an error.
  if (!json::ObjectReader()
           .String("primary", &t.Primary)
           .String("accent", &t.Accent)
           .Read(*doc, "ShareTheme")) {
    return fallback;
  }
  // Strings are returned as stored, with no lower-casing on read. Saves lower-case them.
  return ValidShareTheme(t.Primary, t.Accent) ? t : fallback;
}

Result<void> SaveShareTheme(platform::Env& env, const std::string& data_dir,
                            std::string_view primary, std::string_view accent) {
  if (!ValidShareTheme(primary, accent)) return Error::New("invalid share theme");
  json::Value doc;
  // Checks the original text first, then stores it in lower case, so "#1A2B3C" reads back as
  // "#1a2b3c".
  doc["primary"] = lower(primary);
  doc["accent"] = lower(accent);
  return atomicWrite(env, platform::PathJoin({data_dir, kShareThemeFile}), json::Dump(doc));
}

Result<void> ResetShareTheme(platform::Env& env, const std::string& data_dir) {
  return removeMissingOk(env, platform::PathJoin({data_dir, kShareThemeFile}));
}

Result<std::string> NormalizeShareCSS(std::string_view text) {
  // Checks the size before parsing, so a valid sheet of 4097 bytes is refused. Exactly 4096 bytes
  // passes.
  if (text.size() > kMaxShareCSS) return Error::New("CSS is too long");
  std::string out;
  std::string_view rest = text;
  while (!TrimSpace(rest).empty()) {
    // A rule: a selector part of at least one character, then a body; no
    // braces inside either.
    size_t open = rest.find_first_of("{}");
    // open == 0 means there is no selector text before '{'. A '}' found first, as in a stray "}"
    // left after a rule, also makes the rule invalid.
    if (open == 0 || open == std::string_view::npos || rest[open] != '{') {
      return Error::New("invalid CSS rule");
    }
    size_t close = rest.find_first_of("{}", open + 1);
    // The next brace must close the rule. A nested '{', as in "@media print{main{", is refused, so
    // no braces appear inside a body.
    if (close == std::string_view::npos || rest[close] != '}') {
      return Error::New("invalid CSS rule");
    }
    std::string_view selector = TrimSpace(rest.substr(0, open));
    bool known = false;
    // Matches only after trimming the ends. Inner spacing must match exactly, so "header  strong",
    // "h1,h2" and a leading comment are unsupported.
    for (std::string_view s : kShareSelectors) known = known || s == selector;
    if (!known) return Error::New("unsupported CSS selector");
    out.append(selector).append("{");
    std::string_view body = rest.substr(open + 1, close - open - 1);
    bool any = false;
    while (!body.empty()) {
      size_t semi = body.find(';');
      std::string_view piece = TrimSpace(body.substr(0, semi));
      // Empty pieces between semicolons are skipped, so ";;" and a missing final ';' are both
      // accepted.
      body = semi == std::string_view::npos ? std::string_view() : body.substr(semi + 1);
      if (piece.empty()) continue;
      RETURN_IF_ERROR(declaration(piece, out));
      any = true;
    }
    // A body with no declaration is refused, e.g. "main{}" or "main{;;}".
    if (!any) return Error::New("empty CSS rule");
    out.append("}");
    // Consumes the rule through its '}'. Trailing white space then ends the loop, while any other
    // leftover text must form another rule.
    rest.remove_prefix(close + 1);
  }
  return out;
}

std::string ShareCSSFor(platform::Env& env, const std::string& data_dir) {
  auto text = env.ReadRegularFile(platform::PathJoin({data_dir, kShareStyleFile}), kMaxShareCSS);
  // Normalises on every read, so a file edited by hand into something the grammar refuses yields
  // "" rather than its text.
  if (!text) return "";
  auto normal = NormalizeShareCSS(*text);
  return normal ? *normal : "";
}

Result<void> SaveShareCSS(platform::Env& env, const std::string& data_dir, std::string_view text) {
  // The normal form is saved, so the file holds what ShareCSSFor would return for it.
  ASSIGN_OR_RETURN(std::string normal, NormalizeShareCSS(text));
  return atomicWrite(env, platform::PathJoin({data_dir, kShareStyleFile}), normal);
}

Result<void> ResetShareCSS(platform::Env& env, const std::string& data_dir) {
  return removeMissingOk(env, platform::PathJoin({data_dir, kShareStyleFile}));
}

}  // namespace kelbrin::identity
