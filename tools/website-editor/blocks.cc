/*
 * Turns a page's blocks into the editor's text form and back. BlocksText writes one chunk per
 * block, separated by blank lines. ParseBlocksText reads line by line and gathers plain lines into
 * a paragraph, which a blank, heading, image or link line closes.
 */
#include "website-editor/blocks.h"

#include "base/strings.h"

namespace kelbrin::editor {
namespace {

// "[a](b)" as a whole line: a and b, neither holding "](".
bool bracketed(std::string_view line, std::string* a, std::string* b) {
  if (!line.starts_with("[") || !line.ends_with(")")) return false;
  // Example: "[Om os](om.html)" has mid 6, giving a "Om os" and b "om.html". A second "](" makes
  // the split ambiguous, so the line is refused.
  size_t mid = line.find("](");
  if (mid == std::string_view::npos || line.find("](", mid + 1) != std::string_view::npos) {
    return false;
  }
  *a = TrimSpace(line.substr(1, mid - 1));
  *b = TrimSpace(line.substr(mid + 2, line.size() - mid - 3));
  return true;
}

}  // namespace

std::string BlocksText(const std::vector<quillo::Block>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (!out.empty()) out += "\n\n";
    if (b.type == "heading") {
      out += "# " + b.text;
    } else if (b.type == "image") {
      out += "![" + b.alt + "](" + b.src + ")";
    } else if (b.type == "link") {
      out += "[" + b.text + "](" + b.href + ")";
    } else {
      out += b.text;
    }
  }
  return out;
}

std::vector<quillo::Block> ParseBlocksText(std::string_view text) {
  std::vector<quillo::Block> out;
  std::string paragraph;
  auto endParagraph = [&] {
    // Moving out leaves paragraph unspecified, hence the clear after it.
    if (!paragraph.empty()) out.push_back({.type = "paragraph", .text = std::move(paragraph)});
    paragraph.clear();
  };
  size_t start = 0;
  // Using <= also handles the piece after the last newline, which is empty when the text ends in
  // one.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(start, end - start));
    start = end + 1;
    std::string a, b;
    if (line.empty()) {
      endParagraph();
    } else if (line.starts_with("# ")) {
      endParagraph();
      out.push_back({.type = "heading", .text = std::string(TrimSpace(line.substr(2)))});
    } else if (line.starts_with("!") && bracketed(line.substr(1), &a, &b)) {
      endParagraph();
      out.push_back({.type = "image", .src = b, .alt = a});
    } else if (bracketed(line, &a, &b)) {
      endParagraph();
      out.push_back({.type = "link", .text = a, .href = b});
    } else {
      if (!paragraph.empty()) paragraph += ' ';
      paragraph += line;
    }
  }
  endParagraph();
  return out;
}

}  // namespace kelbrin::editor
