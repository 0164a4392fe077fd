/*
 * Computes SHA-256 hash text with OpenSSL's EVP digest interface behind a small Sha256 wrapper,
 * which HashReader, HashBytes and ManifestHash all build on. Each Sha256 owns one digest context
 * in a heap State, so the header names no OpenSSL type. ManifestHash sorts pointers to the
 * members, refuses bad or repeated paths, and streams path and hash lines into one digest.
 */
#include "protocol/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "base/hex.h"
#include "protocol/errors.h"

namespace kelbrin::protocol {

namespace {
// Each read takes up to 256 KiB. HashReader allocates this buffer on the heap, not on the stack.
constexpr size_t kHashBuffer = 256 * 1024;
}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Only allocation failure can make these fail, and nothing sensible can
  // follow it.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}
Sha256::~Sha256() = default;
// These are defaulted here, where State is complete, because unique_ptr needs its deleter's full
// type.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Sha256::Finish() {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &n);
  return HexEncode(std::span<const uint8_t>(digest, n));
}

Result<Hashed> HashReader(Reader& source) {
  Sha256 sha;
  auto buf = std::make_unique<char[]>(kHashBuffer);
  int64_t total = 0;
  for (;;) {
    // A zero-byte read ends the loop. A read error ends HashReader with that error, and no partial
    // hash is returned.
    ASSIGN_OR_RETURN(size_t n, source.Read(std::span(buf.get(), kHashBuffer)));
    if (n == 0) break;
    sha.Update(std::string_view(buf.get(), n));
    total += static_cast<int64_t>(n);
  }
  return Hashed{sha.Finish(), total};
}

std::string HashBytes(std::string_view data) {
  Sha256 sha;
  sha.Update(data);
  return sha.Finish();
}

Result<std::string> ManifestHash(const std::vector<ManifestFile>& files) {
  std::vector<const ManifestFile*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  // Sorting the pointers leaves the caller's list in its own order. std::string compares bytes as
  // unsigned char, so bytes above 0x7f sort after ASCII.
  std::sort(sorted.begin(), sorted.end(),
            [](const ManifestFile* a, const ManifestFile* b) { return a->Path < b->Path; });
  Sha256 sha;
  const std::string* previous = nullptr;
  for (const ManifestFile* f : sorted) {
    const std::string& p = f->Path;
    if (p.empty() || p.find('\\') != std::string::npos || p.find("..") != std::string::npos ||
        (previous != nullptr && *previous == p)) {
      return ErrInvalidPath;
    }
    previous = &p;
    sha.Update(p);
    sha.Update("\n");
    sha.Update(f->SHA256);
    sha.Update("\n");
  }
  return sha.Finish();
}

}  // namespace kelbrin::protocol
