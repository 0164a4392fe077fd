// Content hashing: SHA-256 as 64 lower-case hex digits ("hash text"), and
// the manifest hash that identifies a bundle by its members.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace kelbrin::protocol {

// One member of a bundle: its path relative to the bundle folder ("/"
// separated) and its hash text.
struct ManifestFile {
  std::string Path;
  std::string SHA256;
  bool operator==(const ManifestFile&) const = default;
};

// An incremental SHA-256 computation. Move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view data);
  // The hash text of everything given so far. The object is spent afterwards.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Hashed {
  std::string hash;  // hash text
  int64_t size = 0;  // bytes read
};

// Hashes source to its end in one pass, holding one buffer of it at a time.
// A read error is given as is.
Result<Hashed> HashReader(Reader& source);

// The hash text of data.
std::string HashBytes(std::string_view data);

// The manifest hash of a bundle: the members sorted by Path in byte order,
// each fed to SHA-256 as path "\n" hash "\n". Fails with ErrInvalidPath for
// a path that is empty, holds "\" or ".." anywhere (even inside a name), or
// repeats another. An empty list gives the hash of no bytes.
Result<std::string> ManifestHash(const std::vector<ManifestFile>& files);

}  // namespace kelbrin::protocol
