/*
 * Keeps each site in its own file, dir/<id>.json, holding "model" and "published". Each public
 * method takes mu_ and then uses the private read and write. Because of this, the check and write
 * in Create cannot interleave with other calls on the same store. read returns nullopt for a
 * missing file, and write replaces the file through ReplaceFile with mode 0600.
 */
#include "website-editor/store.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/errors.h"

namespace kelbrin::editor {
namespace {

using json = nlohmann::json;

// 8 << 20 is 8388608 bytes, the most ReadRegularFile may read.
constexpr int64_t kMaxSiteFile = 8 << 20;
constexpr std::string_view kSuffix = ".json";

}  // namespace

Result<void> SiteStore::Open() { return env_.MkdirAll(dir_, 0700); }

Result<std::optional<Site>> SiteStore::read(const std::string& id) {
  auto text = env_.ReadRegularFile(file(id), kMaxSiteFile);
  if (!text) {
    // A missing file is not an error, so Get and Create can tell absence apart from failure.
    if (Is(text.error(), platform::ErrNotExist)) return std::nullopt;
    return text.error();
  }
  json v = json::parse(*text, nullptr, false);
  if (!v.is_object() || !v["model"].is_object() || !v["published"].is_array()) {
    return Errorf("site {}: damaged file", id);
  }
  // The model is checked by quillo::ParseModel from its re-dumped text, not by this outer shape
  // test.
  auto model = quillo::ParseModel(v["model"].dump());
  if (!model) return Wrapf(model.error(), "site {}", id);
  Site site{.id = id, .model = std::move(*model)};
  for (const auto& p : v["published"]) {
    // Entries that are not strings are dropped without error.
    if (p.is_string()) site.published.push_back(p.get<std::string>());
  }
  return site;
}

Result<void> SiteStore::write(const Site& site) {
  // ModelJSON's text is parsed back so the model nests as an object rather than as a string.
  json v = {{"model", json::parse(quillo::ModelJSON(site.model))}, {"published", site.published}};
  return platform::ReplaceFile(env_, file(site.id), v.dump(2) + "\n", 0600, ".site-");
}

Result<std::vector<Site>> SiteStore::List() {
  std::scoped_lock lock(mu_);
  ASSIGN_OR_RETURN(auto dir, env_.OpenDirectory(dir_));
  ASSIGN_OR_RETURN(auto items, dir->List());
  std::vector<Site> out;
  for (const auto& item : items) {
    // Skips dot-prefixed names and anything that is not a regular ".json" file; "a.json" is read
    // as id "a".
    if (item.type != platform::FileType::kRegular || !item.name.ends_with(kSuffix) ||
        item.name.starts_with(".")) {
      continue;
    }
    // One damaged or unreadable file fails the whole listing.
    ASSIGN_OR_RETURN(auto site, read(item.name.substr(0, item.name.size() - kSuffix.size())));
    if (site) out.push_back(std::move(*site));
  }
  return out;
}

Result<std::optional<Site>> SiteStore::Get(const std::string& id) {
  std::scoped_lock lock(mu_);
  return read(id);
}

Result<bool> SiteStore::Create(const Site& site) {
  std::scoped_lock lock(mu_);
  ASSIGN_OR_RETURN(auto existing, read(site.id));
  // The existing site is left untouched.
  if (existing) return false;
  RETURN_IF_ERROR(write(site));
  return true;
}

Result<void> SiteStore::Put(const Site& site) {
  std::scoped_lock lock(mu_);
  return write(site);
}

Result<void> SiteStore::Delete(const std::string& id) {
  std::scoped_lock lock(mu_);
  auto removed = env_.Remove(file(id));
  // Deleting a site that does not exist still succeeds.
  if (!removed && !Is(removed.error(), platform::ErrNotExist)) return removed.error();
  return Ok();
}

}  // namespace kelbrin::editor
