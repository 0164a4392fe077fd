// The dashboard's file browser: listings, previews and downloads of the
// synchronised folder on this computer, read through directory handles
// that never follow a link below the folder, without the program's
// reserved names, and without the website folders for computers that may
// not work on the website.
#include <utf8proc.h>

#include <algorithm>

#include "base/strings.h"
#include "base/time.h"
#include "desktop/app.h"
#include "http/serve_content.h"
#include "http/sniff.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "protocol/utf8.h"

namespace kelbrin::desktop {
namespace {

// Serves the dashboard's browse, preview and download requests for the synchronised folder. Each
// handler first calls fileRoot, which checks the fetch-site header, loads the config, and
// validates the path with filePath and the website rules. fileRoot then checks every element with
// Lstat, refusing links, and opens each directory except the last element's. The handler opens
// that last name itself, as a folder or a file. filesList filters and sorts the entries and writes
// the JSON by hand, filesPreview serves only text up to a size and sniffed images, and
// filesDownload serves any regular file as an attachment.
constexpr int64_t kMaxTextPreview = 1 << 20;
// Only this many leading bytes are read to sniff an image's type.
constexpr size_t kSniffBytes = 512;

// Case-insensitive in ASCII only, so '_KELBRIN' is reserved too.
bool reservedName(std::string_view name) {
  for (std::string_view r : {"_system", ".kelbrin", "_kelbrin"}) {
    if (EqualFoldASCII(name, r)) return true;
  }
  return false;
}

// Splits on every '/', keeping empty elements: 'a//b' gives 'a', '', 'b' and 'a/' gives 'a', '',
// which filePath then refuses.
std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// name in lower case, character by character; invalid bytes as they are.
std::string lowerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const protocol::Rune r = protocol::DecodeRune(name);
    // A replacement character of size 1 marks one invalid byte; a real U+FFFD in the text is three
    // bytes long and is lowered like any other character.
    if (r.value == protocol::kReplacementChar && r.size == 1) {
      out.push_back(name.front());
    } else {
      utf8proc_uint8_t buf[4];
      // Each code point is lowered and re-encoded into at most four bytes; the result serves only
      // as a sort key.
      const auto n =
          utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.value)), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    name.remove_prefix(r.size);
  }
  return out;
}

// Appends text (valid UTF-8) as a JSON string.
void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
}

// The first element is the website folder ("Websites") or the legacy one
// ("website"), in any letter case.
bool websiteFolder(std::string_view first) { return EqualFoldASCII(first, "websites"); }
bool legacyWebsiteFolder(std::string_view first) { return EqualFoldASCII(first, "website"); }

// The download's Content-Disposition: a plain file name that every browser
// reads (quoted, control characters and other bytes outside printable
// ASCII as "_"), and the exact name in the extended form.
std::string downloadDisposition(std::string_view name) {
  std::string plain, exact;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // For 'å.txt', plain is '__.txt', one underscore per byte, and exact is '%C3%A5.txt'; a space
    // stays in plain and becomes %20 in exact.
    if (c < 0x20 || c > 0x7E) {
      plain.push_back('_');
    } else {
      if (c == '"' || c == '\\') plain.push_back('\\');
      plain.push_back(ch);
    }
    // exact keeps only letters, digits and the listed characters, so quotes, spaces, ';' and every
    // byte above 0x7E are percent-encoded.
    if (isalnum(c) || std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos) {
      exact.push_back(ch);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      exact += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + exact;
}

}  // namespace

// Accepts a relative path of '/'-separated elements, none empty, '.', '..' or reserved. The empty
// path, meaning the folder itself, is accepted only with allow_top. Backslashes, NUL bytes and a
// leading slash are refused; 'Docs/a.txt' passes, while 'Docs//a.txt', 'a/../b' and '_kelbrin/x'
// do not.
std::optional<std::string> filePath(std::string_view text, bool allow_top) {
  if (text.empty()) return allow_top ? std::optional<std::string>("") : std::nullopt;
  if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos ||
      text.front() == '/') {
    return std::nullopt;
  }
  for (std::string_view e : elements(text)) {
    if (e.empty() || e == "." || e == ".." || reservedName(e)) return std::nullopt;
  }
  return std::string(text);
}

// Uses the text from the last dot, but only if that dot lies in the last element, lower-cased in
// ASCII. 'Pics/Cat.JPG' gives 'image', while 'v1.2/README' gives an empty kind because its dot
// sits before the slash; unknown extensions also give an empty kind.
std::string previewKind(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view t : {".js", ".md", ".css", ".csv", ".txt", ".yml", ".html", ".json",
                             ".yaml", ".toml", ".meta", ".page", ".text"}) {
    if (ext == t) return "text";
  }
  for (std::string_view t : {".gif", ".jpg", ".png", ".jpeg", ".webp"}) {
    if (ext == t) return "image";
  }
  return "";
}

// Uses the role access reports for this request's context; only 'website' and 'admin' pass.
bool app::canBrowseWebsites(http::Request& r, const config::Client& cfg) {
  const std::string role = access(r.Ctx(), cfg).role;
  return role == "website" || role == "admin";
}

std::optional<app::fileRootResult> app::fileRoot(http::ResponseWriter& w, http::Request& r,
                                                 bool allow_top) {
  // A missing header, 'same-origin' or 'none' passes; any other value, such as 'cross-site', is
  // refused before the config is read.
  const std::string site = r.Header().Get("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") {
    http::PlainError(w, 403, "Forbidden");
    return std::nullopt;
  }
  config::Client cfg;
  if (!config::LoadClient(*env_, configPath, &cfg)) {
    http::PlainError(w, 409, "Kelbrin er ikke sat op");
    return std::nullopt;
  }
  auto path = filePath(r.QueryValue("path"), allow_top);
  if (!path) {
    http::PlainError(w, 400, "Ugyldig sti");
    return std::nullopt;
  }
  // An empty path has no elements, so the loop below leaves dir at the folder and name empty.
  const std::vector<std::string_view> parts =
      path->empty() ? std::vector<std::string_view>{} : elements(*path);
  // The legacy folder is refused to everyone, and the current one to roles canBrowseWebsites
  // rejects; only the first element is checked, so 'docs/websites' is ordinary.
  if (!parts.empty() && (legacyWebsiteFolder(parts.front()) ||
                         (websiteFolder(parts.front()) && !canBrowseWebsites(r, cfg)))) {
    http::PlainError(w, 403, "Ingen adgang til websitefiler");
    return std::nullopt;
  }
  // The folder itself may be reached through links (the user chose it);
  // nothing below it is.
  auto dir = env_->OpenDirectory(cfg.Folder);
  if (!dir) {
    http::PlainError(w, 404, "Mappen kunne ikke åbnes");
    return std::nullopt;
  }
  fileRootResult out{.dir = std::move(*dir), .path = *path};
  for (size_t i = 0; i < parts.size(); ++i) {
    // Each element, the last included, is checked with Lstat and refused if it is a link or
    // missing.
    auto info = out.dir->Lstat(parts[i]);
    if (!info || info->type == platform::FileType::kSymlink) {
      http::PlainError(w, 404, "Filen findes ikke");
      return std::nullopt;
    }
    // The last element is left unopened, so each handler opens it as the kind it needs.
    if (i + 1 == parts.size()) {
      out.name = std::string(parts[i]);
      break;
    }
    auto next = out.dir->OpenDir(parts[i]);
    if (!next) {
      http::PlainError(w, 404, "Filen findes ikke");
      return std::nullopt;
    }
    out.dir = std::move(*next);
  }
  // Set only once the path has resolved, so the error answers above go out without it.
  w.Header().Set("Cross-Origin-Resource-Policy", "same-origin");
  return out;
}

void app::filesList(http::ResponseWriter& w, http::Request& r) {
  // allow_top lets the empty path list the folder itself.
  auto root = fileRoot(w, r, true);
  if (!root) return;
  std::unique_ptr<platform::Directory> folder = std::move(root->dir);
  // A non-empty path must name a folder; a file there fails OpenDir and answers 404.
  if (!root->name.empty()) {
    auto opened = folder->OpenDir(root->name);
    if (!opened) return http::NotFound(w);
    folder = std::move(*opened);
  }
  auto items = folder->List();
  if (!items) return http::PlainError(w, 500, "Mappen kunne ikke læses");
  const bool top = root->path.empty();
  bool websites = false;
  // The config is loaded again here only to decide whether Websites is shown at the top level.
  if (top) {
    config::Client cfg;
    websites = config::LoadClient(*env_, configPath, &cfg) && canBrowseWebsites(r, cfg);
  }
  // Rows are written as JSON text directly: a folder holds thousands of
  // names, and a JSON object for each costs more than reading the folder.
  struct row {
    std::string key;
    // Points into items, which stays alive until the output is built.
    const platform::FileInfo* item;
  };
  std::vector<row> rows;
  rows.reserve(items->size());
  for (const auto& item : *items) {
    const std::string& name = item.name;
    if (top && (legacyWebsiteFolder(name) || (websiteFolder(name) && !websites))) continue;
    // Reserved names are hidden at every level; names that aren't valid UTF-8 are dropped, which
    // keeps the bytes appendJSONString copies unescaped valid.
    if (reservedName(name) || !ValidUTF8(name)) continue;
    // Links, devices and other file types are never listed.
    if (item.type != platform::FileType::kDirectory && item.type != platform::FileType::kRegular) {
      continue;
    }
    rows.push_back({lowerName(name), &item});
  }
  auto isFolder = [](const row& r) { return r.item->type == platform::FileType::kDirectory; };
  // Folders sort before files, and within each group entries sort by lowered name: 'apple', then
  // 'Banana', then 'cherry'.
  std::sort(rows.begin(), rows.end(), [&](const row& a, const row& b) {
    return isFolder(a) != isFolder(b) ? isFolder(a) : a.key < b.key;
  });
  std::string out = "{\"path\":";
  appendJSONString(out, root->path);
  out += ",\"entries\":[";
  // Each entry's path is the listed folder's path plus its name, such as 'Docs/a.txt', or just the
  // name at the top.
  const std::string prefix = top ? "" : root->path + "/";
  for (const auto& r : rows) {
    const platform::FileInfo& item = *r.item;
    if (&r != &rows.front()) out += ',';
    out += "{\"name\":";
    appendJSONString(out, item.name);
    out += ",\"path\":";
    appendJSONString(out, prefix + item.name);
    out += isFolder(r) ? ",\"kind\":\"folder\"" : ",\"kind\":\"file\"";
    out += ",\"size\":" + std::to_string(item.size);
    // modified is left out when the time can't be formatted.
    if (auto t = FormatRFC3339Nano(item.modified)) {
      out += ",\"modified\":";
      appendJSONString(out, *t);
    }
    if (std::string kind = previewKind(item.name); !kind.empty()) {
      out += ",\"preview\":\"" + kind + "\"";
    }
    out += '}';
  }
  out += "]}\n";
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(out);
}

void app::filesPreview(http::ResponseWriter& w, http::Request& r) {
  // A preview needs a file, so the empty path is refused.
  auto root = fileRoot(w, r, false);
  if (!root) return;
  auto file = root->dir->OpenFile(root->name);
  if (!file) return http::NotFound(w);
  auto info = (*file)->Stat();
  if (!info) return http::NotFound(w);
  // The kind comes from the path's extension and is checked after the open, so a missing file
  // answers 404 first.
  const std::string kind = previewKind(root->path);
  if (kind.empty()) return http::PlainError(w, 415, "Ingen forhåndsvisning");
  if (kind == "text") {
    // Text above kMaxTextPreview, 1 << 20 = 1,048,576 bytes, is refused with 413; images have no
    // size limit here.
    if (info->size > kMaxTextPreview) {
      return http::PlainError(w, 413, "Filen er for stor til forhåndsvisning");
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  } else {
    std::string head(kSniffBytes, '\0');
    size_t got = 0;
    // Reads until 512 bytes or the end of the file, so a short file is sniffed on what it has.
    while (got < head.size()) {
      auto n = (*file)->Read(std::span<char>(head.data() + got, head.size() - got));
      if (!n) return http::NotFound(w);
      if (*n == 0) break;
      got += *n;
    }
    head.resize(got);
    // The type comes from the bytes, not the extension, so a '.png' holding text is refused with
    // 415.
    const std::string type = http::DetectContentType(head);
    if (type != "image/jpeg" && type != "image/png" && type != "image/gif" &&
        type != "image/webp") {
      return http::PlainError(w, 415, "Ugyldigt billede");
    }
    w.Header().Set("Content-Type", type);
  }
  http::ServeContent(w, r, root->name, info->modified, info->size, **file);
}

void app::filesDownload(http::ResponseWriter& w, http::Request& r) {
  auto root = fileRoot(w, r, false);
  if (!root) return;
  auto file = root->dir->OpenFile(root->name);
  if (!file) return http::NotFound(w);
  auto info = (*file)->Stat();
  if (!info) return http::NotFound(w);
  // Carries both the ASCII-safe name and the exact UTF-8 name built by downloadDisposition.
  w.Header().Set("Content-Disposition", downloadDisposition(root->name));
  // Every download is sent as octet-stream, whatever the file holds.
  w.Header().Set("Content-Type", "application/octet-stream");
  http::ServeContent(w, r, root->name, info->modified, info->size, **file);
}

}  // namespace kelbrin::desktop
