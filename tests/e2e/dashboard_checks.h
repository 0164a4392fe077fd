// Looking at a dashboard and its room in the end-to-end tests.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/harness.h"

namespace kelbrin::e2e {

// The dashboard's GET /api/status, or null when it does not answer 200.
inline nlohmann::json statusOf(Dashboard& d) {
  auto a = d.Get("/api/status");
  if (!a || a->status != 200) return nlohmann::json();
  return nlohmann::json::parse(a->body, nullptr, false);
}

// Waits until the dashboard's status shows the engine in state.
inline bool waitForState(Dashboard& d, const std::string& state,
                         std::chrono::milliseconds limit = 60s) {
  return WaitUntil(
      limit,
      [&] {
        nlohmann::json s = statusOf(d);
        return s.is_object() && s["status"].value("state", "") == state;
      },
      250ms);
}

// Waits until the room lists the computer with status.
inline bool waitForMachine(Room& room, const std::string& computer, const std::string& status,
                           std::chrono::milliseconds limit = 60s) {
  return WaitUntil(
      limit,
      [&] {
        auto m = room.MachineNamed(computer);
        return m && m->Status == status;
      },
      250ms);
}

}  // namespace kelbrin::e2e
