// The PIN lock that share, receiving and review links have in common: a
// limit of wrong PINs per link and window, and the unlocks that a right PIN
// gives a browser. Kept in memory only: after a restart visitors enter the
// PIN again and the windows start afresh.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kelbrin::server {

inline constexpr int kPINTries = 20;
inline constexpr auto kPINWindow = std::chrono::minutes(10);
inline constexpr auto kUnlockLife = std::chrono::hours(24);

class pinGate {
 public:
  explicit pinGate(const Clock* clock = nullptr);

  enum class verdict { kRight, kWrong, kTooMany };
  // Checks a posted PIN against a link's bcrypt hash. key names the link
  // (its unlock key). A try is reserved before the comparison, so parallel
  // guesses count too: kTooMany once kPINTries were used in the window (a
  // window starts with the first try after the last one ran out). A right
  // PIN clears the link's tries. The comparison runs outside the lock.
  verdict Try(std::string_view key, std::string_view pin_hash, std::string_view pin);

  // Records an unlock of key for kUnlockLife; the key's ended unlocks go.
  void AddUnlock(std::string_view key, std::string_view unlock_id);
  // Whether unlock_id is a live unlock of key.
  bool Unlocked(std::string_view key, std::string_view unlock_id);

 private:
  struct tries {
    int count = 0;
    Time until;
  };
  Time now() const;

  const Clock* clock_;
  std::mutex mu_;
  std::map<std::string, tries, std::less<>> tries_;  // guarded by mu_
  // Per key, unlock id to its end.
  std::map<std::string, std::map<std::string, Time, std::less<>>, std::less<>>
      unlocks_;  // guarded by mu_
};

}  // namespace kelbrin::server
