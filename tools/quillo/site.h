// The site model of the Quillo stand-in and its rendering to HTML pages,
// shared by the renderer (`quillo build`) and the website editor's preview
// and publishing. The model's JSON form is described in README.md.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelbrin::quillo {

inline constexpr char kVersion[] = "1.0.0";

// One piece of a page. Which fields count depends on the type:
// "heading" and "paragraph" have text; "image" has src (below "assets/")
// and alt; "link" has text and href (a page of the site or an http(s) URL).
struct Block {
  std::string type;
  std::string text, src, alt, href;
};

struct Page {
  std::string path;  // relative, "/"-separated, ending in ".html"
  std::string title;
  std::vector<Block> blocks;
};

struct Model {
  std::string title;
  std::vector<Page> pages;
};

// Parses and checks a model: every member known and of its type, a title,
// at least one page, page paths and image sources that stay in their
// folder, no two pages with one path (letter case ignored), links to pages
// or http(s) addresses only. Errors say what is wrong and where.
Result<Model> ParseModel(std::string_view text);
// The model's JSON form (pretty-printed), as ParseModel reads it.
std::string ModelJSON(const Model& model);

// True for a page path: elements of letters, digits, ".", "_" and "-", none
// hidden or naming a bundle (".quillo"), ending in ".html".
bool ValidPagePath(std::string_view path);

// Something the renderer could not do for a page, reported rather than
// failing the run.
struct Issue {
  std::string page, message;
};
// Links to pages the model does not have.
std::vector<Issue> MissingPageLinks(const Model& model);
// The image sources of the model, each once, in order of appearance.
std::vector<std::string> Images(const Model& model);

// The page as a whole HTML document: every text escaped, no script, links
// and images relative to the page's own folder.
std::string RenderPage(const Model& model, const Page& page);

}  // namespace kelbrin::quillo
