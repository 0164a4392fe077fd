/*
 * Cleans, joins and splits paths purely on their text; PathJoin and PathDir both end by passing
 * their result through PathClean.
 */
#include "platform/path.h"

#include <vector>

namespace kelbrin::platform {

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running up to start == size lets the piece after a final "/" be seen; it is empty and skipped,
  // like the empty piece before a leading "/".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." drops the previous name but never a kept ".."; with nothing to drop it is kept in a
      // relative path and dropped at the root, so "a/../../b" gives "../b" and "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string PathJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(p);
  }
  // Unlike PathClean, parts that are all empty give "" rather than ".".
  return joined.empty() ? "" : PathClean(joined);
}

std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/client.toml" give "/" rather than ".".
  return PathClean(path.substr(0, slash + 1));
}

}  // namespace kelbrin::platform
