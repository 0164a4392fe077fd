// The website editor service: the pages and calls behind the room's
// website gateway. Every request must carry the editor token and a role
// ("admin" or "client") as the gateway sets them; what only an
// administrator may do is checked here too.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/response.h"
#include "http/router.h"
#include "website-editor/room.h"
#include "website-editor/store.h"

namespace kelbrin::editor {

// The largest request body and the largest site model the editor takes.
inline constexpr int64_t kMaxBody = 1 << 20;
inline constexpr size_t kMaxModel = 2 << 20;

class Editor {
 public:
  Editor(SiteStore& store, Room room, std::string token);
  // The editor as one handler: the access check, then the routes.
  http::Handler AsHandler();

 private:
  struct Call;
  using Route = void (Editor::*)(Call&);
  void add(std::string_view pattern, Route route);
  // The site of id, or nullopt after answering (404 for an unknown or
  // malformed id).
  std::optional<Site> find(Call& c, const std::string& id);

  void toDesktop(Call& c);
  void toSites(Call& c);
  void desktop(Call& c);
  void sites(Call& c);
  void createSite(Call& c);
  void deleteSite(Call& c);
  void editSite(Call& c);
  void saveSite(Call& c);
  void publish(Call& c);
  void preview(Call& c);
  void source(Call& c);
  void asset(Call& c);

  SiteStore& store_;
  Room room_;
  std::string token_;
  std::shared_ptr<http::Router> router_;
};

}  // namespace kelbrin::editor
