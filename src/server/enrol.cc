// Enrolment, the enrolment state, leaving, and the authentication of
// synchronisation calls.

#include <chrono>
#include <regex>

#include "base/strings.h"
#include "index/errors.h"
#include "protocol/names.h"
#include "protocol/paths.h"
#include "protocol/utf8.h"
#include "server/api.h"
#include "services/services.h"

namespace kelbrin::server {
namespace {

// Counted in decoded characters, not bytes: a name of 40 two-byte letters is 80 bytes and still
// passes.
constexpr size_t kMaxComputerChars = 40;
// Shorter tokens are refused in join. Only the token's hash is stored and looked up.
constexpr size_t kMinTokenBytes = 16;
// A computer's `seen` is written at most this often.
constexpr std::chrono::seconds kTouchEvery{1};
// Computers waiting for approval, at most. Anyone can ask to join, so
// without a limit a flood of requests would fill the database and bury the
// real requests in the administrator's list.
constexpr int64_t kMaxPending = 100;
// How often a refused join is written to the event log, at most.
constexpr std::chrono::minutes kRefusalEventEvery{1};

// The computer's name trimmed, or nullopt when it breaks the name rule.
std::optional<std::string> cleanComputer(std::string_view text) {
  // Invalid UTF-8 is rejected before decoding, so DecodeRune below only sees valid input.
  if (!ValidUTF8(text)) return std::nullopt;
  // Trimming comes first, so outer spaces neither count nor break the rule, while inner spaces and
  // hyphens are allowed. For example, "  Anna-PC 2 " becomes "Anna-PC 2", 9 characters.
  std::string_view name = TrimSpace(text);
  size_t chars = 0;
  for (std::string_view rest = name; !rest.empty();) {
    protocol::Rune r = protocol::DecodeRune(rest);
    rest.remove_prefix(r.size);
    if (!(protocol::IsLetterOrDigit(r.value) || r.value == ' ' || r.value == '-'))
      return std::nullopt;
    ++chars;
  }
  // A name that is empty or only spaces trims to zero characters and is refused.
  if (chars < 1 || chars > kMaxComputerChars) return std::nullopt;
  return std::string(name);
}

bool validVersion(std::string_view v) {
  // Compiled once and shared. The pattern takes exactly three dot-separated numbers: "1.20.3"
  // matches, "1.2" and "v1.2.3" do not.
  static const std::regex pattern("^[0-9]+\\.[0-9]+\\.[0-9]+$");
  return std::regex_match(v.begin(), v.end(), pattern);
}

std::optional<std::string> bearer(const http::Request& r) {
  return protocol::BearerToken(r.Header().Get("Authorization"));
}

}  // namespace

// An admin grant with a deadline lapses to the empty role once the deadline is not after now
// (equal counts as lapsed). A machine without AdminUntil keeps its role.
std::string api::effectiveRole(const index::Machine& m) const {
  if (m.AdminUntil && !m.AdminUntil->After(now())) return "";
  return m.Role;
}

bool api::websiteAccess(const index::Machine& m) const {
  return index::WebsiteAllowed(m, now());
}

protocol::JoinStatus api::joinStatus(const index::Machine& m) const {
  protocol::JoinStatus s;
  s.Status = m.Status;
  s.MachineID = m.ID;
  s.Role = m.Role;
  s.AdminUntil = m.AdminUntil;
  // Services are listed only for active machines and use the effective role, so a lapsed admin is
  // given the empty role.
  if (m.Status == "active") {
    s.Services = services::Visible(*env_, deps_.Config.Data, effectiveRole(m));
  }
  return s;
}

void api::join(http::ResponseWriter& w, http::Request& r) {
  protocol::JoinRequest req;
  // readJSON answers the request itself when the body cannot be read.
  if (!readJSON(w, r, &req)) return;
  std::string person = protocol::SanitizePerson(req.Person);
  auto computer = cleanComputer(req.Computer);
  // The person name is sanitised and never refused; a bad computer name or a short token refuses
  // the join.
  if (!computer || req.Token.size() < kMinTokenBytes) {
    return send(w, protocol::ShortError(protocol::kErrRequest));
  }
  std::optional<index::Digest> code_hash;
  if (!req.Invite.empty()) code_hash = index::HashSecret(req.Invite);
  const index::Digest token_hash = index::HashSecret(req.Token);
  // A placeholder error; both branches below overwrite it.
  Result<index::Machine> m = Error(index::ErrNotFound);
  if (code_hash) {
    // Joins with an invitation code skip both the pending limit and the lock.
    m = deps_.Store->Join(r.Ctx(), person, *computer, token_hash, code_hash, now());
  } else {
    // Joins without a code are taken one at a time, so the count of those
    // waiting cannot pass the limit between the check and the record.
    std::scoped_lock lock(join_mu_);
    // A token already on record skips the count, so repeating a join does not count as a new
    // waiting computer.
    auto known = deps_.Store->MachineByToken(r.Ctx(), token_hash);
    if (!known && !Is(known.error(), index::ErrNotFound)) return send(w, protocol::InternalError());
    if (!known) {
      auto waiting = deps_.Store->CountPending(r.Ctx());
      if (!waiting) return send(w, protocol::InternalError());
      if (*waiting >= kMaxPending) {
        const Time at = now();
        // The refusal event is written at most once a minute, and join_mu_ guards join_refused_.
        // For example, refusals at 0 s, 30 s and 61 s log at 0 s and 61 s.
        if (join_refused_.IsZero() || at.Sub(join_refused_) >= kRefusalEventEvery) {
          join_refused_ = at;
          (void)append(r.Ctx(), index::Event{.Kind = "join_refused",
                                             .Message = "For mange computere venter på "
                                                        "godkendelse. Nye computere skal bruge "
                                                        "en invitationskode."});
        }
        return send(w, protocol::ShortError(protocol::kErrTooManyPending));
      }
    }
    m = deps_.Store->Join(r.Ctx(), person, *computer, token_hash, code_hash, now());
  }
  if (!m) {
    if (Is(m.error(), index::ErrInvite)) return send(w, protocol::ShortError(protocol::kErrInvite));
    return send(w, protocol::InternalError());
  }
  // A missing or malformed version is skipped without error, as is a store that cannot record
  // versions.
  if (!req.Version.empty() && validVersion(req.Version)) {
    if (auto* vs = deps_.Store->As<index::VersionStore>(); vs != nullptr) {
      if (!vs->SetClientVersion(r.Ctx(), m->ID, req.Version)) {
        return send(w, protocol::InternalError());
      }
    }
  }
  // The computer is already stored here; a failed event write still answers with an internal
  // error.
  if (!append(r.Ctx(),
              index::Event{.Kind = "join", .Person = m->Person, .Computer = m->Computer})) {
    return send(w, protocol::InternalError());
  }
  writeJSON(w, 200, joinStatus(*m));
}

void api::joinState(http::ResponseWriter& w, http::Request& r) {
  auto token = bearer(r);
  // A missing token is answered like an unknown one, as revoked.
  if (!token) return send(w, protocol::ShortError(protocol::kErrRevoked));
  auto m = deps_.Store->MachineByToken(r.Ctx(), index::HashSecret(*token));
  if (!m) {
    if (Is(m.error(), index::ErrNotFound)) {
      return send(w, protocol::ShortError(protocol::kErrRevoked));
    }
    return send(w, protocol::InternalError());
  }
  writeJSON(w, 200, joinStatus(*m));
}

void api::leave(http::ResponseWriter& w, http::Request& r) {
  auto token = bearer(r);
  if (!token) return send(w, protocol::ShortError(protocol::kErrRevoked));
  auto m = deps_.Store->MachineByToken(r.Ctx(), index::HashSecret(*token));
  if (!m) {
    // Leaving with an unknown token still answers 204, so a repeated leave succeeds.
    if (Is(m.error(), index::ErrNotFound)) return w.WriteHeader(204);
    return send(w, protocol::InternalError());
  }
  if (!deps_.Store->Kick(r.Ctx(), m->ID, now())) return send(w, protocol::InternalError());
  w.WriteHeader(204);
}

std::optional<index::Machine> api::authSync(http::ResponseWriter& w, http::Request& r) {
  auto token = bearer(r);
  if (!token) {
    send(w, protocol::ShortError(protocol::kErrRevoked));
    return std::nullopt;
  }
  auto m = deps_.Store->MachineByToken(r.Ctx(), index::HashSecret(*token));
  if (!m) {
    send(w, Is(m.error(), index::ErrNotFound) ? protocol::ShortError(protocol::kErrRevoked)
                                              : protocol::InternalError());
    return std::nullopt;
  }
  // Only active machines pass. Pending ones get kErrPending and every other status gets
  // kErrRevoked.
  if (m->Status == "active") {
    const Time at = now();
    bool due = true;
    {
      std::scoped_lock lock(touched_mu_);
      auto last = touched_.find(m->ID);
      // A touch is due on the first call, when the clock has gone back, or after a full second.
      // For example, with the last touch at 10.0 s, a call at 10.4 s skips the write and one at
      // 11.0 s writes.
      due =
          last == touched_.end() || at.Before(last->second) || at.Sub(last->second) >= kTouchEvery;
    }
    // The store write runs outside the lock. The map is updated only after a successful Touch, so
    // a failed write is tried again on the next call.
    if (due) {
      if (!deps_.Store->Touch(r.Ctx(), m->ID, at)) {
        send(w, protocol::InternalError());
        return std::nullopt;
      }
      std::scoped_lock lock(touched_mu_);
      touched_[m->ID] = at;
    }
    return std::move(*m);
  }
  send(w, protocol::ShortError(m->Status == "pending" ? protocol::kErrPending
                                                      : protocol::kErrRevoked));
  return std::nullopt;
}

bool api::syncPathAllowed(http::ResponseWriter& w, std::string_view path, const index::Machine& m) {
  // Legacy website paths are always refused; current website paths only without website access.
  // The error is already sent when this returns false.
  if (protocol::IsLegacyWebsitePath(path) || (protocol::IsWebsitePath(path) && !websiteAccess(m))) {
    send(w, protocol::ShortError(protocol::kErrAccess));
    return false;
  }
  return true;
}

// The reverse of authSync: only revoked machines pass, for the purge calls. Every lookup failure,
// including store errors, is answered as revoked.
std::optional<index::Machine> api::authRevoked(http::ResponseWriter& w, http::Request& r) {
  auto token = bearer(r);
  std::optional<index::Machine> out;
  if (token) {
    auto m = deps_.Store->MachineByToken(r.Ctx(), index::HashSecret(*token));
    if (m && m->Status == "revoked") out = std::move(*m);
  }
  if (!out) send(w, protocol::ShortError(protocol::kErrRevoked));
  return out;
}

void api::purgeFetch(http::ResponseWriter& w, http::Request& r) {
  auto m = authRevoked(w, r);
  if (!m) return;
  auto order = deps_.Store->As<index::PurgeStore>()->PurgeByMachine(r.Ctx(), m->ID);
  if (!order) {
    // No purge order for this machine answers 204 with no body.
    if (Is(order.error(), index::ErrNotFound)) return w.WriteHeader(204);
    return send(w, protocol::InternalError());
  }
  writeJSON(w, 200,
            protocol::PurgeCommand{order->ID, order->MachineID, order->Status, order->Reason});
}

void api::purgeStart(http::ResponseWriter& w, http::Request& r) {
  auto m = authRevoked(w, r);
  if (!m) return;
  auto* ps = deps_.Store->As<index::PurgeStore>();
  // The order id from the path and the machine's id go together; any failure is answered as a
  // conflict.
  if (!ps->StartPurge(r.Ctx(), m->ID, r.PathValue("id"), now())) {
    return send(w, protocol::ShortError(protocol::kErrConflict));
  }
  w.WriteHeader(204);
}

void api::purgeComplete(http::ResponseWriter& w, http::Request& r) {
  auto m = authRevoked(w, r);
  if (!m) return;
  protocol::PurgeResult result;
  if (!readJSON(w, r, &result)) return;
  auto* ps = deps_.Store->As<index::PurgeStore>();
  // The status and reason the client reports are passed on as they are; any failure is answered as
  // a conflict.
  if (!ps->CompletePurge(r.Ctx(), m->ID, r.PathValue("id"), result.Status, result.Reason, now())) {
    return send(w, protocol::ShortError(protocol::kErrConflict));
  }
  w.WriteHeader(204);
}

}  // namespace kelbrin::server
