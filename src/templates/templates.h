// Page templates compiled into the program: parsed once at start, frozen,
// and expanded with contextual escaping (HTML text, attributes, URLs, CSS).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ctemplate {
class TemplateCache;
class TemplateDictionary;
}  // namespace ctemplate

namespace kelbrin::templates {

class Set {
 public:
  Set();
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Parses text as the template name (for includes and Expand); fails
  // naming it when it does not parse. Only before Freeze.
  Result<void> Add(std::string_view name, std::string_view text);
  // Ends adding; expanding needs no lock from here on.
  void Freeze();

  // Expands the template name with dict into out. False when the template
  // is unknown or its expansion failed; out is then unusable.
  bool Expand(std::string_view name, const ctemplate::TemplateDictionary& dict,
              std::string* out) const;

 private:
  std::unique_ptr<ctemplate::TemplateCache> cache_;
};

// The text between the first open tag (written exactly so) and its close
// tag in source; "" when there is none.
std::string_view Between(std::string_view source, std::string_view open, std::string_view close);

// "'sha256-<base64>'" of text, as a Content-Security-Policy source.
std::string CSPHash(std::string_view text);

}  // namespace kelbrin::templates
