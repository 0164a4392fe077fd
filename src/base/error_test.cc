/*
 * Checks that error identity and typed detail survive wrapping, and that the Result macros pass
 * the first error up unchanged.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace kelbrin {
namespace {

// These two kinds have distinct addresses, and the address is all that Is compares.
const ErrorKind ErrTestMissing{"missing"};
const ErrorKind ErrTestOther{"other"};

struct Code : ErrorDetail {
  explicit Code(int c) : code(c) {}
  int code;
};

TEST(Error, IdentitySurvivesWrapping) {
  // Each Wrap puts its context in front: "open a.txt: missing" first, then "commit file: " ahead
  // of that.
  Error err = Wrapf(Wrap(ErrTestMissing, "open a.txt"), "commit {}", "file");
  EXPECT_EQ(err.message(), "commit file: open a.txt: missing");
  EXPECT_TRUE(Is(err, ErrTestMissing));
  EXPECT_FALSE(Is(err, ErrTestOther));
  EXPECT_FALSE(Is(Error::New("missing"), ErrTestMissing)) << "same text is not the same error";
}

TEST(Error, KindWithOwnMessageAndDetail) {
  Error own(ErrTestMissing, "open /x: no such file");
  EXPECT_EQ(own.message(), "open /x: no such file");
  EXPECT_TRUE(Is(own, ErrTestMissing));

  Error detailed = Error::WithDetail(&ErrTestOther, "code 7", std::make_shared<Code>(7));
  Error wrapped = detailed.Wrap("outer");
  ASSERT_NE(As<Code>(wrapped), nullptr);
  EXPECT_EQ(As<Code>(wrapped)->code, 7);
  // This error carries no detail and has no cause, so As finds nothing.
  EXPECT_EQ(As<Code>(own), nullptr);
}

Result<int> half(int v) {
  if (v % 2 != 0) return Errorf("{} is odd", v);
  return v / 2;
}

Result<int> quarter(int v) {
  ASSIGN_OR_RETURN(int h, half(v));
  // For quarter(6), half(6) gives 3, then half(3) fails and that error returns unchanged with the
  // message "3 is odd".
  ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Result<void> checkEven(int v) {
  RETURN_IF_ERROR(half(v));
  return Ok();
}

TEST(Result, PropagationMacros) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "3 is odd");
  EXPECT_TRUE(checkEven(4));
  EXPECT_EQ(checkEven(5).error().message(), "5 is odd");
  EXPECT_EQ(MUST(half(4)), 2);
  // MUST prints the error's message to stderr before aborting, and the death test matches that
  // message.
  EXPECT_DEATH((void)MUST(half(3)), "3 is odd");
}

}  // namespace
}  // namespace kelbrin
