/*
 * Limits PIN guesses per key within a time window and keeps, per key, the unlock ids a right PIN
 * earned together with their end times. Try reserves a try under mu_, compares outside it, and
 * clears the key's count on success. AddUnlock and Unlocked share the unlocks map under the same
 * mutex and judge ends against the injected clock.
 */
#include "server/pin_gate.h"

#include <algorithm>

#include "bcrypt/bcrypt.h"

namespace kelbrin::server {
namespace {

bool fourDigits(std::string_view pin) {
  return pin.size() == 4 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

pinGate::pinGate(const Clock* clock) : clock_(clock != nullptr ? clock : &SystemClock()) {}

Time pinGate::now() const { return clock_->Now(); }

pinGate::verdict pinGate::Try(std::string_view key, std::string_view pin_hash,
                              std::string_view pin) {
  {
    std::scoped_lock lock(mu_);
    auto& t = tries_[std::string(key)];
    const Time at = now();
    // Example: a first try at t sets until to t+600 s. At exactly t+600 After is false and the
    // window holds; at t+601 it starts again.
    if (at.After(t.until)) t = tries{.count = 0, .until = at.Add(kPINWindow)};
    if (t.count >= kPINTries) return verdict::kTooMany;
    ++t.count;
  }
  // A malformed PIN still uses its reserved try, but it never reaches bcrypt.
  if (!fourDigits(pin) || !bcrypt::Matches(pin_hash, pin)) return verdict::kWrong;
  std::scoped_lock lock(mu_);
  tries_.erase(std::string(key));
  return verdict::kRight;
}

void pinGate::AddUnlock(std::string_view key, std::string_view unlock_id) {
  std::scoped_lock lock(mu_);
  auto& live = unlocks_[std::string(key)];
  const Time at = now();
  std::erase_if(live, [&](const auto& u) { return !u.second.After(at); });
  live[std::string(unlock_id)] = at.Add(kUnlockLife);
}

bool pinGate::Unlocked(std::string_view key, std::string_view unlock_id) {
  if (unlock_id.empty()) return false;
  std::scoped_lock lock(mu_);
  auto link = unlocks_.find(key);
  if (link == unlocks_.end()) return false;
  auto u = link->second.find(unlock_id);
  return u != link->second.end() && u->second.After(now());
}

}  // namespace kelbrin::server
