/*
 * FlagSet keeps each option in a sorted map together with a pointer to its target and its default
 * as text. Parse walks the arguments left to right and writes values through those pointers. It
 * stops at the first non-option or after "--" and keeps the rest. Help renders the map in key
 * order. Every complaint goes through fail, which prints the message and then the help before
 * returning the message as the error.
 */
#include "cmd/kelbrin/flags.h"

#include "base/strings.h"

namespace kelbrin::cmd {
namespace {

// Exactly six spellings are accepted for each truth value; anything else, such as "yes" or an
// empty string, yields nullopt and becomes a parse error.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target, std::string def,
                     std::string usage) {
  *target = def;
  flags_[name] = Flag{std::move(usage), std::move(def), target, nullptr};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  // The default is kept as "true" or "false" text so that Help can mark a true default.
  flags_[name] = Flag{std::move(usage), def ? "true" : "false", nullptr, target};
}

Error FlagSet::fail(std::string message, std::ostream& out) const {
  out << message << '\n' << Help();
  return Error::New(std::move(message));
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any word not starting with '-' ends the options; it and every later word stay
    // in rest_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      // Exactly "--" is consumed and ends parsing, so the words after it are kept even when they
      // look like options.
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // After one or two dashes are stripped, an empty name or one starting with '-' ("---config")
    // or '=' ("-=x") is rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s, out);
    }
    ++i;
    std::optional<std::string> value;
    // The first '=' splits name from value, so "invite=x=y" gives the name "invite" and the value
    // "x=y"; the search can start at 1 because name[0] is already known not to be '='.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are treated specially only when the set does not define them itself.
      if (name == "help" || name == "h") {
        out << Help();
        return ErrHelp;
      }
      return fail("flag provided but not defined: -" + name, out);
    }
    Flag& flag = it->second;
    if (flag.boolean != nullptr) {
      // A bare boolean never takes the next word: "-debug false" sets true, and "false" then ends
      // parsing as the first leftover argument.
      if (!value) {
        *flag.boolean = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) {
        return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error",
                    out);
      }
      *flag.boolean = *b;
      continue;
    }
    // A text option without "=" consumes the next word whatever it is, so "-config -debug" sets
    // config to "-debug".
    if (!value && i < args.size()) value = args[i++];
    if (!value) return fail("flag needs an argument: -" + name, out);
    *flag.text = *value;
  }
  // At this point i counts every consumed word, "--" included.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

std::string FlagSet::Help() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (flag.text != nullptr) line += " string";
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = flag.usage;
    // Each newline in the usage gains the same indent; p advances 6, the length of the inserted
    // "\n    \t", so the newline just written is not matched again.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    // An empty text default and a false boolean default are left out of the help.
    if (flag.text != nullptr && !flag.def.empty()) line += " (default " + Quote(flag.def) + ")";
    if (flag.boolean != nullptr && flag.def == "true") line += " (default true)";
    out += line + "\n";
  }
  return out;
}

}  // namespace kelbrin::cmd
