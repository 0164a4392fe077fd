/*
 * Resolves a relative path below a root one element at a time with Lstat, so no link is ever
 * followed, and lists a bundle folder's regular files. SafePath checks every element as text
 * before touching the disk, then inspects the joined prefixes in order. BundleFiles checks the
 * folder itself, then walkBundle recurses through directory handles opened from their parents,
 * appending to one shared output vector.
 */
#include "fileops/safe_path.h"

#include "fileops/errors.h"

namespace kelbrin::fileops {

using platform::FileType;

Result<SafeItem> SafePath(platform::Env& env, const std::string& root, std::string_view rel) {
  if (rel.empty()) return ErrEmptyPath;
  std::vector<std::string_view> elements;
  // Splitting at every slash, including past the last one, turns a leading, trailing or doubled
  // slash into an empty element, so "/a", "a/" and "a//b" are refused before any disk access.
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    std::string_view e = rel.substr(start, slash - start);
    if (e.empty() || e == "." || e == ".." || e.find('\\') != std::string_view::npos) {
      return ErrUnsafePath;
    }
    elements.push_back(e);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  SafeItem item{root, {}};
  for (size_t i = 0; i < elements.size(); ++i) {
    // A slash is added only when the path lacks one, so roots "/r" and "/r/" both give "/r/a".
    if (item.path.empty() || item.path.back() != '/') item.path.push_back('/');
    item.path.append(elements[i]);
    ASSIGN_OR_RETURN(item.info, env.Lstat(item.path));
    if (item.info.type == FileType::kSymlink) return ErrSymlink;
    // Only the last element may be something other than a folder; a file in the middle fails here
    // rather than at the next Lstat.
    if (i + 1 < elements.size() && item.info.type != FileType::kDirectory) return ErrNotDirectory;
  }
  return item;
}

namespace {

Result<void> walkBundle(platform::Directory& dir, const std::string& prefix,
                        std::vector<BundleMember>& out) {
  ASSIGN_OR_RETURN(auto entries, dir.List());
  for (const auto& e : entries) {
    std::string rel = prefix + e.name;
    switch (e.type) {
      case FileType::kSymlink:
        return ErrSymlinkInBundle;
      case FileType::kRegular:
        out.push_back({rel, e.size});
        break;
      case FileType::kDirectory: {
        ASSIGN_OR_RETURN(auto sub, dir.OpenDir(e.name));
        // The prefix grows by the folder name and a slash, so file x in folder a is recorded as
        // "a/x"; the first refusal anywhere ends the whole walk.
        RETURN_IF_ERROR(walkBundle(*sub, rel + "/", out));
        break;
      }
      case FileType::kOther:
        return ErrUnsafeBundleMember;
    }
  }
  return Ok();
}

}  // namespace

Result<std::vector<BundleMember>> BundleFiles(platform::Env& env, const std::string& folder) {
  ASSIGN_OR_RETURN(auto info, env.Lstat(folder));
  if (info.type == FileType::kSymlink) return ErrSymlinkInBundle;
  if (info.type != FileType::kDirectory) return ErrUnsafeBundleMember;
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(folder));
  std::vector<BundleMember> out;
  RETURN_IF_ERROR(walkBundle(*dir, "", out));
  return out;
}

}  // namespace kelbrin::fileops
