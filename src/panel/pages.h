// The panel's page templates: parsed once at start from the files compiled
// into the program, frozen, and expanded with contextual escaping. Internal
// to the panel.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "templates/templates.h"

namespace ctemplate {
class TemplateDictionary;
}

namespace kelbrin::panel {

// The common frame of a page with the top bar and the side navigation
// ("page-top" and "page-end" around the page's own content).
struct pageFrame {
  // The page's name; the document title is it, " - " and the room name.
  std::string_view title;
  // The address of the navigation entry marked as the current page; ""
  // and addresses of no entry mark none.
  std::string_view nav;
  // Built-in scripts the head loads deferred ("/admin/crop.js").
  std::initializer_list<std::string_view> scripts = {};
  // The footer links the server version to its update page.
  bool versionLink = false;
};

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

  // Fills dict's pieces of the common page frame: the title, the
  // navigation with its marked entry, the scripts and the footer. The room
  // name ("BRAND") is the caller's, as a template-global value.
  static void fillPage(ctemplate::TemplateDictionary& dict, const pageFrame& f);
  // The same for the single-box pages ("box-top" and "box-end"): the box
  // shows the room name beside the logo, as the page heading when
  // brandHeading.
  static void fillBox(ctemplate::TemplateDictionary& dict, std::string_view title,
                      bool brandHeading);

  // The Content-Security-Policy of every page: nothing but this origin,
  // plus the shared inline style sheet and menu script by their hashes.
  const std::string& csp() const { return csp_; }

 private:
  pages() = default;
  templates::Set set_;
  std::string csp_;
};

}  // namespace kelbrin::panel
