/*
 * Holds the panel's parsed templates and the page Content-Security-Policy derived from them. Load
 * reads every embedded ".html" file into one template set, freezes it, and hashes the inline style
 * sheet and script of styles.html into the policy. expand then renders from that frozen set.
 * fillPage and fillBox attach the shared frame pieces to a caller's dictionary as include
 * dictionaries, so each page template supplies only its own content.
 */
#include "panel/pages.h"

#include "base/error.h"
#include "panel/dictionary.h"
#include "templateFiles.h"

namespace kelbrin::panel {
namespace {

// The side navigation, in order.
struct navEntry {
  const char* label;
  const char* href;
};
// Rendered top to bottom in this order by fillPage.
constexpr navEntry kNav[] = {
    {"Overblik", "/admin"},
    {"Computere", "/admin/computers"},
    {"Websites", "/admin/website/sites"},
    {"Delinger", "/admin/shares"},
    {"Modtag filer", "/admin/receiving"},
    {"Godkendelser", "/admin/reviews"},
    {"Indstillinger", "/admin/settings"},
    {"Hændelser", "/admin/activity"},
};

// Adds an include dictionary bound to file; the returned child holds that piece's own values.
ctemplate::TemplateDictionary* include(ctemplate::TemplateDictionary& dict, const char* name,
                                       const char* file) {
  auto* sub = dict.AddIncludeDictionary(name);
  sub->SetFilename(file);
  return sub;
}

}  // namespace

pages::~pages() = default;

Result<std::unique_ptr<pages>> pages::Load() {
  std::unique_ptr<pages> p(new pages());
  std::string_view style, script;
  for (const auto& f : templateFiles()) {
    // Non-.html embedded files are not parsed as templates.
    if (!f.name.ends_with(".html")) continue;
    if (auto added = p->set_.Add(f.name, f.data); !added) {
      return added.error().Wrap("panel");
    }
    if (f.name == "styles.html") {
      // The hashes must cover exactly the text between the tags for the browser to run the inline
      // code; an edit to styles.html changes the policy at the next start.
      style = templates::Between(f.data, "<style>", "</style>");
      script = templates::Between(f.data, "<script>", "</script>");
    }
  }
  // A missing styles.html leaves both views empty and fails here too.
  if (style.empty() || script.empty()) {
    return Error::New("panel: styles.html lacks its style sheet or script");
  }
  p->set_.Freeze();
  p->csp_ = "default-src 'none'; script-src 'self' " + templates::CSPHash(script) +
            "; style-src 'self' " + templates::CSPHash(style) +
            "; img-src 'self' data: blob:; form-action 'self'; base-uri 'none'; "
            "frame-ancestors 'none'";
  return p;
}

void pages::fillPage(ctemplate::TemplateDictionary& dict, const pageFrame& f) {
  auto* top = include(dict, "PAGE_TOP", "page-top.html");
  top->SetValue("PAGE_TITLE", ctemplate::TemplateString(f.title.data(), f.title.size()));
  include(*top, "STYLES", "styles.html");
  for (std::string_view src : f.scripts) {
    top->SetValueAndShowSection("SRC", ctemplate::TemplateString(src.data(), src.size()), "SCRIPT");
  }
  include(*top, "ADMIN_HEADER", "admin-header.html");
  auto* menu = include(*top, "ADMIN_NAV", "admin-nav.html");
  for (const auto& e : kNav) {
    auto* entry = menu->AddSectionDictionary("NAV");
    entry->SetValue("LABEL", e.label);
    entry->SetValue("HREF", e.href);
    if (f.nav == e.href) entry->ShowSection("CURRENT");
  }
  auto* end = include(dict, "PAGE_END", "page-end.html");
  if (f.versionLink) end->ShowSection("VERSION_LINK");
}

void pages::fillBox(ctemplate::TemplateDictionary& dict, std::string_view title,
                    bool brandHeading) {
  auto* top = include(dict, "BOX_TOP", "box-top.html");
  top->SetValue("PAGE_TITLE", ctemplate::TemplateString(title.data(), title.size()));
  include(*top, "STYLES", "styles.html");
  top->ShowSection(brandHeading ? "BRAND_HEADING" : "BRAND_LINE");
  include(dict, "BOX_END", "box-end.html");
}

bool pages::expand(std::string_view name, const ctemplate::TemplateDictionary& dict,
                   std::string* out) const {
  return set_.Expand(name, dict, out);
}

}  // namespace kelbrin::panel
