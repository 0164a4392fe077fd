/*
 * Derives the status every review view shows. ReviewDocument turns a store look-up into an
 * optional live entry, folding not-found, deleted and bundle entries into nullopt. ReviewStatus
 * reads that entry together with the review's answers to pick one string.
 */
#include "server/review_status.h"

#include <fmt/core.h>

#include "index/errors.h"

namespace kelbrin::server {

std::string RevisionShort(std::string_view sha, int64_t generation) {
  return fmt::format("{} (revision {})", sha.substr(0, 12), generation);
}

Result<std::optional<protocol::FileEntry>> ReviewDocument(const Context& ctx, index::Store& store,
                                                          std::string_view path) {
  auto e = store.Lookup(ctx, path);
  if (!e) {
    if (Is(e.error(), index::ErrNotFound)) return std::optional<protocol::FileEntry>();
    return e.error();
  }
  if (e->Deleted || e->Bundle) return std::optional<protocol::FileEntry>();
  return std::optional<protocol::FileEntry>(std::move(*e));
}

std::string ReviewStatus(const index::Review& review,
                         const std::optional<protocol::FileEntry>& current,
                         const std::vector<index::ReviewResponse>& answers) {
  if (review.Closed) return "Lukket";
  if (!current) return "Dokument mangler";
  for (const auto& a : answers) {
    // Hash and generation must both match, so content that returns to an old hash under a later
    // generation still counts as a new revision. The first match wins, which with answers newest
    // first is the newest answer.
    if (a.RevisionSHA == current->SHA256 && a.RevisionGeneration == current->Generation) {
      return a.Decision == "approved" ? "Godkendt" : "Kommentar modtaget";
    }
  }
  if (current->SHA256 == review.InitialSHA && current->Generation == review.InitialGeneration) {
    return "Afventer svar";
  }
  return "Ny udgave - afventer svar";
}

}  // namespace kelbrin::server
