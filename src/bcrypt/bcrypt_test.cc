#include "bcrypt/bcrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace kelbrin::bcrypt {
namespace {

class FailingRandom : public platform::EnvWrapper {
 public:
  FailingRandom() : EnvWrapper(platform::Env::Default()) {}
  Result<void> RandomBytes(std::span<uint8_t>) override { return Error::New("no entropy"); }
};

TEST(Bcrypt, HashesMatchOnlyTheirPassword) {
  auto h = Hash(*platform::Env::Default(), "kodeord æøå");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(h->starts_with("$2b$10$"));
  EXPECT_TRUE(Matches(*h, "kodeord æøå"));
  EXPECT_FALSE(Matches(*h, "kodeord æøa"));
  EXPECT_FALSE(Matches(*h, ""));
  // The same password twice gives two salts.
  auto again = Hash(*platform::Env::Default(), "kodeord æøå");
  ASSERT_TRUE(again);
  EXPECT_NE(*h, *again);
}

TEST(Bcrypt, ReadsEveryCurrentPrefix) {
  // A published test vector, and the same hash under the prefixes that
  // differ only for passwords this package refuses anyway.
  EXPECT_TRUE(Matches("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  auto h = Hash(*platform::Env::Default(), "hemmelig", 4);
  ASSERT_TRUE(h);
  for (std::string prefix : {"$2a$", "$2b$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(Matches(prefix + h->substr(4), "hemmelig"));
  }
  for (std::string bad : {"$2x$" + h->substr(4), "$1$" + h->substr(4), h->substr(0, 59),
                          *h + "x", std::string("*0"), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Matches(bad, "hemmelig"));
  }
}

TEST(Bcrypt, PasswordsBcryptWouldCutShortAreRefused) {
  const std::string long72(72, 'a');
  auto h = Hash(*platform::Env::Default(), long72, 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(Matches(*h, long72));
  // bcrypt itself ignores byte 73 onwards and stops at NUL: such a password
  // would match on a prefix.
  EXPECT_FALSE(Matches(*h, long72 + "b"));
  EXPECT_TRUE(Is(Hash(*platform::Env::Default(), long72 + "b").error(), ErrPasswordTooLong));
  auto pin = Hash(*platform::Env::Default(), "12", 4);
  ASSERT_TRUE(pin);
  EXPECT_FALSE(Matches(*pin, std::string("12\0" "34", 5)));
  EXPECT_TRUE(Is(Hash(*platform::Env::Default(), std::string("a\0b", 3)).error(), ErrPasswordNUL));
}

TEST(Bcrypt, RandomSourceFailureIsReported) {
  FailingRandom env;
  auto h = Hash(env, "x");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "no entropy");
}

}  // namespace
}  // namespace kelbrin::bcrypt
