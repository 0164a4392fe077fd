// Names that differ only in letter case. Where the file system folds case
// (usual on other desktop systems, and in some folders here), every
// spelling of a name reaches the one item on disk: writing "rapport.txt"
// would replace "Rapport.txt", and removing it would remove the other
// item. The engine's own methods for these cases live in case_clash.cc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "client/scan.h"

namespace kelbrin::client {

// An item on disk answers to the path but is spelled otherwise: the action
// would land on another item.
inline const ErrorKind ErrCaseClash{"client: another spelling of the name is on disk"};

// The first element of a relative path that exists on disk under another
// spelling: the path up to it as meant and as it is on disk.
struct OtherSpelling {
  std::string meant;
  std::string on_disk;
};

// The first element of rel (taken through lf's aliases) that exists on disk
// under another spelling, or nullopt when every element that exists is
// spelled as meant. Names are compared exactly: only a file system that
// folds case lets another spelling reach an item.
Result<std::optional<OtherSpelling>> spelledOtherwise(const LocalFolder& lf, std::string_view rel);

}  // namespace kelbrin::client
