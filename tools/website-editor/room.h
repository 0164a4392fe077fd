// The room's internal calls, as the editor makes them: the tree's
// generation, and writing or removing one website file.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "http/client.h"

namespace kelbrin::editor {

class Room {
 public:
  // server: the room server's origin ("http://127.0.0.1:8080").
  Room(http::Client client, std::string server, std::string token)
      : client_(std::move(client)), server_(std::move(server)), token_(std::move(token)) {}

  Result<int64_t> Generation(const Context& ctx) const;
  // Writes content to path in the room ("Websites/<id>/...").
  Result<void> Write(const Context& ctx, const std::string& path, std::string_view content) const;
  Result<void> Remove(const Context& ctx, const std::string& path) const;

 private:
  // Errors carry what the server said: its plain text, or the message of
  // its error page, and the status.
  Result<void> send(const Context& ctx, const std::string& body) const;

  http::Client client_;
  std::string server_, token_;
};

}  // namespace kelbrin::editor
