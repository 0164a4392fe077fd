// GET /api/status: what the page polls.
#include "base/json.h"
#include "desktop/app.h"
#include "platform/errors.h"
#include "platform/path.h"

namespace kelbrin::desktop {
namespace {

// Leaves the key out, so the page sees an absent member rather than an empty string.
void putIfNotEmpty(json::Value& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The record as a JSON value; the encoding fails only for a time outside
// the years 0 to 9999, which then is left out.
template <typename T>
json::Value valueOf(const T& record) {
  // The record is encoded to text and parsed back. Either failure gives an empty object instead of
  // an error.
  auto text = EncodeJSON(record);
  if (!text) return json::Value::object();
  auto v = json::ParseWhole(*text);
  return v ? *v : json::Value::object();
}

}  // namespace

void app::status(http::ResponseWriter& w, http::Request& r) {
  std::string server, folder, person, computer, error;
  // These defaults show only when no configuration loads; a loaded one replaces them below.
  if (auto paths = config::DesktopPaths(*env_)) folder = paths->Folder;
  if (auto host = env_->Hostname()) computer = *host;
  protocol::Status state{.State = "connecting", .Message = "Starter Kelbrin..."};
  json::Value update, file = json::Value::object();
  {
    // All update fields are read under one lock, so phase, bytes and ready describe the same
    // moment.
    std::scoped_lock lock(mu);
    update = valueOf(updateState_);
    putIfNotEmpty(file, "phase", updatePhase_);
    if (updateBytes_ != 0) file["bytes"] = updateBytes_;
    if (updateState_.Bytes != 0) file["total"] = updateState_.Bytes;
    putIfNotEmpty(file, "error", updateError_);
    file["ready"] = !updatePath_.empty();
    // The dashboard offers a checked package for download only.
    file["installable"] = false;
  }

  bool configured = false;
  accessInfo role;
  std::vector<protocol::ServiceLink> services;
  config::Client cfg;
  // A missing configuration file means "not set up" and is not reported. Any other load failure is
  // shown in "error".
  if (auto loaded = config::LoadClient(*env_, configPath, &cfg); !loaded) {
    if (!Is(loaded.error(), platform::ErrNotExist)) error = loaded.error().message();
  } else {
    configured = true;
    server = cfg.Server;
    folder = cfg.Folder;
    person = cfg.Person;
    computer = cfg.Computer;
    if (auto text = env_->ReadFile(platform::PathJoin({cfg.State, "status.json"}))) {
      // Members the file lacks keep the defaults; a broken file keeps all.
      protocol::Status read = state;
      if (protocol::DecodeJSON(*text, &read)) state = std::move(read);
    }
    // The access query runs without mu. The lock is taken only to filter services: audience "all"
    // is shown to everyone, other services only to an admin.
    role = access(r.Ctx(), cfg);
    std::scoped_lock lock(mu);
    for (const auto& s : accessServices_) {
      if (s.Audience == "all" || role.role == "admin") services.push_back(s);
    }
  }
  {
    std::scoped_lock lock(mu);
    // A worker error replaces any configuration error and forces the state to "offline", whatever
    // status.json said.
    if (!workerErr_.empty()) {
      error = workerErr_;
      state.State = "offline";
    }
  }

  json::Value out;
  out["version"] = version;
  out["configured"] = configured;
  putIfNotEmpty(out, "server", server);
  putIfNotEmpty(out, "folder", folder);
  putIfNotEmpty(out, "person", person);
  putIfNotEmpty(out, "computer", computer);
  out["status"] = valueOf(state);
  putIfNotEmpty(out, "error", error);
  putIfNotEmpty(out, "role", role.role);
  if (role.until) {
    // admin_until is left out when the time cannot be turned into JSON.
    if (auto until = json::TimeValue(*role.until)) out["admin_until"] = *until;
  }
  if (!services.empty()) {
    json::Value list = json::Value::array();
    for (const auto& s : services) list.push_back(valueOf(s));
    out["services"] = std::move(list);
  }
  out["update"] = std::move(update);
  out["update_file"] = std::move(file);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(json::Dump(out) + "\n");
}

}  // namespace kelbrin::desktop
