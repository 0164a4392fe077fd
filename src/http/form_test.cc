// URL-encoded forms and multipart messages.
#include <gtest/gtest.h>

#include <filesystem>

#include "http/client.h"
#include "http/errors.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/testing.h"
#include "testutil/temp_dir.h"

namespace kelbrin::http {
namespace {

using testing::TestServer;
using testutil::TempDir;

// Hands out its text a few bytes at a time, so delimiters fall across reads.
class TrickleReader : public Reader {
 public:
  // Each Read returns at most step bytes, and 0 once all the text has been handed out.
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

struct ParsedPart {
  std::string name, filename, content_type, body;
  bool operator==(const ParsedPart&) const = default;
};

// Uses the boundary "XyZ" and reads each part to its end before asking for the next; a null part
// means the closing delimiter was reached.
Result<std::vector<ParsedPart>> parseAll(const std::string& msg, size_t step,
                                         MultipartLimits limits = {}) {
  TrickleReader src(msg, step);
  MultipartReader r(src, "XyZ", limits);
  std::vector<ParsedPart> parts;
  for (;;) {
    ASSIGN_OR_RETURN(MultipartPart * p, r.NextPart());
    if (p == nullptr) return parts;
    ASSIGN_OR_RETURN(std::string body, ReadAll(*p, 1 << 30));
    parts.push_back({p->FormName(), p->FileName(), p->Header().Get("Content-Type"), body});
  }
}

// The parts here test the parser: the preamble and epilogue are ignored, and blanks after a
// delimiter are allowed. "--XyZnot" and "--XyZ-x" stay body text because the delimiter is followed
// by other bytes. The first filename has an escaped quote, the second uses filename* with
// percent-encoded UTF-8, and the last part has an empty body.
const std::string kMessage =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"csrf\"\r\n"
    "\r\n"
    "token123\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"a\\\"b.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\n--XyZnot a delimiter\r\n\r\n--XyZ-x also not\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename*=utf-8''%C3%A6.bin\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(MultipartTest, ParsesPartsWhateverTheReadSizes) {
  std::vector<ParsedPart> want = {
      {"csrf", "", "", "token123"},
      {"files", "a\"b.txt", "text/plain",
       "line one\r\n--XyZnot a delimiter\r\n\r\n--XyZ-x also not"},
      {"files", "æ.bin", "", ""},
  };
  // Step sizes from 1 byte up to the whole message put the delimiters and header lines across read
  // boundaries in every position.
  for (size_t step : {1, 2, 3, 7, 64, 100000}) {
    SCOPED_TRACE(step);
    auto parts = parseAll(kMessage, step);
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(*parts, want);
  }
}

TEST(MultipartTest, BrokenOrOversizedMessagesFailCleanly) {
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string msg;
    MultipartLimits limits;
    const ErrorKind* want;
  } cases[] = {
      {"no delimiter at all", "just text", {}, &ErrUnexpectedEOF},
      {"unterminated part", part + "data without end", {}, &ErrUnexpectedEOF},
      {"cut after delimiter", part + "x\r\n--XyZ", {}, &ErrUnexpectedEOF},
      {"headers cut", "--XyZ\r\nContent-Disposition: form-da", {}, &ErrUnexpectedEOF},
      {"malformed header", "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", {}, &ErrMalformed},
      {"junk after delimiter", part + "x\r\n--XyZ junk\r\n", {}, &ErrMalformed},
      {"too many parts",
       part + "1\r\n" + part + "2\r\n" + part + "3\r\n--XyZ--",
       {.max_parts = 2},
       &ErrMultipartLimit},
      {"huge part header",
       "--XyZ\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--XyZ--",
       {},
       &ErrMultipartLimit},
      {"part too large",
       part + std::string(101, 'p') + "\r\n--XyZ--",
       {.max_part_bytes = 100},
       &ErrBodyTooLarge},
      {"total too large",
       part + std::string(60, 'p') + "\r\n" + part + std::string(60, 'q') + "\r\n--XyZ--",
       {.max_total_bytes = 100},
       &ErrBodyTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t step : {1, 5, 100000}) {
      auto parts = parseAll(c.msg, step, c.limits);
      ASSERT_FALSE(parts) << step;
      EXPECT_TRUE(Is(parts.error(), *c.want)) << parts.error().message();
    }
  }
  // Exactly at the limits is fine.
  auto at = parseAll(part + std::string(100, 'p') + "\r\n--XyZ--", 3, {.max_part_bytes = 100});
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ((*at)[0].body.size(), 100u);
}

TEST(MultipartTest, ReadMultipartFormKeepsFilesOnDiskUntilTheFormGoes) {
  TempDir dir;
  // With 100 bytes of memory, the file parts go to temp_dir; the form owns those files, and they
  // are removed when the form goes out of scope at the end of this block.
  MultipartLimits limits{.max_memory = 100, .temp_dir = dir.path()};
  std::string file_path;
  {
    TrickleReader src(kMessage, 5);
    MultipartReader r(src, "XyZ", limits);
    auto form = ReadMultipartForm(r, limits);
    ASSERT_TRUE(form) << form.error().message();
    EXPECT_EQ((*form)->values.Get("csrf"), "token123");
    // Both file parts count, the second being the one named with filename*; File returns the first
    // part named "files".
    ASSERT_EQ((*form)->files.size(), 2u);
    const FilePart* f = (*form)->File("files");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->file_name, "a\"b.txt");
    const std::string want = "line one\r\n--XyZnot a delimiter\r\n\r\n--XyZ-x also not";
    EXPECT_EQ(f->size, static_cast<int64_t>(want.size()));
    EXPECT_EQ(testutil::ReadFile(f->path), want);
    file_path = f->path;
  }
  EXPECT_FALSE(std::filesystem::exists(file_path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A file field without a file name is a plain (empty) field.
  {
    TrickleReader src(
        "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\r\n--XyZ--\r\n",
        7);
    MultipartReader r(src, "XyZ", limits);
    auto form = ReadMultipartForm(r, limits);
    ASSERT_TRUE(form) << form.error().message();
    EXPECT_EQ((*form)->File("image"), nullptr);
    EXPECT_TRUE((*form)->values.Has("image"));
  }

  // Fields beyond the memory budget fail, and no file is left behind.
  TrickleReader src(kMessage, 5);
  // "token123" alone is 8 bytes, over the 4-byte budget, so parsing fails; the check below
  // requires that no temporary file is left behind.
  MultipartLimits tight{.max_memory = 4, .temp_dir = dir.path()};
  MultipartReader r(src, "XyZ", tight);
  auto form = ReadMultipartForm(r, tight);
  ASSERT_FALSE(form);
  EXPECT_TRUE(Is(form.error(), ErrBodyTooLarge));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FormTest, URLEncodedFormsOverHTTP) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    // The body sent to /limited, "pin=1234&padding=" plus 20 x's, is 37 bytes, over the 16-byte
    // limit.
    if (r.Path() == "/limited") r.LimitBody(16);
    auto parsed = r.ParseForm();
    if (!parsed) {
      PlainError(w, 400, parsed.error().message());
      return;
    }
    (void)w.Write(r.FormValue("pin") + "|" + r.PostFormValue("q") + "|" + r.FormValue("q"));
  });
  auto curl = [&](const std::string& args) {
    return testing::RunCommand("curl -s -w '|%{http_code}' " + args).output;
  };
  // pin appears only in the body and q only in the query, so PostFormValue("q") is empty while
  // FormValue("q") falls back to the query.
  EXPECT_EQ(curl("--data-urlencode 'pin=12 34' -d 'pin=9' '" + srv.URL("/form?q=query") + "'"),
            "12 34||query|200");
  // With q in both places, FormValue returns the body value, so body values come before query
  // values.
  EXPECT_EQ(curl("-d 'q=body&pin=1' '" + srv.URL("/form?q=query") + "'"), "1|body|body|200");
  EXPECT_EQ(curl("-d 'pin=1234&padding=xxxxxxxxxxxxxxxxxxxx' '" + srv.URL("/limited") + "'"),
            "http: POST too large\n|400");
  // Another content type leaves the body unread.
  EXPECT_EQ(curl("-H 'Content-Type: application/json' -d '{\"pin\":1}' '" + srv.URL("/form") + "'"),
            "|||200");
}

TEST(FormTest, MultipartFormsFromCurl) {
  TempDir dir;
  // 300000 'P' plus "end", 300003 bytes, far above the 4096-byte memory budget, so the file part
  // is stored under temp.
  std::string upload = dir.WriteFile("in/bilag æ.pdf", std::string(300000, 'P') + "end");
  std::string temp = dir.Join("tmp");
  std::filesystem::create_directories(temp);
  TestServer srv([&](ResponseWriter& w, Request& r) {
    r.LimitBody(1 << 20);
    auto parsed = r.ParseMultipartForm({.max_memory = 4096, .temp_dir = temp});
    if (!parsed) {
      PlainError(w, 400, parsed.error().message());
      return;
    }
    // The form is parsed once; csrf checks find the fields later on.
    EXPECT_TRUE(r.ParseForm());
    const FilePart* f = r.Multipart()->File("image");
    std::string content = f ? testutil::ReadFile(f->path) : "";
    (void)w.Write(r.FormValue("csrf") + "|" + (f ? f->file_name : "-") + "|" +
                  std::to_string(content.size()) + "|" +
                  content.substr(content.size() < 3 ? 0 : content.size() - 3));
  });
  auto curl = [&](const std::string& args) {
    return testing::RunCommand("curl -s -w '|%{http_code}' " + args + " '" + srv.URL("/") + "'")
        .output;
  };
  EXPECT_EQ(curl("-F csrf=abc -F 'image=@" + upload + "'"), "abc|bilag æ.pdf|300003|end|200");
  // A file field left empty in the browser is no file.
  std::string empty = dir.WriteFile("empty", "");
  // ";filename=" sends an empty file name, so the field arrives as a value and File returns null.
  EXPECT_EQ(curl("-F csrf=abc -F 'image=@" + empty + ";filename='"), "abc|-|0||200");
  // The temporary files are gone once the request is done.
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  std::string big = dir.WriteFile("big.bin", std::string(2 << 20, 'B'));
  // 2 MiB exceeds the 1 MiB body limit set in the handler.
  EXPECT_EQ(curl("-F csrf=abc -F 'image=@" + big + "'"), "http: request body too large\n|400");
  EXPECT_EQ(curl("-d csrf=abc"), "request Content-Type isn't multipart/form-data\n|400");
  EXPECT_EQ(curl("-H 'Content-Type: multipart/form-data' -d x"),
            "no multipart boundary param in Content-Type\n|400");
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

TEST(FormTest, StreamingPartsOverHTTP) {
  // A handler that stores parts as they arrive, as a receiving link does.
  TestServer srv([](ResponseWriter& w, Request& r) {
    // Parts are read one at a time without storing the form; max_part_bytes is 1 MiB, so c.bin at
    // 1 MiB + 1 fails while a.txt and b.bin pass.
    auto reader = r.NewMultipartReader({.max_parts = 8, .max_part_bytes = 1 << 20});
    if (!reader) {
      PlainError(w, 400, reader.error().message());
      return;
    }
    std::string out;
    for (;;) {
      auto part = (*reader)->NextPart();
      if (!part) {
        PlainError(w, 400, out + "error: " + part.error().message());
        return;
      }
      if (*part == nullptr) break;
      auto n = ReadAll(**part, 1 << 30);
      if (!n) {
        // The error text keeps the summaries of parts that were already read, so the response
        // shows how far the stream got.
        PlainError(w, 413, out + "error: " + n.error().message());
        return;
      }
      out += (*part)->FileName() + "=" + std::to_string(n->size()) + ";";
    }
    (void)w.Write(out);
  });
  TempDir dir;
  std::string a = dir.WriteFile("a.txt", "aaa");
  std::string b = dir.WriteFile("b.bin", std::string(700000, 'b'));
  std::string c = dir.WriteFile("c.bin", std::string((1 << 20) + 1, 'c'));
  auto curl = [&](const std::string& args) {
    return testing::RunCommand("curl -s -w '|%{http_code}' " + args + " '" + srv.URL("/") + "'")
        .output;
  };
  EXPECT_EQ(curl("-F 'files=@" + a + "' -F 'files=@" + b + "'"), "a.txt=3;b.bin=700000;|200");
  EXPECT_EQ(curl("-F 'files=@" + a + "' -F 'files=@" + c + "'"),
            "a.txt=3;error: multipart: part too large\n|413");
}

}  // namespace
}  // namespace kelbrin::http
