// The panel's session table: in-memory sessions keyed by their cookie value,
// and the one-time PINs a session may see once. Internal to the panel.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelbrin::panel {

struct session {
  std::string csrf;       // 32 lower-case hex digits, fixed for the session
  std::string machineID;  // empty for a password login
};

// Thread-safe. The mutex is held only for the map operations.
class sessions {
 public:
  void put(const std::string& token, session s);
  std::optional<session> get(std::string_view token) const;
  // Drops the session and every PIN remembered for it.
  void remove(std::string_view token);
  // Remembers pin for the session token and link id; an empty pin is not kept.
  void putPIN(std::string_view token, std::string_view link, std::string_view pin);
  // The PIN remembered for token and link, forgotten as it is read; "" when none.
  std::string takePIN(std::string_view token, std::string_view link);

 private:
  mutable std::mutex mu;
  std::map<std::string, session, std::less<>> m;         // guarded by mu
  std::map<std::string, std::string, std::less<>> pins;  // guarded by mu
};

}  // namespace kelbrin::panel
