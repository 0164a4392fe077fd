// The look of the public link pages: the room's two colours (a primary
// colour that must read well on white, and an accent), and a small style
// sheet for the share download page. The style sheet is shown to outsiders
// on the server's own origin, so it is kept only in the normalised form of
// a closed grammar: a few selectors, properties and simple values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace kelbrin::identity {

inline constexpr char kShareThemeFile[] = "share-theme.json";
inline constexpr char kShareStyleFile[] = "share-style.css";
inline constexpr char kDefaultPrimary[] = "#000030";
inline constexpr char kDefaultAccent[] = "#00d3ff";
inline constexpr size_t kMaxShareCSS = 4096;

// The selectors a rule of the style sheet may have, one to a rule.
inline constexpr std::array<std::string_view, 10> kShareSelectors = {
    "header", "header strong", "main",        "h1",        "h2",
    ".card",  ".card img",     ".card .body", ".files li", "footer"};

// The properties a declaration may set, each with the one kind of value it
// takes: a colour ("#" and six hex digits), "cover" or "contain", or one
// length ("0", or a number with "px", "rem" or "%").
enum class ShareValue { kColor, kObjectFit, kLength };
struct ShareProperty {
  std::string_view name;
  ShareValue value;
};
inline constexpr std::array<ShareProperty, 9> kShareProperties = {{
    {"background-color", ShareValue::kColor},
    {"border-color", ShareValue::kColor},
    {"color", ShareValue::kColor},
    {"object-fit", ShareValue::kObjectFit},
    {"font-size", ShareValue::kLength},
    {"max-width", ShareValue::kLength},
    {"padding", ShareValue::kLength},
    {"gap", ShareValue::kLength},
    {"height", ShareValue::kLength},
}};

struct ShareTheme {
  std::string Primary;  // "#rrggbb", lower case
  std::string Accent;
  bool operator==(const ShareTheme&) const = default;
};

// The 24-bit value of "#" and six hex digits (either case).
std::optional<uint32_t> hexColor(std::string_view text);
// An 8-bit colour component in linear light.
double linearColor(uint8_t c);

// Both are colours, and the primary one has a contrast of at least 4.5:1
// against white.
bool ValidShareTheme(std::string_view primary, std::string_view accent);

// The saved theme, or the default one when none is saved or it is unusable.
ShareTheme ShareThemeFor(platform::Env& env, const std::string& data_dir);
// "invalid share theme", or the write's result; colours kept in lower case.
Result<void> SaveShareTheme(platform::Env& env, const std::string& data_dir,
                            std::string_view primary, std::string_view accent);
Result<void> ResetShareTheme(platform::Env& env, const std::string& data_dir);

// The style sheet in normal form: each rule as selector{property:value;...}
// without white space, values in lower case. Errors: "CSS is too long",
// "invalid CSS rule", "unsupported CSS selector", "invalid CSS
// declaration", "unsupported CSS property", "invalid CSS color", "invalid
// object fit", "invalid CSS length", "empty CSS rule". Only white space
// gives "".
Result<std::string> NormalizeShareCSS(std::string_view text);

// The saved style sheet, normalised again; "" when none is saved or it no
// longer normalises.
std::string ShareCSSFor(platform::Env& env, const std::string& data_dir);
// Saves the normalised form of text (the normalisation's error otherwise).
Result<void> SaveShareCSS(platform::Env& env, const std::string& data_dir, std::string_view text);
Result<void> ResetShareCSS(platform::Env& env, const std::string& data_dir);

}  // namespace kelbrin::identity
