/*
 * Reads a site model's JSON text strictly into Model, Page and Block values, writes it back as
 * JSON, finds links to pages the model lacks, lists image sources, and renders each page as a
 * complete HTML document. Parsing runs ParseModel, then parsePage for each page, then parseBlock
 * for each block; each wraps its JSON object in a Members reader that rejects unknown members and
 * prefixes every error with a label such as "page 2 block 3". Page paths, image sources and page
 * links all go through the same validRelative check. Rendering relies on those checks: upFrom
 * turns a valid page path's depth into the "../" prefix that keeps links and images relative.
 */
#include "quillo/site.h"

#include <fmt/core.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"

namespace kelbrin::quillo {
namespace {

using json = nlohmann::json;

// Limit on the whole path; validElement separately caps each element at 100 characters.
constexpr size_t kMaxPathLength = 200;

// One path element of the site: not hidden, not a bundle's name.
bool validElement(std::string_view e) {
  // A leading '.' rules out hidden names as well as "." and "..", so no valid path can climb out
  // of its folder; an empty element rules out leading, trailing or doubled slashes.
  if (e.empty() || e.front() == '.' || e.size() > 100) return false;
  for (char c : e) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // The suffix is compared without regard to ASCII case, so "x.QUILLO" is refused as well as
  // "x.quillo"; 7 is the length of ".quillo".
  return !(e.size() >= 7 && EqualFoldASCII(e.substr(e.size() - 7), ".quillo"));
}

// Splits on '/' and checks each element. For "om/os.html": slash is 2, "om" is checked and start
// becomes 3; the next find returns npos, so substr takes the rest, "os.html", and the loop ends
// true.
bool validRelative(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathLength) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (!validElement(path.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// "assets/" on its own fails, because its second element is empty.
bool validImage(std::string_view src) { return src.starts_with("assets/") && validRelative(src); }

bool isWebAddress(std::string_view href) {
  std::string_view rest;
  if (href.starts_with("https://")) {
    rest = href.substr(8);
  } else if (href.starts_with("http://")) {
    rest = href.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/' || !ValidUTF8(href)) return false;
  for (unsigned char c : href) {
    if (c <= ' ' || c == 127) return false;
  }
  return true;
}

// ASCII-only lowering, enough for duplicate detection because valid page paths hold only ASCII.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads an object's members strictly: each one named, of the right type.
class Members {
 public:
  // Holds a reference to the JSON value, so a Members must not outlive the value it reads.
  Members(const json& v, std::string where) : v_(v), where_(std::move(where)) {}

  // Each present key must be in the known list; a missing key is not an error here but is caught
  // by text or list.
  Result<void> check(std::initializer_list<const char*> known) const {
    if (!v_.is_object()) return Errorf("{}: not an object", where_);
    for (const auto& [key, value] : v_.items()) {
      bool found = false;
      for (const char* k : known) found = found || key == k;
      if (!found) return Errorf("{}: unknown member {}", where_, Quote(key));
    }
    return Ok();
  }
  // A text member; required ones may not be empty.
  Result<std::string> text(const char* key, bool required) const {
    auto it = v_.find(key);
    if (it == v_.end()) {
      if (required) return Errorf("{}: missing {}", where_, key);
      return std::string();
    }
    if (!it->is_string()) return Errorf("{}: {} is not text", where_, key);
    std::string s = it->get<std::string>();
    if (required && TrimSpace(s).empty()) return Errorf("{}: empty {}", where_, key);
    return s;
  }
  // The returned pointer points into the reader's JSON value and is valid only as long as that
  // value.
  Result<const json*> list(const char* key) const {
    auto it = v_.find(key);
    if (it == v_.end()) return Errorf("{}: missing {}", where_, key);
    if (!it->is_array()) return Errorf("{}: {} is not a list", where_, key);
    return &*it;
  }

 private:
  const json& v_;
  std::string where_;
};

// The type is read before the member check, because the allowed member set depends on it; an
// unknown type is reported only after it is read.
Result<Block> parseBlock(const json& v, const std::string& where) {
  Members m(v, where);
  Block b;
  ASSIGN_OR_RETURN(b.type, m.text("type", true));
  if (b.type == "heading" || b.type == "paragraph") {
    RETURN_IF_ERROR(m.check({"type", "text"}));
    ASSIGN_OR_RETURN(b.text, m.text("text", true));
  } else if (b.type == "image") {
    RETURN_IF_ERROR(m.check({"type", "src", "alt"}));
    ASSIGN_OR_RETURN(b.src, m.text("src", true));
    ASSIGN_OR_RETURN(b.alt, m.text("alt", false));
    if (!validImage(b.src)) {
      return Errorf("{}: image {} is not a file below assets/", where, Quote(b.src));
    }
  } else if (b.type == "link") {
    RETURN_IF_ERROR(m.check({"type", "text", "href"}));
    ASSIGN_OR_RETURN(b.text, m.text("text", true));
    ASSIGN_OR_RETURN(b.href, m.text("href", true));
    // A page link only has to be a valid page path here; whether that page exists is left to
    // MissingPageLinks, so a link to an absent page still parses.
    if (!isWebAddress(b.href) && !ValidPagePath(b.href)) {
      return Errorf("{}: link {} is neither a page of the site nor an http(s) address", where,
                    Quote(b.href));
    }
  } else {
    return Errorf("{}: unknown block type {}", where, Quote(b.type));
  }
  return b;
}

// Checks run in the order members, path, title, blocks, and the first failure is returned. Block
// labels count from 1, giving "page 1 block 1" for the first block.
Result<Page> parsePage(const json& v, const std::string& where) {
  Members m(v, where);
  RETURN_IF_ERROR(m.check({"path", "title", "blocks"}));
  Page p;
  ASSIGN_OR_RETURN(p.path, m.text("path", true));
  if (!ValidPagePath(p.path)) return Errorf("{}: invalid page path {}", where, Quote(p.path));
  ASSIGN_OR_RETURN(p.title, m.text("title", true));
  ASSIGN_OR_RETURN(const json* blocks, m.list("blocks"));
  for (size_t i = 0; i < blocks->size(); ++i) {
    ASSIGN_OR_RETURN(Block b, parseBlock((*blocks)[i], fmt::format("{} block {}", where, i + 1)));
    p.blocks.push_back(std::move(b));
  }
  return p;
}

// The way from page's folder back to the top of the site.
std::string upFrom(std::string_view page) {
  std::string up;
  for (char c : page) {
    if (c == '/') up += "../";
  }
  return up;
}

// Inlined into every page's style element, so the output needs no separate stylesheet file.
constexpr char kStyle[] =
    "body{margin:0;font-family:system-ui,sans-serif;line-height:1.5;color:#1d2630;"
    "background:#fbfaf7}"
    "header{background:#24453a;color:#fff;padding:1rem 1.5rem}"
    "header .site{margin:0;font-weight:700;font-size:1.2rem}"
    "nav{display:flex;flex-wrap:wrap;gap:.25rem 1rem;margin-top:.5rem}"
    "nav a{color:#fff}"
    "main{max-width:46rem;margin:0 auto;padding:1.5rem}"
    "img{max-width:100%;height:auto}"
    "a{color:#24453a}";

}  // namespace

bool ValidPagePath(std::string_view path) {
  // The length test rules out a bare ".html", which the hidden-element rule would also refuse.
  return path.size() > 5 && path.ends_with(".html") && validRelative(path);
}

Result<Model> ParseModel(std::string_view text) {
  // Parsing with exceptions disabled yields a discarded value on malformed text, which is reported
  // as "not JSON".
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return Error::New("model: not JSON");
  Members m(v, "model");
  // The members, then the title, then the pages list are checked in that order, so {"title":"
  // ","pages":[]} reports the empty title before the missing pages.
  RETURN_IF_ERROR(m.check({"title", "pages"}));
  Model model;
  ASSIGN_OR_RETURN(model.title, m.text("title", true));
  ASSIGN_OR_RETURN(const json* pages, m.list("pages"));
  if (pages->empty()) return Error::New("model: no pages");
  std::set<std::string> seen;
  for (size_t i = 0; i < pages->size(); ++i) {
    ASSIGN_OR_RETURN(Page p, parsePage((*pages)[i], fmt::format("page {}", i + 1)));
    // Duplicates are detected on lowered paths, so "a.html" and "A.html" collide and the second
    // one is reported.
    if (!seen.insert(lower(p.path)).second) {
      return Errorf("page {}: path {} is used twice", i + 1, Quote(p.path));
    }
    model.pages.push_back(std::move(p));
  }
  return model;
}

// Only the fields that count for each block type are written: headings and paragraphs write only
// text. The output therefore parses back into the same model.
std::string ModelJSON(const Model& model) {
  json pages = json::array();
  for (const auto& p : model.pages) {
    json blocks = json::array();
    for (const auto& b : p.blocks) {
      json block = {{"type", b.type}};
      if (b.type == "image") {
        block["src"] = b.src;
        block["alt"] = b.alt;
      } else {
        block["text"] = b.text;
        if (b.type == "link") block["href"] = b.href;
      }
      blocks.push_back(std::move(block));
    }
    pages.push_back({{"path", p.path}, {"title", p.title}, {"blocks", std::move(blocks)}});
  }
  json out = {{"title", model.title}, {"pages", std::move(pages)}};
  // Indents by 2 and leaves non-ASCII text unescaped. Invalid UTF-8 is replaced with U+FFFD
  // instead of throwing.
  return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Unlike the duplicate check, this compares paths exactly, including case. Web addresses are
// skipped, and each such link gives one issue, in page and block order.
std::vector<Issue> MissingPageLinks(const Model& model) {
  std::set<std::string> paths;
  for (const auto& p : model.pages) paths.insert(p.path);
  std::vector<Issue> out;
  for (const auto& p : model.pages) {
    for (const auto& b : p.blocks) {
      if (b.type == "link" && !isWebAddress(b.href) && !paths.contains(b.href)) {
        out.push_back({p.path, "link to missing page " + b.href});
      }
    }
  }
  return out;
}

std::vector<std::string> Images(const Model& model) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : model.pages) {
    for (const auto& b : p.blocks) {
      // The seen set drops repeats while the output keeps first-appearance order.
      if (b.type == "image" && seen.insert(b.src).second) out.push_back(b.src);
    }
  }
  return out;
}

// Every text from the model passes through HTMLEscape, both inside elements and inside attributes.
// Page links and image sources get the page's "../" prefix; web addresses stay absolute. Block
// types other than the four known ones produce no output, and ParseModel never yields them.
std::string RenderPage(const Model& model, const Page& page) {
  const std::string up = upFrom(page.path);
  std::string out =
      "<!doctype html>\n<html lang=\"da\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<link rel=\"icon\" href=\"data:,\">\n<title>";
  out += HTMLEscape(page.title) + " - " + HTMLEscape(model.title) + "</title>\n<style>" + kStyle +
         "</style>\n</head>\n<body>\n<header>\n<p class=\"site\">" + HTMLEscape(model.title) +
         "</p>\n<nav>";
  for (const auto& p : model.pages) {
    out += "<a href=\"" + HTMLEscape(up + p.path) + "\"";
    // The navigation lists every page, including the current one, which is marked instead of left
    // out.
    if (p.path == page.path) out += " aria-current=\"page\"";
    out += ">" + HTMLEscape(p.title) + "</a>";
  }
  out += "</nav>\n</header>\n<main>\n<h1>" + HTMLEscape(page.title) + "</h1>\n";
  for (const auto& b : page.blocks) {
    if (b.type == "heading") {
      out += "<h2>" + HTMLEscape(b.text) + "</h2>\n";
    } else if (b.type == "paragraph") {
      out += "<p>" + HTMLEscape(b.text) + "</p>\n";
    } else if (b.type == "image") {
      out += "<p><img src=\"" + HTMLEscape(up + b.src) + "\" alt=\"" + HTMLEscape(b.alt) + "\"></p>\n";
    } else if (b.type == "link") {
      if (isWebAddress(b.href)) {
        // External links carry rel="noopener noreferrer", and their address is escaped like any
        // other attribute value.
        out += "<p><a href=\"" + HTMLEscape(b.href) + "\" rel=\"noopener noreferrer\">" + HTMLEscape(b.text) +
               "</a></p>\n";
      } else {
        out += "<p><a href=\"" + HTMLEscape(up + b.href) + "\">" + HTMLEscape(b.text) + "</a></p>\n";
      }
    }
  }
  out += "</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace kelbrin::quillo
