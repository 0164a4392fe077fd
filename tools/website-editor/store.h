// The editor's own storage: one JSON file per site in the state folder,
// each replaced whole. Nothing of it is read from the room.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "quillo/site.h"

namespace kelbrin::editor {

struct Site {
  std::string id;
  quillo::Model model;  // the draft, as last saved in the editor
  // Pages last written to the site's public folder in the room.
  std::vector<std::string> published;
};

// Thread-safe: every call holds the store's mutex.
class SiteStore {
 public:
  SiteStore(platform::Env& env, std::string dir) : env_(env), dir_(std::move(dir)) {}

  // Makes the folder (0700) when missing.
  Result<void> Open();
  // Every site, sorted by id.
  Result<std::vector<Site>> List();
  // The site, or nullopt when there is none of that id.
  Result<std::optional<Site>> Get(const std::string& id);
  // Creates the site; false when one of that id exists.
  Result<bool> Create(const Site& site);
  // Replaces the site's file whole.
  Result<void> Put(const Site& site);
  Result<void> Delete(const std::string& id);

 private:
  std::string file(const std::string& id) const { return dir_ + "/" + id + ".json"; }
  Result<std::optional<Site>> read(const std::string& id);
  Result<void> write(const Site& site);

  platform::Env& env_;
  const std::string dir_;
  std::mutex mu_;
};

}  // namespace kelbrin::editor
