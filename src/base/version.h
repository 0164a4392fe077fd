#pragma once

#include <string_view>

namespace kelbrin {

// The running version: printed by `kelbrin version`, reported at enrolment
// and shown by the dashboard.
inline constexpr std::string_view kVersion = "0.1.40";

}  // namespace kelbrin
