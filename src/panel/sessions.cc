/*
 * Keeps sessions and their one-time PINs in two ordered maps under one mutex. A PIN's key is the
 * session token, a colon and the link id, so every PIN of one token sits side by side and remove
 * can drop them as one range.
 */
#include "panel/sessions.h"

namespace kelbrin::panel {
namespace {

std::string pinKey(std::string_view token, std::string_view link) {
  std::string key(token);
  key += ':';
  key += link;
  return key;
}

}  // namespace

void sessions::put(const std::string& token, session s) {
  std::scoped_lock lock(mu);
  m[token] = std::move(s);
}

std::optional<session> sessions::get(std::string_view token) const {
  std::scoped_lock lock(mu);
  auto it = m.find(token);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void sessions::remove(std::string_view token) {
  const std::string prefix = pinKey(token, "");
  std::scoped_lock lock(mu);
  if (auto it = m.find(token); it != m.end()) m.erase(it);
  // Every key starting with "token:" sorts contiguously from lower_bound, so the loop stops at the
  // first key without that prefix.
  for (auto it = pins.lower_bound(prefix); it != pins.end() && it->first.starts_with(prefix);) {
    it = pins.erase(it);
  }
}

void sessions::putPIN(std::string_view token, std::string_view link, std::string_view pin) {
  if (pin.empty() || token.empty()) return;
  std::string key = pinKey(token, link);
  std::scoped_lock lock(mu);
  pins[std::move(key)] = std::string(pin);
}

std::string sessions::takePIN(std::string_view token, std::string_view link) {
  if (token.empty()) return "";
  const std::string key = pinKey(token, link);
  std::scoped_lock lock(mu);
  auto it = pins.find(key);
  if (it == pins.end()) return "";
  // The PIN is moved out and its entry erased under the same lock, so a second read finds nothing.
  std::string pin = std::move(it->second);
  pins.erase(it);
  return pin;
}

}  // namespace kelbrin::panel
