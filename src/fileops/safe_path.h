// Safe look-ups below a root folder that never follow a symbolic link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace kelbrin::fileops {

struct SafeItem {
  std::string path;         // root + "/" + the relative path
  platform::FileInfo info;  // taken without following a link
};

// Finds an existing item below root by a "/"-separated relative path,
// inspecting every level without following links. Fails with ErrEmptyPath,
// ErrUnsafePath (an element that is empty, ".", ".." or holds "\"),
// ErrSymlink (a link at any level) or ErrNotDirectory (a level before the
// last that is not a folder); an inspection error such as a missing item is
// given unchanged. The root itself is trusted.
Result<SafeItem> SafePath(platform::Env& env, const std::string& root, std::string_view rel);

// One regular file of a bundle folder.
struct BundleMember {
  std::string Path;  // relative to the bundle folder, "/" separated
  int64_t Size = 0;
  bool operator==(const BundleMember&) const = default;
};

// The regular files below folder at any depth, in walk order (names within
// each folder in byte order, a folder's contents in place of the folder).
// Fails with ErrSymlinkInBundle for a link anywhere, the folder included,
// and ErrUnsafeBundleMember for any item that is neither a folder nor a
// regular file (folder itself included). A folder without files gives an
// empty list.
Result<std::vector<BundleMember>> BundleFiles(platform::Env& env, const std::string& folder);

}  // namespace kelbrin::fileops
