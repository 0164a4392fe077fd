/*
 * Checks the answer builders and request rules against their exact outputs: the status and JSON
 * body of every short code, the conflict body and its fallback when encoding fails, the plain-text
 * errors, the bearer token cases, and the JSON body limit.
 */
#include "protocol/answers.h"

#include <gtest/gtest.h>

namespace kelbrin::protocol {
namespace {

TEST(Answers, ShortErrorsCarryTheirStatus) {
  struct Case {
    std::string_view code;
    int status;
  } cases[] = {{kErrRequest, 400},  {kErrPath, 400},          {kErrInvite, 400},
               {kErrHash, 400},     {kErrRevoked, 401},       {kErrPending, 403},
               {kErrAccess, 403},   {kErrAdminRequired, 403}, {kErrOffset, 409},
               {kErrConflict, 409}, {kErrQuota, 413},         {kErrTooManyPending, 429},
               {kErrBusy, 503}};
  for (const auto& c : cases) {
    Answer a = ShortError(c.code);
    EXPECT_EQ(a.status, c.status) << c.code;
    EXPECT_EQ(a.content_type, "application/json");
    // The expected body has no spaces, so this also pins the compact output of json::Dump.
    EXPECT_EQ(a.body, R"({"error":")" + std::string(c.code) + R"("})");
    EXPECT_FALSE(a.nosniff);
  }
}

TEST(Answers, ConflictAndPlainForms) {
  Answer conflict = ConflictAnswer(ErrorBody{"", Time::FromUnix(0), "abc", "Ann"});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body,
            R"({"error":"conflict","server_time":"1970-01-01T00:00:00Z","current_hash":"abc",)"
            R"("current_by":"Ann"})");

  // A time in the year 12000 fails to encode, so ConflictAnswer falls through JSONAnswer to the
  // 500 answer of InternalError.
  Answer unencodable =
      ConflictAnswer(ErrorBody{"", Time::FromCivil(12000, 1, 1, 0, 0, 0, 0), "", ""});
  EXPECT_EQ(unencodable.status, 500);
  EXPECT_EQ(unencodable.body, "internal error\n");

  for (auto [a, status, text] : {std::tuple{InternalError(), 500, "internal error\n"},
                                 std::tuple{NotFoundError(), 404, "404 page not found\n"},
                                 std::tuple{BadGatewayError(), 502, "bad gateway\n"}}) {
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.body, text);
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(a.nosniff);
  }
  EXPECT_EQ(JSONAnswer(201, UploadCreated{"ab"}).body, R"({"id":"ab"})");
}

TEST(Answers, BearerToken) {
  struct Case {
    const char* header;
    std::optional<std::string> want;
  } cases[] = {
      {"Bearer abc", "abc"},         {"bearer abc", "abc"},
      {"BEARER   abc  ", "abc"},     {"Bearer abc def", std::nullopt},
      {"Bearer ", std::nullopt},     {"Bearer", std::nullopt},
      {"Basic abc", std::nullopt},   {"", std::nullopt},
      {"Bearer\tabc", std::nullopt},
  };
  // A tab is not the separator BearerToken looks for, so "Bearer\tabc" has no space and is
  // refused, like "Bearer" alone.
  for (const auto& c : cases) EXPECT_EQ(BearerToken(c.header), c.want) << c.header;
}

TEST(Answers, JSONBodyLimit) {
  UploadStart u;
  std::string small = R"({"path":"a.txt","size":4})" + std::string(2 << 20, ' ') + "junk";
  // The 2 MiB of spaces and the junk after them lie past the first kMaxJSONBody bytes, and the
  // junk is cut off before decoding.
  ASSERT_TRUE(DecodeRequestBody(small, &u)) << "trailing data past the limit is ignored";
  EXPECT_EQ(u.Path, "a.txt");

  // The string value alone is kMaxJSONBody bytes, so the cut lands inside it and the JSON never
  // closes.
  std::string big = R"({"path":")" + std::string(kMaxJSONBody, 'x') + R"("})";
  EXPECT_FALSE(DecodeRequestBody(big, &u)) << "a value longer than the limit is refused";
}

}  // namespace
}  // namespace kelbrin::protocol
