// The server's and the client's configuration files: records, strict
// loading (unknown keys and wrong types are errors, nothing is defaulted),
// validation with fixed messages, the desktop's default paths and the safe
// rewrite of a client file.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/env.h"

namespace kelbrin::config {

struct Server {
  std::string Listen;             // listen
  std::string Data;               // data
  std::string AdminPasswordFile;  // admin_password_file
  int64_t DiskCeilingBytes = 0;   // disk_ceiling_bytes
  std::string RoomUpstream;       // room_upstream (optional)
  std::string WebsiteUpstream;    // website_upstream (optional)
  std::string WebsiteTokenFile;   // website_token_file (optional)

  // The first failing rule's message, checked in a fixed order.
  Result<void> Validate() const;
  bool operator==(const Server&) const = default;
};

struct Client {
  std::string Server;    // server
  std::string Folder;    // folder
  std::string Person;    // person
  std::string Computer;  // computer
  std::string State;     // state
  std::string CAFile;    // ca_file (optional)
  std::string Invite;    // invite (optional)
  // Set only from the command line; never read from or written to a file.
  bool Debug = false;

  Result<void> Validate() const;
  bool operator==(const Client&) const = default;
};

// Reads and decodes path, then validates. On a read or decode error *out is
// left empty; on a validation error it holds the decoded record.
Result<void> LoadServer(platform::Env& env, const std::string& path, Server* out);
Result<void> LoadClient(platform::Env& env, const std::string& path, Client* out);

struct DesktopDefaults {
  std::string ConfigFile;  // <user config dir>/kelbrin/client.toml
  std::string StateDir;    // <user config dir>/kelbrin/state
  std::string Folder;      // <home>/Kelbrin
};
Result<DesktopDefaults> DesktopPaths(platform::Env& env);

// Writes c to path as a whole (temporary ".client-*.toml" file, 0600,
// flushed, renamed over path; directory created 0700). The invitation code
// and the debug flag are never written. On failure the previous file is
// untouched and no temporary file is left.
Result<void> SaveClient(platform::Env& env, const std::string& path, const Client& c);

}  // namespace kelbrin::config
