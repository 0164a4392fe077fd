// Shared error values of the protocol package, compared by identity.
#pragma once

#include "base/error.h"

namespace kelbrin::protocol {

// Every refusal of a path rule (CleanPath, ManifestHash) is this value.
inline const ErrorKind ErrInvalidPath{"invalid path"};

}  // namespace kelbrin::protocol
