// Shared error values of the fileops package, compared by identity; their
// messages are the exact texts callers and answers rely on.
#pragma once

#include "base/error.h"

namespace kelbrin::fileops {

// SafePath refusals.
inline const ErrorKind ErrEmptyPath{"empty path"};
inline const ErrorKind ErrUnsafePath{"unsafe path"};
inline const ErrorKind ErrSymlink{"symlink"};
inline const ErrorKind ErrNotDirectory{"not directory"};

// BundleFiles refusals.
inline const ErrorKind ErrSymlinkInBundle{"symlink in bundle"};
inline const ErrorKind ErrUnsafeBundleMember{"unsafe bundle member"};

// Bundle archives: the content does not match what was declared, or is not
// an acceptable archive (answered as "hash"); the disk ceiling was reached
// (answered as "quota"); a member to pack is not a regular file.
inline const ErrorKind ErrHash{"hash"};
inline const ErrorKind ErrQuota{"quota"};
inline const ErrorKind ErrNotAFile{"bundle member is not a file"};

}  // namespace kelbrin::fileops
