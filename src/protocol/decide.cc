/*
 * Applies the decision table by comparing the local and remote hashes with the base hash both
 * sides last agreed on.
 */
#include "protocol/decide.h"

namespace kelbrin::protocol {

Action Decide(bool local_present, std::string_view local_hash, std::string_view base_hash,
              bool remote_present, std::string_view remote_hash) {
  if (!local_present && !remote_present) return kActionNone;
  if (local_present && remote_present) {
    if (local_hash == remote_hash) return kActionNone;
    if (base_hash == remote_hash) return kActionUpload;
    if (local_hash == base_hash) return kActionDownload;
    return kActionConflict;
  }
  if (local_present) {
    if (base_hash.empty()) return kActionCreate;
    if (local_hash == base_hash) return kActionDeleteLocal;
    return kActionConflict;
  }
  // A file deleted here while the server copy still matches the base is deleted remotely;
  // otherwise the server copy is new or changed and is downloaded.
  if (!base_hash.empty() && base_hash == remote_hash) return kActionDeleteRemote;
  return kActionDownload;
}

}  // namespace kelbrin::protocol
