// Website files written by the website editor: one file below
// "Websites/<site id>/" put in place or removed with the same care as an
// upload, and committed to the index as made by the editor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/server.h"

namespace kelbrin::server {

// The author the index records for the editor's changes.
inline constexpr char kWebsiteAuthor[] = "Website-editor";
// The largest file the editor may write.
inline constexpr int64_t kMaxWebsiteFile = 2 << 20;

// Refusals of writeWebsiteFile, each told apart by identity. Other errors
// are failures of the file system or the store's reading.
inline const ErrorKind ErrWebsitePath{"invalid website path"};
inline const ErrorKind ErrWebsiteUnsafe{"website path is not safe"};
inline const ErrorKind ErrWebsiteCheck{"website file could not be checked"};
inline const ErrorKind ErrWebsiteOutsideIndex{"website file exists outside the index"};
inline const ErrorKind ErrWebsiteChanged{"website file changed outside the index"};
inline const ErrorKind ErrWebsiteQuota{"disk ceiling reached"};
// The store refused the change; the tree is as it was.
inline const ErrorKind ErrWebsiteRefused{"website change refused by the index"};

// A site id: a-z, 0-9 and "-", not empty, no "-" at either end or twice
// in a row.
bool validWebsiteID(std::string_view id);

// The clean form of a website file's path: a clean path (protocol::
// CleanPath) of at least three parts, "Websites", a site id and a name,
// that synchronisation does not ignore and that neither names nor lies in
// a bundle (whose content the index knows only by its manifest).
// ErrWebsitePath otherwise.
Result<std::string> cleanWebsitePath(std::string_view text);

// Writes content to the clean website path, or removes the file when
// content is absent, under the tree lock:
// - the way to the file is walked with directory handles from the shared
//   tree's top, never through a link, and only a regular file may be there
//   (ErrWebsiteUnsafe);
// - the index decides what is expected: without a live entry nothing may
//   be there (ErrWebsiteOutsideIndex), with one the file must hold the
//   entry's content (ErrWebsiteChanged); ErrWebsiteCheck when the index
//   cannot be read;
// - a write must fit under the disk ceiling with the live tree counted
//   (ErrWebsiteQuota);
// - folders missing on the way are made only after every check, never for
//   a removal, and removed again when a later step fails;
// - the previous file is moved aside, the new one moved in, and the change
//   committed; when the store refuses (ErrWebsiteRefused) or a step fails,
//   the previous file goes back. A removal of a path without a live entry
//   succeeds and changes nothing.
// A stop in between is settled at the next start (tree_writes.h).
Result<void> writeWebsiteFile(const Context& ctx, const Deps& deps, std::string_view path,
                              const std::optional<std::string>& content);

}  // namespace kelbrin::server
