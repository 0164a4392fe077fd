// Path rules shared by server and client: which texts are valid relative
// paths, which names are never synchronised or published, and which folders
// are special. A relative path is "/"-separated without a leading "/".
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/errors.h"

namespace kelbrin::protocol {

// The clean form of a relative path: its Unicode normal form C. Fails with
// ErrInvalidPath when the text is empty, holds "\" or a NUL, begins with "/",
// is not valid UTF-8, or has an element that is empty, "." or "..".
Result<std::string> CleanPath(std::string_view text);

// True when some element of the path is never synchronised: ".DS_Store",
// "Thumbs.db", "desktop.ini", ".git", "node_modules" (any case), names
// beginning with "~$", ".kelbrin-stage-" or ".kelbrin-backup-". The path is
// not cleaned first.
bool Ignored(std::string_view path);

// True when the path may be offered through public links: no element is
// empty, hidden (leading "."), "_kelbrin" or "Indsendt" (any case), and the
// path is not Ignored.
bool PublishablePath(std::string_view path);

// True when the last element's extension (from its last ".") is ".quillo"
// in any case: the path names a bundle folder.
bool IsQuilloPath(std::string_view path);

// True when a folder above the last element names a bundle (its extension is
// ".quillo" in any case): the path lies inside a bundle, which travels only
// as a whole.
bool InsideBundle(std::string_view path);

// The path under simple Unicode case folding, character by character: two
// paths that a case-insensitive file system takes for the same name have
// the same folded form. Invalid bytes are kept as they are.
std::string FoldPath(std::string_view path);

// True when the first element is "Websites", respectively "website", in any
// case.
bool IsWebsitePath(std::string_view path);
bool IsLegacyWebsitePath(std::string_view path);

}  // namespace kelbrin::protocol
