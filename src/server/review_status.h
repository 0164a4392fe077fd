// The state of a review link's document as the panel, the public review
// page and the computers' review list all show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "index/store.h"
#include "protocol/records.h"

namespace kelbrin::server {

// How many of a review's newest answers its status looks through.
inline constexpr int kStatusAnswers = 100;

// A revision as people see it: the first 12 digits of its hash and its
// generation, "0123456789ab (revision 7)".
std::string RevisionShort(std::string_view sha, int64_t generation);

// The live index entry of a review's document; nullopt when the document is
// not available (no entry, deleted, or a bundle). Other store errors are
// passed on.
Result<std::optional<protocol::FileEntry>> ReviewDocument(const Context& ctx, index::Store& store,
                                                          std::string_view path);

// One status rule for every place that shows it: "Lukket" for a closed
// review, "Dokument mangler" without a current document, else the decision
// of the newest answer (of answers, newest first) to the current revision
// ("Godkendt" or "Kommentar modtaget"), else "Afventer svar" while the
// document is as it was when the link was made and "Ny udgave - afventer
// svar" once it changed.
std::string ReviewStatus(const index::Review& review,
                         const std::optional<protocol::FileEntry>& current,
                         const std::vector<index::ReviewResponse>& answers);

}  // namespace kelbrin::server
