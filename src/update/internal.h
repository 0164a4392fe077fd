// Pieces the check and the download share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelbrin::update {

// One package of a manifest.
struct packageFile {
  std::string system, architecture, filename;
  int64_t bytes = 0;
  std::string sha256;
};

// Plain Ed25519 (no pre-hashing, no context) of message with a 32-byte
// public key.
bool verifySignature(const std::vector<uint8_t>& key, std::string_view message,
                     const std::vector<uint8_t>& signature);

// A package's file name: one plain name, no control characters.
bool validFilename(std::string_view name);

// Where a source keeps a version's package.
std::string packageURL(std::string_view source, std::string_view version,
                       std::string_view filename);

}  // namespace kelbrin::update
