// Option sets in the usual single-dash style: "-name value", "-name=value",
// "--name" as "-name", booleans given bare or as "-name=true|false".
// Parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"

namespace kelbrin::cmd {

// Returned by Parse after "-h", "-help" or "--help" printed the help.
inline const ErrorKind ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines an option; *target gets the default now and the value on Parse.
  // REQUIRES: target outlives the set; each name defined once.
  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);

  // Parses args. A bad option prints its complaint and the help to out and
  // is returned as the error; "-h" prints the help and returns ErrHelp.
  Result<void> Parse(const std::vector<std::string>& args, std::ostream& out);

  // What is left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and one entry per option in alphabetical order.
  std::string Help() const;

 private:
  struct Flag {
    std::string usage;
    std::string def;  // default as text
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };
  Error fail(std::string message, std::ostream& out) const;

  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted: the help lists them in order
  std::vector<std::string> rest_;
};

}  // namespace kelbrin::cmd
