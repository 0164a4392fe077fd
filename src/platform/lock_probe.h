// Whether another program holds a file or folder open so that it cannot be
// read or replaced now. Where the system has exclusive opens (Windows), the
// probe opens the item with no sharing allowed; elsewhere no item is ever
// reported as locked, since ordinary opens there do not exclude others.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace kelbrin::platform {

// Opens the existing item for reading without sharing it with others and
// closes it at once; gives the open's error. On systems without exclusive
// opens this only checks that the item can be looked up.
Result<void> ExclusiveOpen(const std::string& path, bool directory);

// True when the item exists and another program holds it open. False when
// it cannot be looked up, and always false on systems without exclusive
// opens.
bool PathLocked(const std::string& path);

// True when a failed rename was caused by another program holding the item
// (sharing or lock violation, access denied on Windows); always false on
// systems without exclusive opens.
bool RenameLocked(const Error& err);

}  // namespace kelbrin::platform
