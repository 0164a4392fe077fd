// The panel's page templates: parsed once at start from the files compiled
// into the program, frozen, and expanded with contextual escaping. Internal
// to the panel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "templates/templates.h"

namespace kelbrin::panel {

class pages {
 public:
  // Parses every built-in template; the first that fails to parse is named
  // in the error.
  static Result<std::unique_ptr<pages>> Load();
  ~pages();

  // Expands the template name ("home.html") with dict into out. False when
  // the template is unknown or its expansion failed; out is then unusable.
  bool expand(std::string_view name, const ctemplate::TemplateDictionary& dict,
              std::string* out) const;

  // The Content-Security-Policy of every page: nothing but this origin,
  // plus the shared inline style sheet and menu script by their hashes.
  const std::string& csp() const { return csp_; }

 private:
  pages() = default;
  templates::Set set_;
  std::string csp_;
};

}  // namespace kelbrin::panel
