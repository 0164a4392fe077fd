/*
 * Checks ServeFile end to end through a TestServer whose handler maps each request path onto a
 * file in a temporary directory. The fixture writes a 1000-byte text file and a file with no
 * extension, and records the text file's modification time as an HTTP date. Each test sends raw
 * HTTP/1.1 requests, one connection per exchange, and checks the raw answer's status line, header
 * lines and body.
 */
#include "http/serve_content.h"

#include <gtest/gtest.h>

#include "http/date.h"
#include "http/testing.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "testutil/temp_dir.h"

namespace kelbrin::http {
namespace {

using testing::RawConn;
using testing::TestServer;
using testutil::TempDir;

class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // data_[i] is 'a' + i % 26, so bytes 10-12 read "klm", as the multipart test expects.
    for (int i = 0; i < 1000; ++i) data_ += static_cast<char>('a' + i % 26);
    path_ = dir_.WriteFile("notes.txt", data_);
    // With no extension, TypeByExtension finds nothing, so the Content-Type has to come from
    // sniffing these leading bytes.
    dir_.WriteFile("picture", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
    auto f = MUST(platform::Env::Default()->OpenRead(path_));
    // The same formatting as the server's Last-Modified, so conditional requests can send back
    // exactly the value the server compares against.
    last_modified_ = FormatHTTPDate(MUST(f->Stat()).modified);
    srv_ = std::make_unique<TestServer>(
        [this](ResponseWriter& w, Request& r) { ServeFile(w, r, dir_.Join(r.Path().substr(1))); });
  }

  // One exchange; gives the raw answer.
  std::string Ask(const std::string& method, const std::string& path,
                  const std::string& headers = "") {
    RawConn conn(srv_->Address());
    conn.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
    return conn.ReadAnswer(std::chrono::seconds(5), method != "HEAD");
  }

  static std::string Body(const std::string& answer) {
    return answer.substr(answer.find("\r\n\r\n") + 4);
  }
  static bool Has(const std::string& answer, const std::string& line) {
    // Bracketing with CRLF matches whole header lines only, so "Content-Length: 100" would not
    // match a header of 1000.
    return answer.find("\r\n" + line + "\r\n") != std::string::npos;
  }

  TempDir dir_;
  std::string data_;
  std::string path_;
  std::string last_modified_;
  std::unique_ptr<TestServer> srv_;
};

TEST_F(ServeContentTest, WholeFileWithTypeLengthAndDate) {
  std::string a = Ask("GET", "/notes.txt");
  EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
  EXPECT_TRUE(Has(a, "Content-Length: 1000"));
  EXPECT_TRUE(Has(a, "Content-Type: text/plain; charset=utf-8"));
  EXPECT_TRUE(Has(a, "Accept-Ranges: bytes"));
  EXPECT_TRUE(Has(a, "Last-Modified: " + last_modified_));
  EXPECT_EQ(Body(a), data_);
  std::string sniffed = Ask("GET", "/picture");
  EXPECT_TRUE(Has(sniffed, "Content-Type: image/png")) << sniffed;
  std::string head = Ask("HEAD", "/notes.txt");
  EXPECT_TRUE(Has(head, "Content-Length: 1000"));
  EXPECT_EQ(Body(head), "");
  EXPECT_EQ(Ask("GET", "/missing").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(Ask("GET", "/").rfind("HTTP/1.1 404 ", 0), 0u);  // a directory
}

TEST_F(ServeContentTest, Ranges) {
  struct Case {
    const char* range;
    const char* status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-4", "206", "bytes 0-4/1000", data_.substr(0, 5)},
      {"bytes=995-", "206", "bytes 995-999/1000", data_.substr(995)},
      {"bytes=-3", "206", "bytes 997-999/1000", data_.substr(997)},
      {"bytes=990-5000", "206", "bytes 990-999/1000", data_.substr(990)},
      {"bytes=-5000", "206", "bytes 0-999/1000", data_},
      {"bytes=0-,0-", "200", "", data_},  // more than the whole: the whole
      {"bytes=1000-", "416", "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=-0", "416", "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=5-2", "416", "", "invalid range\n"},
      {"bytes=abc", "416", "", "invalid range\n"},
      {"items=0-4", "416", "", "invalid range\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::string a = Ask("GET", "/notes.txt", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(a.substr(9, 3), c.status) << a;
    // An empty content_range means the header goes unchecked, not that it must be absent.
    if (!c.content_range.empty()) {
      EXPECT_TRUE(Has(a, "Content-Range: " + c.content_range)) << a;
    }
    EXPECT_EQ(Body(a), c.body);
  }
}

TEST_F(ServeContentTest, MultipleRangesAsMultipart) {
  // Two ranges give one 206 with a part per range, each carrying its own Content-Range and
  // Content-Type, separated by the boundary read from the Content-Type header.
  std::string a = Ask("GET", "/notes.txt", "Range: bytes=0-1, 10-12\r\n");
  ASSERT_EQ(a.rfind("HTTP/1.1 206 ", 0), 0u) << a;
  const std::string prefix = "Content-Type: multipart/byteranges; boundary=";
  size_t ct = a.find(prefix);
  ASSERT_NE(ct, std::string::npos) << a;
  size_t from = ct + prefix.size();
  std::string boundary = a.substr(from, a.find("\r\n", from) - from);
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 0-1/1000\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\nab\r\n--" +
                     boundary +
                     "\r\nContent-Range: bytes 10-12/1000\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\nklm\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(Body(a), want);
  EXPECT_TRUE(Has(a, "Content-Length: " + std::to_string(want.size())));
}

TEST_F(ServeContentTest, ConditionalRequests) {
  // A date equal to Last-Modified counts as not modified, giving 304 with no body. An earlier date
  // gives 200, or 412 under If-Unmodified-Since.
  std::string same = Ask("GET", "/notes.txt", "If-Modified-Since: " + last_modified_ + "\r\n");
  EXPECT_EQ(same.rfind("HTTP/1.1 304 ", 0), 0u) << same;
  EXPECT_FALSE(Has(same, "Content-Length: 1000"));
  EXPECT_EQ(Body(same), "");
  std::string older =
      Ask("GET", "/notes.txt", "If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT\r\n");
  EXPECT_EQ(older.rfind("HTTP/1.1 200 ", 0), 0u);
  std::string unmodified =
      Ask("GET", "/notes.txt", "If-Unmodified-Since: Mon, 02 Jan 2006 15:04:05 GMT\r\n");
  EXPECT_EQ(unmodified.rfind("HTTP/1.1 412 ", 0), 0u);
  // If-Range: the range only while the date still matches.
  std::string fresh =
      Ask("GET", "/notes.txt", "Range: bytes=0-1\r\nIf-Range: " + last_modified_ + "\r\n");
  EXPECT_EQ(fresh.rfind("HTTP/1.1 206 ", 0), 0u);
  // An If-Range date other than Last-Modified drops the Range, so all 1000 bytes come back with
  // 200.
  std::string stale =
      Ask("GET", "/notes.txt", "Range: bytes=0-1\r\nIf-Range: Mon, 02 Jan 2006 15:04:05 GMT\r\n");
  EXPECT_EQ(stale.rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(Body(stale), data_);
}

TEST_F(ServeContentTest, DownloadToolsResumeAndFetchRanges) {
  std::string url = srv_->URL("/notes.txt");
  std::string partial = dir_.WriteFile("out/partial.txt", data_.substr(0, 300));
  // The -C - option makes curl resume after the 300 bytes already in the file. The -f option turns
  // HTTP errors into a nonzero exit code.
  auto resumed = testing::RunCommand("curl -sf -C - -o " + partial + " '" + url + "'");
  EXPECT_EQ(resumed.exit_code, 0);
  EXPECT_EQ(testutil::ReadFile(partial), data_);
  auto ranged = testing::RunCommand("curl -sf -r 100-199 '" + url + "'");
  EXPECT_EQ(ranged.output, data_.substr(100, 100));
  // The -z option sends the date as If-Modified-Since, and -w prints only the status code.
  auto cond = testing::RunCommand("curl -s -o /dev/null -w '%{http_code}' -z '" + last_modified_ +
                                  "' '" + url + "'");
  EXPECT_EQ(cond.output, "304");
}

}  // namespace
}  // namespace kelbrin::http
