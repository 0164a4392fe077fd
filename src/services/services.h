// The room's linked services: up to 12 named HTTPS addresses, shown to all
// computers or only to administrators, kept in "linked-services.json" in
// the server's data directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "protocol/records.h"

namespace kelbrin::services {

inline constexpr char kFile[] = "linked-services.json";
inline constexpr size_t kMaxLinks = 12;
inline constexpr int64_t kMaxFileSize = 32768;

// Whether name, url and audience make a valid link (the id is not judged).
bool Valid(std::string_view id, std::string_view name, std::string_view url,
           std::string_view audience);

// The list in display order; empty when the file does not exist;
// "invalid linked services file" when it is damaged in any way.
Result<std::vector<protocol::ServiceLink>> Load(platform::Env& env, const std::string& data_dir);

// The links a computer of the role sees ("admin" also sees audience
// "admin"); empty when the file cannot be read.
std::vector<protocol::ServiceLink> Visible(platform::Env& env, const std::string& data_dir,
                                           std::string_view role);

// Changes the link with id in place, or appends a new one when id is empty.
Result<void> Save(platform::Env& env, const std::string& data_dir, std::string_view id,
                  std::string_view name, std::string_view url, std::string_view audience);

// Removes the link with id, keeping the order of the others.
Result<void> Delete(platform::Env& env, const std::string& data_dir, std::string_view id);

}  // namespace kelbrin::services
