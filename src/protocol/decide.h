// The decision table: what to do with one path given its local state, the
// hash both sides last agreed on, and the server's live entry.
#pragma once

#include <string_view>

namespace kelbrin::protocol {

// One of "none", "upload", "download", "conflict", "create", "delete_local",
// "delete_remote"; the values are their texts.
using Action = std::string_view;
inline constexpr Action kActionNone = "none";
inline constexpr Action kActionUpload = "upload";
inline constexpr Action kActionDownload = "download";
inline constexpr Action kActionConflict = "conflict";
inline constexpr Action kActionCreate = "create";
inline constexpr Action kActionDeleteLocal = "delete_local";
inline constexpr Action kActionDeleteRemote = "delete_remote";

// base_hash is empty when the path was never synchronised; remote_present
// means known to the server and not deleted. Hashes compare as exact texts.
Action Decide(bool local_present, std::string_view local_hash, std::string_view base_hash,
              bool remote_present, std::string_view remote_hash);

}  // namespace kelbrin::protocol
