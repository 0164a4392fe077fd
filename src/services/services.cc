/*
 * Keeps the room's linked services as one JSON array in the data directory and guards every change
 * to it. Load rejects the whole file if it is not a readable regular file, is too large, is not a
 * JSON array, or has more than kMaxLinks entries. It is also rejected if it holds an id that is
 * not 16 characters, a repeated id, or an invalid link. Visible filters a loaded list by role.
 * Save and Delete each load, edit and rewrite the whole list while holding servicesMu, so two
 * concurrent changes never lose each other's edit.
 */
#include "services/services.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/hex.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/errors.h"
#include "platform/path.h"

namespace kelbrin::services {
namespace {

// Serialises Save and Delete; readers see whole files thanks to the rename.
std::mutex servicesMu;

const char kInvalidFile[] = "invalid linked services file";

bool validURL(std::string_view url) {
  if (url.size() > 2048 || TrimSpace(url) != url) return false;
  if (url.find_first_of("\r\n\t") != std::string_view::npos) return false;
  auto u = ParseURL(url);
  return u && u->Scheme == "https" && !u->Hostname().empty() && u->Port().empty() && !u->User &&
         !u->HasFragment && u->Opaque.empty();
}

// Creates the data directory with mode 0750 if needed, then replaces the file with the encoded
// list at mode 0640.
Result<void> write(platform::Env& env, const std::string& data_dir,
                   const std::vector<protocol::ServiceLink>& links) {
  RETURN_IF_ERROR(env.MkdirAll(data_dir, 0750));
  ASSIGN_OR_RETURN(std::string text, protocol::EncodeJSON(links));
  return platform::ReplaceFile(env, platform::PathJoin({data_dir, kFile}), text, 0640,
                               ".linked-services-");
}

}  // namespace

// The id is ignored here; Load checks ids itself and Save looks them up, so a new link can be
// judged with an empty id.
bool Valid(std::string_view, std::string_view name, std::string_view url,
           std::string_view audience) {
  return ValidDisplayName(name, 50) && (audience == "all" || audience == "admin") && validURL(url);
}

Result<std::vector<protocol::ServiceLink>> Load(platform::Env& env, const std::string& data_dir) {
  auto text = env.ReadRegularFile(platform::PathJoin({data_dir, kFile}), kMaxFileSize);
  if (!text) {
    // A missing file is an empty list, not an error, so the first Save starts from nothing.
    if (Is(text.error(), platform::ErrNotExist)) return std::vector<protocol::ServiceLink>{};
    // A path that is not a regular file, such as a symbolic link, or a file over kMaxFileSize
    // counts as damage; any other read error passes through unchanged.
    if (Is(text.error(), platform::ErrUnexpectedType) || Is(text.error(), platform::ErrTooLarge)) {
      return Error::New(kInvalidFile);
    }
    return text.error();
  }
  std::vector<protocol::ServiceLink> links;
  if (!protocol::DecodeJSONDocument(*text, &links) || links.size() > kMaxLinks) {
    return Error::New(kInvalidFile);
  }
  std::set<std::string> ids;
  for (const auto& l : links) {
    // The set catches a repeated id, which would otherwise let Save and Delete reach only the
    // first match.
    if (l.ID.size() != 16 || !ids.insert(l.ID).second || !Valid(l.ID, l.Name, l.URL, l.Audience)) {
      return Error::New(kInvalidFile);
    }
  }
  return links;
}

std::vector<protocol::ServiceLink> Visible(platform::Env& env, const std::string& data_dir,
                                           std::string_view role) {
  auto links = Load(env, data_dir);
  if (!links) return {};
  std::vector<protocol::ServiceLink> out;
  for (auto& l : *links) {
    if (l.Audience == "all" || (l.Audience == "admin" && role == "admin"))
      out.push_back(std::move(l));
  }
  return out;
}

Result<void> Save(platform::Env& env, const std::string& data_dir, std::string_view id,
                  std::string_view name, std::string_view url, std::string_view audience) {
  // Checked before taking the lock, so a bad request never reads the file.
  if (!Valid(id, name, url, audience)) return Error::New("invalid service link");
  std::scoped_lock lock(servicesMu);
  ASSIGN_OR_RETURN(auto links, Load(env, data_dir));
  if (!id.empty()) {
    auto it = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.ID == id; });
    if (it == links.end()) return Error::New("service link not found");
    it->Name = name;
    it->URL = url;
    it->Audience = audience;
  } else {
    // The limit applies only to appending; editing a link when there are already 12 still works.
    if (links.size() >= kMaxLinks) return Error::New("too many service links");
    // Eight random bytes written as hex give the 16-character id that Load insists on.
    ASSIGN_OR_RETURN(std::string new_id, platform::RandomHex(env, 8));
    links.push_back({new_id, std::string(name), std::string(url), std::string(audience)});
  }
  return write(env, data_dir, links);
}

Result<void> Delete(platform::Env& env, const std::string& data_dir, std::string_view id) {
  std::scoped_lock lock(servicesMu);
  ASSIGN_OR_RETURN(auto links, Load(env, data_dir));
  auto it = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.ID == id; });
  if (it == links.end()) return Error::New("service link not found");
  links.erase(it);
  return write(env, data_dir, links);
}

}  // namespace kelbrin::services
