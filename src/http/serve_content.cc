/*
 * Sends a file's content as an HTTP answer, honoring conditional request headers and byte ranges.
 * ServeContent first settles preconditions: If-Match and If-Unmodified-Since give 412, while
 * If-None-Match and If-Modified-Since give 304 or 412. It then keeps or drops the Range header
 * according to If-Range and the method. It chooses a Content-Type from the caller, the file
 * extension, or sniffing the first bytes. It then turns the ranges into a single or multipart 206,
 * or a full 200. The exact Content-Length is computed before the header is written, and the body
 * is copied through one buffer. ServeFile opens a path and hands a regular file to ServeContent.
 */
#include "http/serve_content.h"

#include <charconv>
#include <optional>
#include <vector>

#include "http/date.h"
#include "http/sniff.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace kelbrin::http {
namespace {

// 256 << 10 is 262144 bytes. One buffer of this size serves both content sniffing (512 bytes) and
// range copying.
constexpr size_t kCopyBuffer = 256 << 10;

// kNone when the header is absent, does not apply to the method, or cannot be used; otherwise
// whether the condition holds.
enum class Cond { kNone, kTrue, kFalse };

// A satisfiable range clipped to the content. As parseRange builds it, start + length never
// exceeds the size.
struct ByteRange {
  int64_t start;
  int64_t length;
  // The last byte is inclusive: start 0 and length 500 of 1000 give "bytes 0-499/1000".
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only. A sign is refused up front because from_chars accepts a leading minus for signed
// types. Trailing characters fail the end check, and a value beyond int64 fails with an error
// code.
std::optional<int64_t> parseNonNegative(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The ranges of a Range value; nullopt when malformed. no_overlap tells
// that every range lay outside the content.
std::optional<std::vector<ByteRange>> parseRange(std::string_view s, int64_t size,
                                                 bool* no_overlap) {
  *no_overlap = false;
  std::vector<ByteRange> ranges;
  // With size 1000: "bytes=-200" gives {800, 200}, "bytes=500-" gives {500, 500}, "bytes=900-1200"
  // is clipped to {900, 100}, "bytes=1000-" lies outside, and "bytes=5-3" is malformed. Empty
  // items between commas are skipped.
  if (s.substr(0, 6) != "bytes=") return std::nullopt;
  s.remove_prefix(6);
  bool any_outside = false;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    bool last = comma == std::string_view::npos;
    s = last ? std::string_view() : s.substr(comma + 1);
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view start = trim(ra.substr(0, dash));
      std::string_view end = trim(ra.substr(dash + 1));
      if (start.empty()) {
        // A suffix: the last n bytes.
        auto n = parseNonNegative(end);
        if (!n) return std::nullopt;
        // A zero-length suffix, or empty content, leaves nothing to send.
        if (*n == 0 || size == 0) {
          any_outside = true;
        } else {
          // A suffix longer than the content covers all of it: "-5000" with size 1000 gives {0,
          // 1000}.
          int64_t len = std::min(*n, size);
          ranges.push_back({size - len, len});
        }
      } else {
        auto i = parseNonNegative(start);
        if (!i) return std::nullopt;
        if (*i >= size) {
          any_outside = true;
        } else if (end.empty()) {
          ranges.push_back({*i, size - *i});
        } else {
          auto e = parseNonNegative(end);
          if (!e || *i > *e) return std::nullopt;
          int64_t last_byte = std::min(*e, size - 1);
          ranges.push_back({*i, last_byte - *i + 1});
        }
      }
    }
    if (last) break;
  }
  // Ranges outside the content are dropped silently when another range is satisfiable; no_overlap
  // turns on only when every range lies outside.
  if (ranges.empty()) {
    if (any_outside) *no_overlap = true;
    if (!any_outside) return std::nullopt;  // "bytes=" with nothing in it
  }
  return ranges;
}

// Weak or strong entity tags of a list header; "*" stands alone.
bool etagListMatches(std::string_view list, std::string_view etag, bool weak_ok) {
  // Weak comparison strips "W/" from both sides. Strong comparison needs equal text and never
  // matches a weak tag.
  auto strip = [](std::string_view t) {
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // "*" matches even when no Etag is set.
    if (item == "*") return true;  // any current content
    if (etag.empty()) continue;
    if (weak_ok ? strip(item) == strip(etag) : (item == etag && etag.substr(0, 2) != "W/")) {
      return true;
    }
  }
  return false;
}

// A zero time or the epoch counts as unknown: date conditions are skipped and no Last-Modified is
// sent.
bool isZeroTime(const Time& t) { return t.IsZero() || t.Unix() == 0; }

// Whole seconds are compared. A modification time at or before the given date means not modified,
// so the result is kFalse.
Cond checkIfModifiedSince(const Request& r, const Time& mod) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::kNone;
  std::string ims = r.Header().Get("If-Modified-Since");
  if (ims.empty() || isZeroTime(mod)) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return mod.Unix() <= t->Unix() ? Cond::kFalse : Cond::kTrue;
}

// Applies to any method; kTrue when the content is unchanged since the date.
Cond checkIfUnmodifiedSince(const Request& r, const Time& mod) {
  std::string ius = r.Header().Get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(mod)) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  return mod.Unix() <= t->Unix() ? Cond::kTrue : Cond::kFalse;
}

// Entity tags are compared strongly, so a weak tag never allows a range. A date must equal the
// modification time to the second, and an unparseable date gives kFalse, so the full content is
// sent.
Cond checkIfRange(const Request& r, const Time& mod, std::string_view etag) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::kNone;
  std::string ir = r.Header().Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (ir.front() == '"' || ir.substr(0, 2) == "W/") {
    return etagListMatches(ir, etag, false) ? Cond::kTrue : Cond::kFalse;
  }
  if (isZeroTime(mod)) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  return t->Unix() == mod.Unix() ? Cond::kTrue : Cond::kFalse;
}

// A 304 has no body, so the headers describing one are dropped. Last-Modified stays only when
// there is no Etag.
void notModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// The first bytes of the content, up to buf.size().
Result<size_t> readPrefix(platform::ReadableFile& f, std::span<char> buf) {
  // Rewinds first, then loops because a read may return fewer bytes than asked; it stops early at
  // end of file. copyRange seeks on its own, so the position left here does not matter.
  RETURN_IF_ERROR(f.Seek(0, platform::Whence::kStart));
  size_t got = 0;
  while (got < buf.size()) {
    ASSIGN_OR_RETURN(size_t n, f.Read(buf.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Writes length bytes from offset; false when the answer must be abandoned.
bool copyRange(ResponseWriter& w, platform::ReadableFile& f, int64_t offset, int64_t length,
               std::vector<char>& buf) {
  // By this point the status and length are already sent, so a failed seek or an early end can
  // only abort the answer. A failed write returns false without Abort.
  if (!f.Seek(offset, platform::Whence::kStart)) {
    w.Abort();
    return false;
  }
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto n = f.Read(std::span<char>(buf.data(), want));
    if (!n || *n == 0) {
      // The content shrank or failed: the promised length cannot be kept.
      w.Abort();
      return false;
    }
    if (!w.Write(std::string_view(buf.data(), *n))) return false;
    length -= static_cast<int64_t>(*n);
  }
  return true;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  // The extension runs from the last dot and is lowercased, so "Logo.SVG" gives "image/svg+xml". A
  // name with no dot, or with an extension not in the table, gives "", which makes ServeContent
  // sniff.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, const Time& mod_time,
                  int64_t size, platform::ReadableFile& content) {
  Headers& h = w.Header();
  // The entity tag is the one the caller put on the response; when there is none, only a "*" list
  // matches.
  std::string etag = h.Get("Etag");

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  Cond c = Cond::kNone;
  // If-Match, when present, decides alone; If-Unmodified-Since is consulted only without it.
  if (r.Header().Has("If-Match")) {
    c = etagListMatches(r.Header().Get("If-Match"), etag, false) ? Cond::kTrue : Cond::kFalse;
  }
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(r, mod_time);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  // If-None-Match likewise takes the place of If-Modified-Since. A match gives 304 for GET and
  // HEAD and 412 for other methods.
  if (r.Header().Has("If-None-Match")) {
    if (etagListMatches(r.Header().Get("If-None-Match"), etag, true)) {
      if (r.Method() == "GET" || r.Method() == "HEAD") {
        notModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    }
  } else if (checkIfModifiedSince(r, mod_time) == Cond::kFalse) {
    notModified(w);
    return;
  }
  std::string range = r.Header().Get("Range");
  // A failed If-Range, or a method other than GET or HEAD, drops the range, so the whole content
  // is sent with 200.
  if (!range.empty() && checkIfRange(r, mod_time, etag) == Cond::kFalse) range.clear();
  if (r.Method() != "GET" && r.Method() != "HEAD") range.clear();

  if (!isZeroTime(mod_time)) h.Set("Last-Modified", FormatHTTPDate(mod_time));

  std::vector<char> buf(kCopyBuffer);
  std::string ctype = h.Get("Content-Type");
  // A Content-Type the caller set, even an empty one, is kept as is.
  if (!h.Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      auto n = readPrefix(content, std::span<char>(buf.data(), 512));
      if (!n) {
        PlainError(w, 500, "internal error");
        return;
      }
      ctype = DetectContentType(std::string_view(buf.data(), *n));
    }
    h.Set("Content-Type", ctype);
  }

  int status = 200;
  int64_t send_size = size;
  std::vector<ByteRange> ranges;
  if (!range.empty()) {
    bool no_overlap = false;
    auto parsed = parseRange(range, size, &no_overlap);
    if (!parsed || no_overlap) {
      if (no_overlap) h.Set("Content-Range", "bytes */" + std::to_string(size));
      h.Del("Content-Type");
      PlainError(w, 416, no_overlap ? "invalid range: failed to overlap" : "invalid range");
      return;
    }
    // Example with size 100: "bytes=0-79,20-99" sums to 160, which exceeds 100, so the whole
    // content is sent with 200.
    int64_t sum = 0;
    for (const auto& br : *parsed) sum += br.length;
    // Ranges that ask for more than the whole (overlapping ones, say) get
    // the whole content instead.
    if (sum <= size) ranges = std::move(*parsed);
  }

  std::vector<std::string> part_heads;
  std::string closing;
  if (ranges.size() == 1) {
    status = 206;
    send_size = ranges[0].length;
    h.Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    status = 206;
    // When RandomHex fails, a fixed boundary is used instead. Each part after the first starts
    // with CRLF before its dashes. Content-Length adds up the part heads, the range lengths and
    // the closing line, so it is exact before any body byte is written.
    std::string boundary =
        platform::RandomHex(*platform::Env::Default(), 15).value_or("3d6b6a416f9b5f2c8e1a");
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      part_heads.push_back((i == 0 ? "--" : "\r\n--") + boundary +
                           "\r\nContent-Range: " + ranges[i].ContentRange(size) +
                           "\r\nContent-Type: " + ctype + "\r\n\r\n");
      send_size += static_cast<int64_t>(part_heads.back().size()) + ranges[i].length;
    }
    closing = "\r\n--" + boundary + "--\r\n";
    send_size += static_cast<int64_t>(closing.size());
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  // Content-Length is set only when the caller set no Content-Encoding.
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(status);
  // HEAD gets the same headers, length included, but no body.
  if (r.Method() == "HEAD") return;

  if (ranges.size() <= 1) {
    // For a 200, start is 0 and send_size equals size.
    int64_t start = ranges.empty() ? 0 : ranges[0].start;
    (void)copyRange(w, content, start, send_size, buf);
    return;
  }
  // Stops at the first write or copy that fails, leaving the multipart body unfinished.
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!w.Write(part_heads[i])) return;
    if (!copyRange(w, content, ranges[i].start, ranges[i].length, buf)) return;
  }
  (void)w.Write(closing);
}

// A failed open, a failed Stat, or anything other than a regular file all answer 404. The name
// from Stat drives the extension lookup.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  auto f = platform::Env::Default()->OpenRead(path);
  if (!f) {
    NotFound(w);
    return;
  }
  auto info = (*f)->Stat();
  if (!info || info->type != platform::FileType::kRegular) {
    NotFound(w);
    return;
  }
  ServeContent(w, r, info->name, info->modified, info->size, **f);
}

}  // namespace kelbrin::http
