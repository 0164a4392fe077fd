/*
 * Checks the JSON forms of the records against exact text: which keys each encoding leaves out,
 * how times and bad bytes are written, and how decoding treats key case, unknown keys, null,
 * trailing text and wrong types. Records are built in field order, so a moved field shifts these
 * literals.
 */
#include "protocol/records.h"

#include <gtest/gtest.h>

namespace kelbrin::protocol {
namespace {

// Gives the encoded text, or an empty string after recording the failure, so the comparison that
// follows still runs.
template <typename T>
std::string encode(const T& v) {
  auto text = EncodeJSON(v);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

// An offset of 3600 seconds writes as "+01:00", and 500000000 nanoseconds as ".5" with trailing
// zeros dropped; its UTC form is an hour earlier and ends in Z.
const Time kNoon = Time::FromCivil(2026, 3, 1, 12, 0, 0, 500000000, 3600);

TEST(Records, EncodingFollowsOmitRules) {
  // FileEntry omits no key: false and empty values are written too.
  EXPECT_EQ(encode(FileEntry{"a/b.txt", 3, std::string(64, 'a'), 7, false, true, "Ann"}),
            R"({"path":"a/b.txt","size":3,"sha256":")" + std::string(64, 'a') +
                R"(","generation":7,"deleted":false,"bundle":true,"by":"Ann"})");
  // An empty Files still writes as [], while an empty Epoch is left out.
  EXPECT_EQ(encode(Changes{5, {}, false}), R"({"generation":5,"files":[],"website_access":false})");
  EXPECT_EQ(
      encode(Changes{
          9, {{"a", 1, "h", 8, false, false, "A\"n"}, {"b", 0, "", 9, true, false, ""}}, true}),
      R"({"generation":9,"files":[{"path":"a","size":1,"sha256":"h","generation":8,)"
      R"("deleted":false,"bundle":false,"by":"A\"n"},{"path":"b","size":0,"sha256":"",)"
      R"("generation":9,"deleted":true,"bundle":false,"by":""}],"website_access":true})");
  EXPECT_EQ(encode(Changes{5, {}, false, "e\"1"}),
            R"({"generation":5,"files":[],"website_access":false,"epoch":"e\"1"})");
  // With no machine, role, AdminUntil or services only status remains.
  EXPECT_EQ(encode(JoinStatus{"pending", "", "", std::nullopt, {}}), R"({"status":"pending"})");
  EXPECT_EQ(encode(JoinStatus{"active", "m1", "admin", kNoon, {{"s", "Mail", "https://x", "all"}}}),
            R"({"status":"active","machine_id":"m1","role":"admin",)"
            R"("admin_until":"2026-03-01T12:00:00.5+01:00",)"
            R"("services":[{"id":"s","name":"Mail","url":"https://x","audience":"all"}]})");
  // ServerTime is written even when it is the zero Time.
  EXPECT_EQ(encode(ErrorBody{"conflict", Time(), "", ""}),
            R"({"error":"conflict","server_time":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(encode(ErrorBody{"conflict", Time(), "", "", "Rapport.txt"}),
            R"({"error":"conflict","server_time":"0001-01-01T00:00:00Z",)"
            R"("current_path":"Rapport.txt"})");
  EXPECT_EQ(encode(JoinRequest{"Ann", "pc", "tok", "", ""}),
            R"({"person":"Ann","computer":"pc","token":"tok"})");
  EXPECT_EQ(encode(UploadStart{"x", "", 0, "h", false}),
            R"({"path":"x","base_hash":"","size":0,"sha256":"h","bundle":false})");
  EXPECT_EQ(encode(PurgeCommand{"c", "m", "pending", ""}),
            R"({"id":"c","machine_id":"m","status":"pending"})");
  EXPECT_EQ(encode(PurgeResult{"failed", "busy"}), R"({"status":"failed","reason":"busy"})");
  // A zero LastSynced and a zero FilesChanged are left out; Updated, passed through UTC(), is
  // written with Z.
  EXPECT_EQ(encode(Status{"idle", "", "", "", "", Time(), 0, kNoon.UTC()}),
            R"({"state":"idle","updated":"2026-03-01T11:00:00.5Z"})");
  EXPECT_EQ(encode(Status{"idle", "m", "", "", "f", kNoon, 2, kNoon}),
            R"({"state":"idle","message":"m","last_file":"f",)"
            R"("last_synced":"2026-03-01T12:00:00.5+01:00","files_changed":2,)"
            R"("updated":"2026-03-01T12:00:00.5+01:00"})");
  EXPECT_EQ(encode(std::vector<ReviewSummary>{}), "[]");
  // The invalid byte 0xFF becomes the three bytes of U+FFFD; the first 23 bytes reach just past
  // the path.
  EXPECT_EQ(encode(FileEntry{"bad\xff", 0, "", 0, false, false, ""}).substr(0, 23),
            "{\"path\":\"bad\xef\xbf\xbd\",\"size\"");
  EXPECT_FALSE(EncodeJSON(ErrorBody{"conflict", Time::FromCivil(10000, 1, 1, 0, 0, 0, 0), "", ""}));
}

TEST(Records, DecodingIsLenientOnKeysStrictOnTypes) {
  FileEntry e;
  // Mixed-case keys match, the unknown array is skipped, null keeps By as it was, and the text
  // after the object is ignored.
  ASSERT_TRUE(DecodeJSON(R"({"PATH":"p","Sha256":"h","size":9,"extra":[1,2],"by":null})"
                         R"( trailing garbage)",
                         &e));
  EXPECT_EQ(e.Path, "p");
  EXPECT_EQ(e.SHA256, "h");
  EXPECT_EQ(e.Size, 9);

  JoinStatus js;
  js.AdminUntil = kNoon;
  // The long s in the key folds to s, so it matches services; a null admin_until empties the
  // optional.
  ASSERT_TRUE(DecodeJSON(R"({"status":"active","admin_until":null,"ſervices":[{"ID":"a"}]})", &js));
  EXPECT_FALSE(js.AdminUntil);
  ASSERT_EQ(js.Services.size(), 1u);
  EXPECT_EQ(js.Services[0].ID, "a");

  Changes c;
  // A feed without epoch leaves Epoch empty; the second decode shows "Epoch" matched in any case.
  ASSERT_TRUE(DecodeJSON(R"({"generation":3,"files":[{"path":"x","deleted":true}]})", &c));
  ASSERT_EQ(c.Files.size(), 1u);
  EXPECT_TRUE(c.Files[0].Deleted);
  EXPECT_EQ(c.Epoch, "");
  ASSERT_TRUE(DecodeJSON(R"({"generation":3,"files":[],"Epoch":"r2"})", &c));
  EXPECT_EQ(c.Epoch, "r2");

  ErrorBody b;
  ASSERT_TRUE(DecodeJSON(R"({"error":"conflict","server_time":"2026-03-01T12:00:00.5+01:00",)"
                         R"("current_path":"a/B.txt"})",
                         &b));
  EXPECT_EQ(b.ServerTime, kNoon);
  EXPECT_EQ(b.CurrentPath, "a/B.txt");

  // Each text must fail with exactly this message; 9223372036854775808 is one past the int64
  // maximum.
  struct Bad {
    const char* json;
    const char* want;
  } bad[] = {
      {R"({"size":"3"})", "json: cannot unmarshal string into FileEntry.size of type int64"},
      {R"({"size":1.5})", "json: cannot unmarshal number into FileEntry.size of type int64"},
      {R"({"size":9223372036854775808})",
       "json: cannot unmarshal number into FileEntry.size of type int64"},
      {R"({"deleted":"yes"})", "json: cannot unmarshal string into FileEntry.deleted of type bool"},
      {R"({"path":5})", "json: cannot unmarshal number into FileEntry.path of type string"},
      {R"([1])", "json: cannot unmarshal array into FileEntry"},
      {R"({"path":)", "json: invalid JSON value"},
      {"", "json: invalid JSON value"},
  };
  for (const auto& c : bad) {
    FileEntry f;
    auto r = DecodeJSON(c.json, &f);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.want);
  }
  Changes wrong_list;
  // A list field given an object, and a wrong type inside a list element, fail as at the top
  // level.
  EXPECT_FALSE(DecodeJSON(R"({"files":{"path":"x"}})", &wrong_list));
  EXPECT_FALSE(DecodeJSON(R"({"files":[{"size":"x"}]})", &wrong_list));
  ErrorBody bad_time;
  // A time that is not RFC 3339 text fails decoding.
  EXPECT_FALSE(DecodeJSON(R"({"server_time":"yesterday"})", &bad_time));
}

TEST(Records, RoundTrips) {
  JoinStatus in{"active", "0123", "website", kNoon, {{"1", "n", "u", "a"}, {"2", "", "", ""}}};
  JoinStatus out;
  // Encoding then decoding keeps the optional time and the service links, an empty one among them.
  ASSERT_TRUE(DecodeJSON(encode(in), &out));
  EXPECT_EQ(out.Status, in.Status);
  EXPECT_EQ(out.AdminUntil, in.AdminUntil);
  EXPECT_EQ(out.Services, in.Services);

  std::vector<ReviewSummary> reviews{{"r", "Plan", "a/plan.pdf", "open"}}, back;
  ASSERT_TRUE(DecodeJSON(encode(reviews), &back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Path, "a/plan.pdf");
  // A list target refuses an object.
  EXPECT_FALSE(DecodeJSON(R"({"id":"r"})", &back));
}

}  // namespace
}  // namespace kelbrin::protocol
