// The overview, the computer list and the activity list (three views of one
// page), and the actions on computers and invitations.
#include <fmt/core.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include "base/netaddr.h"
#include "base/strings.h"
#include "http/url.h"
#include "panel/dictionary.h"
#include "panel/handlers.h"

namespace kelbrin::panel {
namespace {

// One day as a chrono duration; actRole multiplies it by the chosen day count, so 30 gives an
// admin end 720 hours after now.
constexpr auto kDay = std::chrono::hours(24);
// Invitations expire this long after creation: 604800 s is 7 × 86400 s.
constexpr auto kInviteLife = std::chrono::seconds(604800);

#if defined(__linux__)
// Chosen at compile time; the computer list shows it with kArch as "system/arch", e.g.
// "linux/amd64".
constexpr char kSystem[] = "linux";
#elif defined(_WIN32)
constexpr char kSystem[] = "windows";
#elif defined(__APPLE__)
constexpr char kSystem[] = "darwin";
#else
constexpr char kSystem[] = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr char kArch[] = "arm64";
#else
constexpr char kArch[] = "unknown";
#endif

// Unknown statuses fall through unchanged, so a new store status shows its raw value instead of an
// empty label.
std::string statusLabel(std::string_view status) {
  if (status == "pending") return "Afventer";
  if (status == "active") return "Aktiv";
  if (status == "revoked") return "Adgang stoppet";
  if (status == "refused") return "Afvist";
  return std::string(status);
}

// Any role other than "admin" or "website", an empty one included, gets the third label, the same
// one actRole's default "sync" role shows.
std::string roleLabel(std::string_view role) {
  if (role == "admin") return "Administrator og website";
  if (role == "website") return "Synkronisering og website";
  return "Synkronisering";
}

// Unknown purge statuses pass through as they are.
std::string purgeLabel(std::string_view status) {
  if (status == "pending") return "Afventer kontakt fra computeren";
  if (status == "running") return "Rydning i gang";
  if (status == "done") return "Ryddet og bekræftet";
  if (status == "missing") return "Mappen fandtes allerede ikke";
  if (status == "failed") return "Rydning mislykkedes";
  return std::string(status);
}

// Only two known reason codes are translated; any other reason is shown verbatim.
std::string purgeReason(std::string_view reason) {
  if (reason == "folder_removal_failed") return "Computeren kunne ikke slette mappen";
  if (reason == "folder_validation_failed") return "Mappen kunne ikke verificeres på computeren";
  return std::string(reason);
}

// Sort key for the computer list: pending first, then active, then every other status; home sorts
// stably, so store order holds within each rank.
int rank(std::string_view status) {
  if (status == "pending") return 0;
  if (status == "active") return 1;
  return 2;
}

// "2025-03-05 14:07:09" in the event's own zone.
std::string formatEventTime(const Time& t) {
  auto c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

void setCount(ctemplate::TemplateDictionary* d, const char* key, int64_t n) {
  d->SetValue(key, std::to_string(n));
}

}  // namespace

// Decimal (1000-based) units with one decimal and a comma: 1234567 becomes 1234.567 kB, then
// 1.234567 MB, printed "1,2 MB". Values below 1000, negatives included, print as whole bytes; the
// loop stops at TB, so 5e15 prints "5000,0 TB".
std::string formatBytes(int64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  size_t unit = 0;
  v /= 1000;
  while (v >= 1000 && unit + 1 < std::size(kUnits)) {
    v /= 1000;
    ++unit;
  }
  std::string text = fmt::format("{:.1f} {}", v, kUnits[unit]);
  // Only the first '.' is replaced; the formatted text holds one, the decimal point.
  if (size_t dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
  return text;
}

// Falls back to a fixed placeholder when the host name cannot be read or is empty.
std::string serverName(platform::Env& env) {
  auto name = env.Hostname();
  if (!name || name->empty()) return "Ukendt";
  return *name;
}

std::string serverURL(const http::Request& r) {
  if (r.Host().empty()) return "";
  std::string scheme = "http";
  // Direct TLS means https; otherwise X-Forwarded-Proto is honoured only when the peer address
  // parses as loopback, so a remote client cannot change the shown scheme by sending the header.
  if (r.TLS()) {
    scheme = "https";
  } else if (auto peer = ParseIP(r.RemoteIP());
             peer && peer->IsLoopback() && r.Header().Get("X-Forwarded-Proto") == "https") {
    scheme = "https";
  }
  return scheme + "://" + r.Host();
}

// One uppercased code point for avatars without a picture: from the trimmed person name, else the
// trimmed computer name; "?" when both are blank.
std::string avatarInitial(std::string_view person, std::string_view computer) {
  std::string_view name = TrimSpace(person);
  if (name.empty()) name = TrimSpace(computer);
  if (name.empty()) return "?";
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                            static_cast<utf8proc_ssize_t>(name.size()), &c);
  // A non-positive length marks invalid UTF-8 at the start, and a NUL first code point would give
  // no visible letter, so both fall back to "?".
  if (n <= 0 || c == 0) return "?";
  utf8proc_uint8_t out[4];
  // utf8proc_encode_char writes at most four bytes and returns how many, so out needs no
  // terminator.
  auto len = utf8proc_encode_char(utf8proc_toupper(c), out);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

// Substitutes the path-escaped id for the first "%s" only, so the id stays one path segment; a
// pattern without "%s" is returned unchanged.
std::string machinePath(std::string_view pattern, std::string_view id) {
  std::string out(pattern);
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, http::PathEscape(id));
  return out;
}

// Converts to UTC first, unlike formatEventTime, so last-seen and admin expiry read the same for
// every viewer: day.month.year "kl." hour.minute UTC, without seconds.
std::string formatUTC(const Time& t) {
  auto c = t.UTC().ToCivil();
  return fmt::format("{:02}.{:02}.{:04} kl. {:02}.{:02} UTC", c.day, c.month, c.year, c.hour,
                     c.minute);
}

// Serves three routes from one template: "/admin/activity" and "/admin/computers" select those
// views, and any other path, "/admin" or "/admin/", gets the overview. Machines and disk usage are
// required for all three; events are read only outside the computer list.
void panel::home(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  const Context& ctx = r.Ctx();
  const std::string page = r.Path();
  const bool activity = page == "/admin/activity";
  const bool computers = page == "/admin/computers";
  auto machines = deps.Store->ListMachines(ctx);
  if (!machines) return renderError(w, 500, "Computerne kunne ikke hentes.");
  auto used = deps.Store->DiskUsage(ctx);
  if (!used) return renderError(w, 500, "Diskforbruget kunne ikke hentes.");
  // The computer list shows no events, and on the overview a damaged log
  // must not keep the administrator from the computers.
  Result<std::vector<index::Event>> events = std::vector<index::Event>{};
  // Asks for 50 events; on the overview a failed read stays in events and later shows
  // EVENTS_ERROR.
  if (!computers) {
    events = deps.Store->RecentEvents(ctx, 50);
    if (!events && activity) return renderError(w, 500, "Hændelserne kunne ikke hentes.");
  }
  std::stable_sort(machines->begin(), machines->end(),
                   [](const index::Machine& x, const index::Machine& y) {
                     return rank(x.Status) < rank(y.Status);
                   });

  ctemplate::TemplateDictionary dict("home");
  frame(dict, {.title = "Administration", .nav = page, .versionLink = true});
  dict.SetValue("CSRF", a->csrf);
  // One timestamp for the whole page, so every admin expiry on it is judged against the same
  // instant.
  const Time t = now();
  // Every cleanup order in one read, not one per computer.
  auto* purges = deps.Store->As<index::PurgeStore>();
  // emplace keeps the first order listed for a machine and ignores later ones with the same
  // MachineID.
  std::map<std::string, index::PurgeOrder, std::less<>> orders;
  if (purges != nullptr) {
    auto all = purges->ListPurges(ctx);
    if (!all) return renderError(w, 500, "Rydningsstatus kunne ikke hentes.");
    for (auto& o : *all) orders.emplace(o.MachineID, std::move(o));
  }
  int64_t pending = 0, active = 0;
  int index = 0;
  for (const auto& m : *machines) {
    auto* row = dict.AddSectionDictionary("MACHINE");
    auto found = orders.find(m.ID);
    const index::PurgeOrder* order = found == orders.end() ? nullptr : &found->second;
    if (m.Status == "pending") ++pending;
    if (m.Status == "active") ++active;
    // Row numbers count from 0 in the sorted order.
    row->SetIntValue("INDEX", index++);
    row->SetValue("ID", m.ID);
    row->SetValue("PERSON", m.Person);
    row->SetValue("COMPUTER", m.Computer);
    row->SetValue("CLIENT_VERSION", m.ClientVersion.empty() ? "Ukendt" : m.ClientVersion);
    row->SetValue("LAST_SEEN", formatUTC(m.Seen));
    row->SetValue("STATUS", m.Status);
    row->SetValue("STATUS_LABEL", statusLabel(m.Status));
    row->SetValue("ROLE_LABEL", roleLabel(m.Role));
    // Shows either the picture section or the letter section; the initial is set in both cases.
    if (avatarAvailable(m.AvatarID)) {
      row->SetValueAndShowSection("AVATAR_URL", machinePath("/admin/machines/%s/avatar", m.ID),
                                  "AVATAR");
    } else {
      row->ShowSection("INITIAL");
    }
    row->SetValue("AVATAR_INITIAL", avatarInitial(m.Person, m.Computer));
    row->SetValue("AVATAR_EDIT_URL", machinePath("/admin/computers/%s/avatar/edit", m.ID));
    if (m.Role == "admin") {
      auto* admin = row->AddSectionDictionary("ADMIN");
      admin->SetValue("ADMIN_UNTIL", m.AdminUntil ? formatUTC(*m.AdminUntil) : "Ingen udløbsdato");
      // An end equal to now already counts as expired, since only an end strictly after t is still
      // valid.
      if (m.AdminUntil && !m.AdminUntil->After(t)) admin->ShowSection("EXPIRED");
    }
    if (order) {
      auto* p = row->AddSectionDictionary("PURGE");
      p->SetValue("PURGE_LABEL", purgeLabel(order->Status));
      if (!order->Reason.empty()) {
        p->AddSectionDictionary("PURGE_REASON")
            ->SetValue("PURGE_REASON_TEXT", purgeReason(order->Reason));
      }
    }
    // Purge is offered for active computers, and for revoked ones only when no order exists or the
    // last one failed; a pending, running, done or missing order hides the button. E.g. revoked
    // with a "failed" order shows it again.
    const bool can_purge =
        purges != nullptr &&
        (m.Status == "active" || (m.Status == "revoked" && (!order || order->Status == "failed")));
    if (can_purge) {
      row->AddSectionDictionary("CAN_PURGE")
          ->SetValue("PURGE_URL", machinePath("/admin/computers/%s/purge", m.ID));
    }
    if (m.Status == "pending") {
      auto* p = row->AddSectionDictionary("PENDING");
      p->SetValue("APPROVE_URL", machinePath("/admin/machines/%s/approve", m.ID));
      p->SetValue("REFUSE_URL", machinePath("/admin/machines/%s/refuse", m.ID));
    }
    if (m.Status == "active") {
      auto* p = row->AddSectionDictionary("ACTIVE");
      p->SetValue("ROLE_URL", machinePath("/admin/machines/%s/role", m.ID));
      p->SetValue("KICK_URL", machinePath("/admin/machines/%s/kick", m.ID));
      if (m.Role == "admin") {
        p->ShowSection("ROLE_ADMIN");
        // KEEP lets the role form keep the current admin end, which actRole accepts only for a
        // computer that is still an active admin.
        p->ShowSection("KEEP");
      } else if (m.Role == "website") {
        p->ShowSection("ROLE_WEBSITE");
      } else {
        p->ShowSection("ROLE_SYNC");
      }
    }
  }

  if (activity) {
    dict.ShowSection("HEAD_ACTIVITY");
  } else if (computers) {
    dict.ShowSection("HEAD_COMPUTERS");
  } else {
    dict.ShowSection("HEAD_OVERVIEW");
  }
  // The activity page has no summary or computer list; overview and computer list both get them.
  if (!activity) {
    auto* s = dict.AddSectionDictionary("SUMMARY");
    setCount(s, "PENDING_COUNT", pending);
    setCount(s, "ACTIVE_COUNT", active);
    setCount(s, "USED", *used);
    s->SetValue("USED_HUMAN", formatBytes(*used));
    setCount(s, "CEILING", deps.Config.DiskCeilingBytes);
    s->SetValue("CEILING_HUMAN", formatBytes(deps.Config.DiskCeilingBytes));
    dict.ShowSection("COMPUTERS");
    dict.ShowSection("INVITE");
    if (machines->empty()) dict.ShowSection("NO_MACHINES");
  }
  // Only the computer list shows server details; the other two views show events instead.
  if (computers) {
    auto* s = dict.AddSectionDictionary("SERVER");
    s->SetValue("SERVER_NAME", serverName(*env));
    if (std::string url = serverURL(r); !url.empty()) {
      auto* u = s->AddSectionDictionary("SERVER_URL");
      u->SetValue("SERVER_ADMIN_URL", url + "/admin");
      u->SetValue("SERVER_URL_TEXT", url);
    } else {
      s->ShowSection("NO_SERVER_URL");
    }
    s->SetValue("SERVER_OS", fmt::format("{}/{}", kSystem, kArch));
    if (!deps.Config.Listen.empty()) {
      s->AddSectionDictionary("LISTEN")->SetValue("SERVER_LISTEN", deps.Config.Listen);
    } else {
      s->ShowSection("NO_LISTEN");
    }
  } else {
    auto* e = dict.AddSectionDictionary("EVENTS");
    // The link to the full log appears only on the exact path "/admin".
    if (page == "/admin") e->ShowSection("SEE_ALL");
    // events can only be an error here on the overview, because the activity page returned
    // earlier; error and empty states are exclusive.
    if (!events) {
      e->ShowSection("EVENTS_ERROR");
    } else if (events->empty()) {
      e->ShowSection("NO_EVENTS");
    }
    if (events) {
      for (const auto& ev : *events) {
        auto* line = e->AddSectionDictionary("EVENT");
        line->SetValue("WHEN", formatEventTime(ev.Time));
        line->SetValue("KIND", ev.Kind);
        // Person, computer, path and message become separate PART entries in that order, skipping
        // empty ones.
        for (const std::string* part : {&ev.Person, &ev.Computer, &ev.Path, &ev.Message}) {
          if (!part->empty()) line->AddSectionDictionary("PART")->SetValue("TEXT", *part);
        }
      }
    }
  }
  render(w, 200, "home.html", dict);
}

// approve is true for "/approve" and calls ApproveWithRole with the approval time; false is for
// "/role" and calls SetRole.
void panel::actRole(http::ResponseWriter& w, http::Request& r, bool approve) {
  auto a = requireSession(w, r);
  if (!a) return;
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  const std::string id = r.PathValue("id");
  if (id.empty()) return renderError(w, 400, "Computeren mangler.");
  std::string role = r.PostFormValue("role");
  // A missing role means "sync"; only three role names pass.
  if (role.empty()) role = "sync";
  if (role != "sync" && role != "website" && role != "admin") {
    return renderError(w, 400, "Vælg en gyldig rettighed.");
  }
  const Time t = now();
  std::optional<Time> end;
  // Only admin gets an end time; sync and website store none. admin_days defaults to "30", "keep"
  // reuses the current end, and anything else must be exactly 0, 30 or 90, where 0 means no end.
  if (role == "admin") {
    std::string days = r.PostFormValue("admin_days");
    if (days.empty()) days = "30";
    if (days == "keep") {
      // "keep" is refused when approving; on a role change the computer must still be an active
      // admin, else 409 so a stale form cannot carry an end over.
      if (approve) return renderError(w, 400, "Ugyldig udløbstid.");
      auto m = deps.Store->MachineByID(r.Ctx(), id);
      if (!m || m->Status != "active" || m->Role != "admin") {
        return renderError(w, 409, "Rettigheden er ændret. Indlæs siden igen.");
      }
      // The end may itself be empty, which keeps the admin role without expiry.
      end = m->AdminUntil;
    } else {
      int n = -1;
      auto [ptr, ec] = std::from_chars(days.data(), days.data() + days.size(), n);
      // from_chars must consume the whole text, so "30d", "+30" or " 30" fail; e.g. "90" gives n =
      // 90 and an end 2160 hours after t.
      if (ec != std::errc() || ptr != days.data() + days.size() || (n != 0 && n != 30 && n != 90)) {
        return renderError(w, 400, "Vælg en gyldig udløbstid.");
      }
      if (n > 0) end = t.Add(kDay * n);
    }
  }
  auto changed = approve ? deps.Store->ApproveWithRole(r.Ctx(), id, role, end, t)
                         : deps.Store->SetRole(r.Ctx(), id, role, end);
  // A store refusal becomes 409 with a hint to reload.
  if (!changed) {
    return renderError(w, 409, "Rettigheden kunne ikke ændres. Indlæs siden og prøv igen.");
  }
  // 303 makes the browser follow with a GET of the overview.
  http::Redirect(w, r, "/admin", 303);
}

// kick is true for "/kick" and calls Kick, false for "/refuse" and calls Refuse; both get the
// current time, and any store failure is a 500.
void panel::act(http::ResponseWriter& w, http::Request& r, bool kick) {
  auto a = requireSession(w, r);
  if (!a) return;
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  const std::string id = r.PathValue("id");
  if (id.empty()) return renderError(w, 400, "Computeren mangler.");
  auto done = kick ? deps.Store->Kick(r.Ctx(), id, now()) : deps.Store->Refuse(r.Ctx(), id, now());
  if (!done) return renderError(w, 500, "Handlingen mislykkedes.");
  http::Redirect(w, r, "/admin", 303);
}

// Only the hash of the code is stored, with an expiry kInviteLife from now; the plain code is
// shown only in this response, on the invitation page.
void panel::invite(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  auto code = randomToken(*env);
  if (!code) return renderError(w, 500, "Invitationen kunne ikke oprettes.");
  if (!deps.Store->CreateInvite(r.Ctx(), index::HashSecret(*code), now().Add(kInviteLife))) {
    return renderError(w, 500, "Invitationen kunne ikke gemmes.");
  }
  ctemplate::TemplateDictionary dict("invite");
  boxFrame(dict, "Invitation", false);
  dict.SetValue("CODE", *code);
  render(w, 200, "invite.html", dict);
}

}  // namespace kelbrin::panel
