#include "panel/pages.h"

#include <cstring>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <optional>

#include "base/error.h"
#include "templateFiles.h"

namespace kelbrin::panel {
namespace {

// The text between the first open tag (written exactly so) and its close
// tag in source; nullopt when there is none.
std::optional<std::string_view> between(std::string_view source, std::string_view open,
                                        std::string_view close) {
  size_t start = source.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = source.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return source.substr(start, end - start);
}

// "'sha256-<base64>'" of text, as a CSP source expression.
std::string cspHash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

}  // namespace

pages::~pages() = default;

Result<std::unique_ptr<pages>> pages::Load() {
  std::unique_ptr<pages> p(new pages());
  p->cache_ = std::make_unique<ctemplate::TemplateCache>();
  std::optional<std::string_view> style, script;
  for (const auto& f : templateFiles()) {
    if (!f.name.ends_with(".html")) continue;
    if (!p->cache_->StringToTemplateCache(ctemplate::TemplateString(f.name.data(), f.name.size()),
                                          ctemplate::TemplateString(f.data.data(), f.data.size()),
                                          ctemplate::DO_NOT_STRIP)) {
      return Errorf("panel: template {} does not parse", f.name);
    }
    if (f.name == "styles.html") {
      style = between(f.data, "<style>", "</style>");
      script = between(f.data, "<script>", "</script>");
    }
  }
  if (!style || !script) return Error::New("panel: styles.html lacks its style sheet or script");
  p->cache_->Freeze();
  p->csp_ = "default-src 'none'; script-src 'self' " + cspHash(*script) + "; style-src 'self' " +
            cspHash(*style) +
            "; img-src 'self' data: blob:; form-action 'self'; base-uri 'none'; "
            "frame-ancestors 'none'";
  return p;
}

bool pages::expand(std::string_view name, const ctemplate::TemplateDictionary& dict,
                   std::string* out) const {
  return cache_->ExpandNoLoad(ctemplate::TemplateString(name.data(), name.size()),
                              ctemplate::DO_NOT_STRIP, &dict, nullptr, out);
}

}  // namespace kelbrin::panel
