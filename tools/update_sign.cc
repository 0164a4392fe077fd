// update-sign: what a publisher of updates needs to make what the client
// trusts. Ed25519 keys, signatures over a manifest's exact bytes, and the
// manifest itself.
//
//   update-sign keygen KEY.pem      new private key (0600, never replaced);
//                                   prints the public key as 64 hex digits
//   update-sign pubkey KEY.pem      prints the public key
//   update-sign sign KEY.pem FILE   prints the signature of FILE (128 hex)
//   update-sign manifest VERSION SYSTEM/ARCHITECTURE=FILE ...
//                                   prints stable.json for the five packages
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "platform/env.h"
#include "protocol/hash.h"

namespace {

using kelbrin::Error;
using kelbrin::Result;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The message names only the step that failed; OpenSSL's own error details are not included.
Error openSSLError(const std::string& what) { return Error::New(what + ": OpenSSL failed"); }

// The file is closed on every return path, and any key that is not Ed25519 is refused.
Result<Key> readKey(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!f) return Error::New("cannot open " + path);
  Key key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Error::New(path + " holds no Ed25519 private key");
  }
  return key;
}

Result<std::string> publicHex(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t n = sizeof raw;
  // An Ed25519 public key is 32 bytes, which gives the 64 hex digits; any other length is treated
  // as a failure.
  if (EVP_PKEY_get_raw_public_key(key, raw, &n) != 1 || n != 32) {
    return openSSLError("public key");
  }
  return kelbrin::HexEncode(std::span<const uint8_t>(raw, n));
}

// O_EXCL makes the open fail when the path already exists, which is how an existing key is never
// overwritten; the file is created with mode 0600, subject to the umask.
Result<std::string> keygen(const std::string& path) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) return openSSLError("key generation");
  // A new file only: an existing key is never replaced.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("cannot create " + path + " (an existing key is never replaced)");
  std::unique_ptr<FILE, decltype(&std::fclose)> f(::fdopen(fd, "w"), &std::fclose);
  // The flush makes a write error show up here. On any failure the file just created is removed,
  // so a later keygen can create it afresh.
  if (!f || PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      std::fflush(f.get()) != 0) {
    ::unlink(path.c_str());
    return Error::New("cannot write " + path);
  }
  return publicHex(key.get());
}

// The whole file is signed as it is, in one call. Ed25519 takes no separate digest, so no digest
// is passed to the init call. The 64-byte signature prints as 128 hex digits.
Result<std::string> sign(const std::string& key_path, const std::string& file) {
  ASSIGN_OR_RETURN(Key key, readKey(key_path));
  ASSIGN_OR_RETURN(std::string data, kelbrin::platform::Env::Default()->ReadFile(file));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t n = sizeof sig;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return openSSLError("signing");
  }
  return kelbrin::HexEncode(std::span<const uint8_t>(sig, n));
}

Result<std::string> manifest(const std::string& version, const std::vector<std::string>& pairs) {
  kelbrin::json::Value files = kelbrin::json::Value::array();
  for (const auto& pair : pairs) {
    // The split uses the first '/' and the first '=', so the slash must come before the '='.
    // "sys/arch=dir/pkg.bin" gives system "sys", architecture "arch" and path "dir/pkg.bin", while
    // "sys=dir/pkg.bin" is refused.
    size_t slash = pair.find('/');
    size_t eq = pair.find('=');
    if (slash == std::string::npos || eq == std::string::npos || slash > eq) {
      return Error::New("expected SYSTEM/ARCHITECTURE=FILE, not " + pair);
    }
    const std::string path = pair.substr(eq + 1);
    auto file = kelbrin::platform::Env::Default()->OpenRead(path);
    if (!file) return file.error();
    // Each file is read once to get both its size and its SHA-256 hash.
    ASSIGN_OR_RETURN(auto hashed, kelbrin::protocol::HashReader(**file));
    kelbrin::json::Value f;
    f["system"] = pair.substr(0, slash);
    f["architecture"] = pair.substr(slash + 1, eq - slash - 1);
    // When the path has no slash, rfind returns npos, and npos + 1 wraps to 0, so the whole path
    // becomes the filename.
    f["filename"] = path.substr(path.rfind('/') + 1);
    f["bytes"] = hashed.size;
    f["sha256"] = hashed.hash;
    files.push_back(std::move(f));
  }
  kelbrin::json::Value m;
  m["version"] = version;
  m["files"] = std::move(files);
  return m.dump(2) + "\n";
}

// Dispatches on the first word and an exact argument count; anything else returns the usage text,
// which main prints and answers with exit status 1.
Result<std::string> run(const std::vector<std::string>& args) {
  const std::string word = args.empty() ? "" : args[0];
  if (word == "keygen" && args.size() == 2) return keygen(args[1]);
  if (word == "pubkey" && args.size() == 2) {
    ASSIGN_OR_RETURN(Key key, readKey(args[1]));
    return publicHex(key.get());
  }
  if (word == "sign" && args.size() == 3) return sign(args[1], args[2]);
  if (word == "manifest" && args.size() >= 3) {
    return manifest(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return Error::New(
      "usage: update-sign keygen KEY.pem | pubkey KEY.pem | sign KEY.pem FILE | "
      "manifest VERSION SYSTEM/ARCHITECTURE=FILE ...");
}

}  // namespace

int main(int argc, char** argv) {
  auto out = run(std::vector<std::string>(argv + 1, argv + argc));
  if (!out) {
    std::cerr << "update-sign: " << out.error().message() << "\n";
    return 1;
  }
  // The hex outputs lack a trailing newline and the manifest already has one, so a newline is
  // added only when it is missing.
  std::cout << *out << (out->ends_with('\n') ? "" : "\n");
  return 0;
}
