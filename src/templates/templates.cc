/*
 * Wraps a ctemplate cache so page templates are parsed from strings, never loaded from disk, and
 * expanded without stripping whitespace. Two small helpers pull text out of a page and hash it for
 * a Content-Security-Policy source.
 */
#include "templates/templates.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/error.h"

namespace kelbrin::templates {

Set::Set() : cache_(std::make_unique<ctemplate::TemplateCache>()) {}

Set::~Set() = default;

Result<void> Set::Add(std::string_view name, std::string_view text) {
  if (!cache_->StringToTemplateCache(ctemplate::TemplateString(name.data(), name.size()),
                                     ctemplate::TemplateString(text.data(), text.size()),
                                     ctemplate::DO_NOT_STRIP)) {
    return Errorf("template {} does not parse", name);
  }
  return Ok();
}

void Set::Freeze() { cache_->Freeze(); }

// ExpandNoLoad uses only templates already in the cache, so an unknown name fails rather than
// reading a file.
bool Set::Expand(std::string_view name, const ctemplate::TemplateDictionary& dict,
                 std::string* out) const {
  return cache_->ExpandNoLoad(ctemplate::TemplateString(name.data(), name.size()),
                              ctemplate::DO_NOT_STRIP, &dict, nullptr, out);
}

// The close tag is searched for only after the open tag, so source "<a>x</a>" with "<a>" and
// "</a>" gives "x".
std::string_view Between(std::string_view source, std::string_view open, std::string_view close) {
  size_t start = source.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  size_t end = source.find(close, start);
  if (end == std::string_view::npos) return {};
  return source.substr(start, end - start);
}

std::string CSPHash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // SHA-256 gives 32 bytes, so the base64 text is 4 × 11 = 44 characters; the buffer holds 45 for
  // the terminating zero that EVP_EncodeBlock writes.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

}  // namespace kelbrin::templates
