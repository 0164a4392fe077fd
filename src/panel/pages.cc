#include "panel/pages.h"

#include "base/error.h"
#include "templateFiles.h"

namespace kelbrin::panel {

pages::~pages() = default;

Result<std::unique_ptr<pages>> pages::Load() {
  std::unique_ptr<pages> p(new pages());
  std::string_view style, script;
  for (const auto& f : templateFiles()) {
    if (!f.name.ends_with(".html")) continue;
    if (auto added = p->set_.Add(f.name, f.data); !added) {
      return added.error().Wrap("panel");
    }
    if (f.name == "styles.html") {
      style = templates::Between(f.data, "<style>", "</style>");
      script = templates::Between(f.data, "<script>", "</script>");
    }
  }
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

bool pages::expand(std::string_view name, const ctemplate::TemplateDictionary& dict,
                   std::string* out) const {
  return set_.Expand(name, dict, out);
}

}  // namespace kelbrin::panel
