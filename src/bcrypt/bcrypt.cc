#include "bcrypt/bcrypt.h"

#include <crypt.h>

#include <array>
#include <cstring>
#include <memory>

namespace kelbrin::bcrypt {
namespace {

// Length of every bcrypt hash: "$2b$10$", 22 salt and 31 hash characters.
constexpr size_t kHashLength = 60;

Result<void> checkPassword(std::string_view password) {
  if (password.size() > kMaxPassword) return Error(ErrPasswordTooLong);
  if (password.find('\0') != std::string_view::npos) return Error(ErrPasswordNUL);
  return Ok();
}

bool knownPrefix(std::string_view hash) {
  return hash.size() == kHashLength &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

// crypt_r of password with setting; "" on failure (a null result, or one of
// libxcrypt's failure tokens starting with "*").
std::string cryptWith(std::string_view password, const std::string& setting) {
  // crypt_data is about 32 KiB: too large for a request thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string phrase(password);
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return "";
  return out;
}

}  // namespace

Result<std::string> Hash(platform::Env& env, std::string_view password, int cost) {
  RETURN_IF_ERROR(checkPassword(password));
  std::array<uint8_t, 16> salt{};
  RETURN_IF_ERROR(env.RandomBytes(salt));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost),
                       reinterpret_cast<const char*>(salt.data()), static_cast<int>(salt.size()),
                       setting.data(), static_cast<int>(setting.size())) == nullptr) {
    return Error::New("bcrypt: hash failed");
  }
  std::string hash = cryptWith(password, setting.data());
  if (!knownPrefix(hash)) return Error::New("bcrypt: hash failed");
  return hash;
}

bool Matches(std::string_view hash, std::string_view password) {
  if (!knownPrefix(hash) || !checkPassword(password)) return false;
  const std::string got = cryptWith(password, std::string(hash));
  if (got.size() != hash.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i] ^ hash[i]);
  }
  return diff == 0;
}

}  // namespace kelbrin::bcrypt
