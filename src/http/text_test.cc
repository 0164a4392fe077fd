// Text forms of the HTTP layer: escapes, queries, dates, cookies, media
// types, content sniffing.
#include <gtest/gtest.h>

#include "http/cookie.h"
#include "http/date.h"
#include "http/errors.h"
#include "http/headers.h"
#include "http/mediatype.h"
#include "http/sniff.h"
#include "http/url.h"

namespace kelbrin::http {
namespace {

TEST(UrlTest, EscapesAndUnescapes) {
  // 'é' is two UTF-8 bytes, each escaped (%C3%A9), and '/', '?' and '%' are escaped inside a path
  // element.
  EXPECT_EQ(PathEscape("a b/c?d%é"), "a%20b%2Fc%3Fd%25%C3%A9");
  // These punctuation characters are allowed in a path and stay as they are.
  EXPECT_EQ(PathEscape("x$&+,:=@y"), "x$&+,:=@y");
  // Query escaping turns a space into '+' and escapes '&', '=' and '/'.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // EscapePathElements keeps the '/' separators but escapes '#' and spaces inside each element.
  EXPECT_EQ(EscapePathElements("Kunder/Acme Co/x#1.pdf"), "Kunder/Acme%20Co/x%231.pdf");
  EXPECT_EQ(PercentDecode("a%2Fb+c"), "a/b+c");
  // PercentDecode leaves '+' alone, while QueryUnescape turns it into a space.
  EXPECT_EQ(QueryUnescape("a%2Fb+c"), "a/b c");
  // "%00" decodes to a single zero byte, so the expected string has length 1, not 0.
  EXPECT_EQ(PercentDecode("%00"), std::string(1, '\0'));
  // A lone '%', a single hex digit or non-hex digits all make decoding fail.
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PercentDecode(bad));
  }
}

TEST(UrlTest, ParseQueryKeepsFirstValueAndSkipsBrokenPairs) {
  // "a" occurs twice: Get gives the first value and All gives both in order. "bad" has a broken
  // escape and "semi" contains ';', so both are dropped; "empty" without '=' keeps an empty value,
  // and "=v" gives the empty key.
  Values v = ParseQuery("a=1&b=x+y&a=2&bad=%zz&semi=1;2&empty&=v&c=%C3%A6");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y");
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("semi"));
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("empty"), "");
  EXPECT_EQ(v.Get(""), "v");
  EXPECT_EQ(v.Get("c"), "æ");
  Values w;
  w.Add("path", "a b/æ.txt");
  w.Add("since", "4");
  EXPECT_EQ(w.Encode(), "path=a+b%2F%C3%A6.txt&since=4");
}

TEST(UrlTest, ParseURL) {
  // Scheme is lowercased while the host keeps its case and port; the fragment is dropped and the
  // path stays escaped.
  auto u = ParseAbsoluteURL("HTTPS://Example.com:8443/a%20b/c?x=1#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->raw_path, "/a%20b/c");
  EXPECT_EQ(u->raw_query, "x=1");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1");
  // An absolute URL without a path gets "/" as its request URI.
  EXPECT_EQ(ParseAbsoluteURL("http://h")->RequestURI(), "/");
  for (const char* bad : {"", "/path", "http://", "http:///x", "http://u@h/", "ht tp://h/",
                          "http://h/a b", "http://h/%zz", "://h"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseAbsoluteURL(bad));
  }
}

TEST(HeadersTest, CaseInsensitiveAndCanonical) {
  Headers h;
  h.Add("content-type", "text/plain");
  h.Add("X-KELBRIN-sha256", "abc");
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  // Keys are canonicalized (first letter and each letter after '-' uppercase, the rest lowercase)
  // and Fields keeps insertion order.
  EXPECT_EQ(h.Fields()[0].first, "Content-Type");
  EXPECT_EQ(h.Fields()[1].first, "X-Kelbrin-Sha256");
  EXPECT_EQ(h.Values("SET-COOKIE").size(), 2u);
  // Set replaces both earlier Set-Cookie values with one.
  h.Set("set-cookie", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), std::vector<std::string>{"c=3"});
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  // A key containing a space is not canonicalized and is returned unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  h.Add("Connection", "keep-alive, Upgrade");
  // HasToken matches one comma-separated token, ignoring case in both name and token.
  EXPECT_TRUE(HasToken(h, "connection", "upgrade"));
  EXPECT_FALSE(HasToken(h, "connection", "close"));
}

TEST(DateTest, FormatsAndParsesTheThreeForms) {
  Time t = Time::FromUnix(1136239445);  // Mon, 02 Jan 2006 22:04:05 GMT
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 02 Jan 2006 22:04:05 GMT");
  // The extra FromUnix arguments do not change the formatted second, which stays at Unix time 0 in
  // GMT.
  EXPECT_EQ(FormatHTTPDate(Time::FromUnix(0, 999999999, 3600)), "Thu, 01 Jan 1970 00:00:00 GMT");
  for (const char* text : {"Mon, 02 Jan 2006 22:04:05 GMT", "Monday, 02-Jan-06 22:04:05 GMT",
                           "Mon Jan  2 22:04:05 2006"}) {
    SCOPED_TRACE(text);
    auto p = ParseHTTPDate(text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Unix(), t.Unix());
  }
  // The two-digit year 70 in the second form maps to Unix time 0.
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT")->Unix(), 0);
  // Rejected: a zone other than GMT, a day past the month's end, a one-digit day, ISO form and
  // hour 25.
  for (const char* bad :
       {"", "Mon, 02 Jan 2006 22:04:05 UTC", "Mon, 31 Feb 2006 22:04:05 GMT",
        "Mon, 2 Jan 2006 22:04:05 GMT", "2006-01-02T22:04:05Z", "Mon, 02 Jan 2006 25:04:05 GMT"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHTTPDate(bad));
  }
}

TEST(CookieTest, FormatsSetCookie) {
  Cookie c{.name = "kelbrin_session", .value = "abc", .path = "/"};
  c.secure = true;
  c.http_only = true;
  c.same_site = SameSite::kLax;
  // Attributes come out in the order Path, HttpOnly, Secure, SameSite.
  EXPECT_EQ(FormatSetCookie(c), "kelbrin_session=abc; Path=/; HttpOnly; Secure; SameSite=Lax");
  Cookie d{.name = "kb", .value = "a b;\"c\\"};
  d.max_age = -1;
  // The space forces quoting, while ';', '"' and '\' are dropped; a negative max_age is written as
  // Max-Age=0.
  EXPECT_EQ(FormatSetCookie(d), "kb=\"a bc\"; Max-Age=0");
  Cookie e{.name = "x", .value = "1", .domain = "example.com"};
  e.expires = Time::FromUnix(1136239445);
  e.max_age = 60;
  EXPECT_EQ(FormatSetCookie(e),
            "x=1; Domain=example.com; Expires=Mon, 02 Jan 2006 22:04:05 GMT; Max-Age=60");
  // An invalid cookie name gives an empty string rather than a header.
  EXPECT_EQ(FormatSetCookie(Cookie{.name = "bad name", .value = "1"}), "");
}

TEST(CookieTest, ParsesCookieHeader) {
  // The empty pair between ";;" and the pair with a bad name are skipped; quotes are stripped and
  // a space inside a value is kept.
  auto pairs = ParseCookieHeader(" a=1; b=\"two\";;c=; bad name=x; d=sp ace; e=3");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "two"}, {"c", ""}, {"d", "sp ace"}, {"e", "3"}};
  EXPECT_EQ(pairs, want);
  // Both pairs are invalid, one with a backslash and one with an unterminated quote, so nothing
  // comes back.
  auto bad = ParseCookieHeader("f=a\\b; g=\"x");
  EXPECT_TRUE(bad.empty()) << bad.size();
}

TEST(MediaTypeTest, Parses) {
  // Type and parameter names are lowercased, and the quoted value is unescaped.
  auto mt = ParseMediaType("Multipart/Form-Data; Boundary=\"a b\\\"c\"; charset=utf-8");
  ASSERT_TRUE(mt) << mt.error().message();
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->params["boundary"], "a b\"c");
  EXPECT_EQ(mt->params["charset"], "utf-8");

  // The extended filename* value wins over the plain filename.
  auto cd = ParseMediaType(
      "form-data; name=\"files\"; filename=\"fallback.txt\"; filename*=UTF-8''%C3%A6bler.txt");
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->params["filename"], "æbler.txt");
  // Numbered parts are joined in order: the percent-decoded first part, then the quoted second
  // part.
  auto cont = ParseMediaType("attachment; filename*0*=utf-8''%C3%A6; filename*1=\"-part\"");
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->params["filename"], "æ-part");
  // Browsers send Windows paths with bare backslashes.
  EXPECT_EQ(ParseMediaType("form-data; filename=\"C:\\dir\\a.txt\"")->params["filename"],
            "C:\\dir\\a.txt");
  // Each malformed form, including a repeated parameter, fails with ErrMalformed.
  for (const char* bad : {"", "text/", "/plain", "text/plain; charset", "a/b; x=1; x=2",
                          "a/b; x=\"unterminated", "a/b; =v"}) {
    SCOPED_TRACE(bad);
    auto r = ParseMediaType(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrMalformed));
  }
}

TEST(MediaTypeTest, AttachmentNames) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"report.pdf", "attachment; filename=report.pdf"},
      {"my report (1).pdf", "attachment; filename=\"my report (1).pdf\""},
      {"a\"b\\c.txt", "attachment; filename=\"a\\\"b\\\\c.txt\""},
      {"æbler & pærer.txt", "attachment; filename*=utf-8''%C3%A6bler%20&%20p%C3%A6rer.txt"},
      {"new\nline", "attachment; filename*=utf-8''new%0Aline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain names stay unquoted; spaces or quotes force quoting, and non-ASCII or control
    // characters switch to the filename* percent form.
    std::string got = AttachmentDisposition(c.name);
    EXPECT_EQ(got, c.want);
    // And it reads back as the same name.
    EXPECT_EQ(ParseMediaType(got)->params["filename"], c.name);
  }
}

TEST(SniffTest, DetectsTypes) {
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {std::string("\x01\x02binary", 8), "application/octet-stream"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<pre>not html sig", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"GIF89a....", "image/gif"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0....", "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {"BM....", "image/bmp"},
      {std::string("PK\x03\x04\x14\x00", 6), "application/zip"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp42isom",
                   24),
       "video/mp4"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {std::string("\xFE\xFF\x00h", 4), "text/plain; charset=utf-16be"},
      {"wOF2....", "font/woff2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // SCOPED_TRACE shows which input failed, since several cases share one expectation line.
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + '\x01'), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kelbrin::http
