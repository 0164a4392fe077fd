// Who else is in the room: each dashboard writes its presence record and,
// when chosen, its picture into "_kelbrin/avatars" of the synchronised
// folder; synchronisation carries them to the other computers, and each
// dashboard lists what the folder holds. No server call is made.
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "http/io.h"
#include "http/serve_content.h"
#include "identity/identity.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "protocol/hash.h"

namespace kelbrin::desktop {
namespace {

// Keeps each computer's presence record and picture as files named by an ID derived from the
// client token, inside _kelbrin/avatars of the synchronised folder, and lists every record found
// there. Each handler starts with avatarID, which names this computer's files, and avatarDir,
// which reaches the directory without following a link at any level. Writers go through
// writeAvatarFile, which stages the bytes under a hidden name and renames them into place. They
// read the existing record first, so each write keeps the fields it does not set. avatar and
// dashboardPresence hold configMu while they read and write; computers only reads.
constexpr int64_t kMaxUpload = 3 << 20;
// The upload limit above is 3 << 20 = 3,145,728 bytes of raw body; this one, 1,048,576 bytes,
// bounds the re-encoded JPEG that is stored, not the upload.
constexpr size_t kMaxPicture = 1 << 20;
constexpr uint32_t kMaxSide = 1024;
// A record file longer than this reads as the empty record, so the listing skips it.
constexpr int64_t kMaxRecord = 4096;
constexpr int64_t kMaxPresenceBody = 256;
// Counts listed computers, not folder entries, so skipped entries don't use up the cap.
constexpr size_t kMaxListed = 100;
// A report counts as open while now lies in [T - kClockSlack, T + kOpenFor) for a report at T:
// open from T-30 up to T+89, closed at T+90.
constexpr int64_t kOpenFor = 90;     // seconds after a report
constexpr int64_t kClockSlack = 30;  // seconds a report may lie ahead

constexpr char kStagePrefix[] = ".kelbrin-stage-avatar-";

using json = nlohmann::json;

// The presence record of a computer.
struct computerState {
  // An empty computer name keeps the record out of the listing.
  std::string computer, person;
  Time dashboardAt;  // zero: never reported
  bool dashboardOpen = false;
};

// Drops the fraction by going through whole Unix seconds; a formatting failure gives an empty
// string, which reads back as no time.
std::string rfc3339Seconds(const Time& t) {
  auto text = FormatRFC3339Nano(Time::FromUnix(t.Unix()));
  return text ? *text : "";
}

// dashboard_open is written only when true, and readComputerState reads a missing member as false,
// so both states round-trip.
std::string encode(const computerState& s) {
  json j = {{"computer", s.computer},
            {"person", s.person},
            {"dashboard_at", rfc3339Seconds(s.dashboardAt)}};
  if (s.dashboardOpen) j["dashboard_open"] = true;
  return j.dump() + "\n";
}

// The record in dir named name: a regular file (not a link) of at most
// kMaxRecord bytes holding a JSON object; anything else, or any member it
// lacks or holds wrongly, gives the empty record's values.
computerState readComputerState(platform::Directory& dir, const std::string& name) {
  computerState s;
  auto file = dir.OpenFile(name);
  if (!file) return s;
  auto text = http::ReadAll(**file, kMaxRecord);
  if (!text) return s;
  // Parsed with exceptions off: malformed text yields a discarded value, which is not an object,
  // so it falls back to the empty record.
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return s;
  // A member that is absent or not a string reads as empty, e.g. a numeric person becomes an empty
  // name.
  auto text_of = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.computer = text_of("computer");
  s.person = text_of("person");
  // A missing or unparseable time leaves dashboardAt zero, the never-reported state.
  if (auto at = ParseRFC3339(text_of("dashboard_at"))) s.dashboardAt = *at;
  auto open = j.find("dashboard_open");
  s.dashboardOpen = open != j.end() && open->is_boolean() && open->get<bool>();
  return s;
}

// Replaces name in dir with bytes as a whole: written under a staged name
// that synchronisation passes over, then renamed into place.
Result<void> writeAvatarFile(platform::Env& env, platform::Directory& dir, const std::string& name,
                             std::string_view bytes) {
  // The random suffix keeps two writers' staged files apart.
  ASSIGN_OR_RETURN(std::string id, platform::RandomHex(env, 8));
  const std::string staged = kStagePrefix + id;
  // The steps run in one lambda so that a failure at any of them leads to the single cleanup
  // below.
  auto written = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(auto file, dir.CreateFile(staged, 0644));
    RETURN_IF_ERROR(file->Append(bytes));
    // Sets the final mode on the open file before it becomes visible under name.
    RETURN_IF_ERROR(file->Chmod(0644));
    RETURN_IF_ERROR(file->Close());
    // Rename is the only step that touches name; until it runs, name still holds its old bytes.
    return dir.Rename(staged, dir, name);
  }();
  // A removal error is ignored; the caller gets the write's own error.
  if (!written) (void)dir.Remove(staged);
  return written;
}

// Exactly 32 lower-case hex digits, so an id from a query or a file name can never name a path
// outside the avatars directory or a staged file.
bool pictureID(std::string_view id) { return IsLowerHex(id, 32); }

}  // namespace

// Reads the state directory's token, trims surrounding white space, requires 64 hex digits in
// either case, and returns the first 32 characters of its hash. The same token always yields the
// same ID, so this computer's files keep their names across runs; a missing file and a malformed
// token give the same error.
Result<std::string> avatarID(platform::Env& env, const std::string& state_dir) {
  auto text = env.ReadFile(platform::PathJoin({state_dir, "token"}));
  if (!text) return Error::New("invalid client token");
  const std::string_view token = TrimSpace(*text);
  if (token.size() != 64 || !std::all_of(token.begin(), token.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return Error::New("invalid client token");
  }
  return protocol::HashBytes(token).substr(0, 32);
}

// Walks folder/_kelbrin/avatars with Lstat at each level and opens each directory through the
// handle of the one above, so a link at any level is refused as not a real directory. With create,
// missing levels are made with mode 0755; without it a missing level returns the ErrNotExist error
// unchanged, which the handlers read as nothing shared yet.
Result<std::unique_ptr<platform::Directory>> avatarDir(platform::Env& env,
                                                       const std::string& folder, bool create) {
  ASSIGN_OR_RETURN(std::string top, platform::PathAbs(folder));
  // Lstat, so a folder that is itself a link is refused here.
  ASSIGN_OR_RETURN(auto info, env.Lstat(top));
  if (info.type != platform::FileType::kDirectory) {
    return Error::New("avatar path must be a real directory");
  }
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(top));
  for (const char* name : {"_kelbrin", "avatars"}) {
    auto below = dir->Lstat(name);
    if (!below && Is(below.error(), platform::ErrNotExist) && create) {
      // MakeDir hands back the new directory, so the walk continues inside it.
      ASSIGN_OR_RETURN(dir, dir->MakeDir(name, 0755));
      continue;
    }
    if (!below) return below.error();
    if (below->type != platform::FileType::kDirectory) {
      return Error::New("avatar path must be a real directory");
    }
    ASSIGN_OR_RETURN(dir, dir->OpenDir(name));
  }
  return dir;
}

void app::avatar(http::ResponseWriter& w, http::Request& r) {
  // The lock spans loading the config and the read-then-write of the record below, so two posts
  // handled here can't interleave their updates.
  std::scoped_lock lock(configMu);
  config::Client cfg;
  if (!config::LoadClient(*env_, configPath, &cfg)) {
    return http::PlainError(w, 409, "Sæt Kelbrin op først.");
  }
  auto own = avatarID(*env_, cfg.State);
  if (!own) return http::PlainError(w, 409, "Computerens adgang er ikke klar endnu.");
  const bool post = r.Method() == "POST";
  // Only a POST creates the directories; a GET on a fresh folder ends in 404.
  auto dir = avatarDir(*env_, cfg.Folder, post);
  if (!dir) {
    // A GET before anything is shared is a 404, not a server error.
    if (!post && Is(dir.error(), platform::ErrNotExist)) return http::NotFound(w);
    return http::PlainError(w, 500, "Avatarmappen kunne ikke åbnes: " + dir.error().message());
  }
  if (!post) {
    // Without an id query the own picture is served; with one, only the pictureID shape is
    // accepted.
    std::string id = *own;
    if (r.Query().Has("id")) {
      id = r.QueryValue("id");
      if (!pictureID(id)) return http::NotFound(w);
    }
    // Opened without following a link, and checked on the open file.
    auto file = (*dir)->OpenFile(id + ".jpg");
    if (!file) return http::NotFound(w);
    // Size and modified time come from the opened file, so they describe the bytes served.
    auto info = (*file)->Stat();
    if (!info) return http::NotFound(w);
    w.Header().Set("Content-Type", "image/jpeg");
    return http::ServeContent(w, r, id + ".jpg", info->modified, info->size, **file);
  }

  // LimitBody caps what is read from the connection, and ReadAll's own limit turns a longer body
  // into an error and the 413 answer.
  r.LimitBody(kMaxUpload);
  auto body = http::ReadAll(r.Body(), kMaxUpload);
  if (!body) return http::PlainError(w, 413, "Billedet må højst fylde 3 MB.");
  // The header is checked before decoding, so an oversized image is refused without decoding its
  // pixels, e.g. 2000 x 1000 fails on its width.
  auto header = identity::ReadImageHeader(*body);
  if (!header) return http::PlainError(w, 400, "Vælg et JPEG- eller PNG-billede.");
  if (header->width < 1 || header->height < 1 || header->width > kMaxSide ||
      header->height > kMaxSide) {
    return http::PlainError(w, 400, "Billedet skal være højst 1024 x 1024 pixels.");
  }
  auto pixels = identity::DecodeImage(*body);
  if (!pixels) return http::PlainError(w, 400, "Billedet kunne ikke læses.");
  // Every accepted picture is re-encoded, so what is stored and served is a JPEG made here,
  // whatever format was uploaded.
  auto jpeg = identity::EncodeJPEG(std::move(*pixels));
  if (!jpeg || jpeg->size() > kMaxPicture) {
    return http::PlainError(w, 400, "Billedet kunne ikke gemmes.");
  }
  // Reading the existing record first keeps its dashboard time and open flag; only the names are
  // refreshed from the config.
  computerState state = readComputerState(**dir, *own + ".json");
  state.computer = cfg.Computer;
  state.person = cfg.Person;
  // The record is written before the picture because the listing finds pictures only through
  // records; if the picture write then fails, the record still names this computer.
  if (auto saved = writeAvatarFile(*env_, **dir, *own + ".json", encode(state)); !saved) {
    return http::PlainError(w, 500, "Computernavnet kunne ikke gemmes: " + saved.error().message());
  }
  if (auto saved = writeAvatarFile(*env_, **dir, *own + ".jpg", *jpeg); !saved) {
    return http::PlainError(w, 500, "Billedet kunne ikke gemmes: " + saved.error().message());
  }
  w.WriteHeader(204);
}

void app::dashboardPresence(http::ResponseWriter& w, http::Request& r) {
  std::scoped_lock lock(configMu);
  config::Client cfg;
  if (!config::LoadClient(*env_, configPath, &cfg)) {
    return http::PlainError(w, 409, "Sæt Kelbrin op først.");
  }
  auto own = avatarID(*env_, cfg.State);
  if (!own) return http::PlainError(w, 409, "Computerens adgang er ikke klar endnu.");
  // A body over 256 bytes fails ReadAll and, like an unparseable one, becomes a null value that
  // fails the object check.
  r.LimitBody(kMaxPresenceBody);
  auto body = http::ReadAll(r.Body(), kMaxPresenceBody);
  json j = body ? json::parse(*body, nullptr, false) : json();
  auto open = j.is_object() ? j.find("open") : j.end();
  if (!j.is_object() || open == j.end() || !open->is_boolean()) {
    return http::PlainError(w, 400, "Ugyldig status.");
  }
  // Validation comes first, so a bad body never creates the shared directories.
  auto dir = avatarDir(*env_, cfg.Folder, true);
  if (!dir) return http::PlainError(w, 500, "Fælles status kunne ikke åbnes.");
  computerState state = readComputerState(**dir, *own + ".json");
  state.computer = cfg.Computer;
  state.person = cfg.Person;
  // Stored in whole seconds by encode; the listing compares it with its own clock.
  state.dashboardAt = now().UTC();
  state.dashboardOpen = open->get<bool>();
  if (!writeAvatarFile(*env_, **dir, *own + ".json", encode(state))) {
    return http::PlainError(w, 500, "Status kunne ikke gemmes.");
  }
  w.WriteHeader(204);
}

// Takes no lock; it reads whatever records the folder holds, those synchronisation brought as well
// as this computer's own.
void app::computers(http::ResponseWriter& w, http::Request& r) {
  (void)r;
  config::Client cfg;
  if (!config::LoadClient(*env_, configPath, &cfg)) {
    return http::PlainError(w, 409, "Sæt Kelbrin op først.");
  }
  auto answer = [&](const json& list) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(list.dump());
  };
  auto dir = avatarDir(*env_, cfg.Folder, false);
  if (!dir) {
    // No avatars directory yet means no computers, answered as an empty array.
    if (Is(dir.error(), platform::ErrNotExist)) return answer(json::array());
    return http::PlainError(w, 500, "Fælles status kunne ikke læses.");
  }
  auto entries = (*dir)->List();
  if (!entries) return http::PlainError(w, 500, "Fælles status kunne ikke læses.");
  // One time for the whole listing, so every record is judged against the same second.
  const Time at = now();
  json list = json::array();
  for (const auto& e : *entries) {
    if (list.size() >= kMaxListed) break;
    // Entry types come from the listing, so links and directories are skipped before anything is
    // opened.
    if (e.type == platform::FileType::kDirectory || e.type == platform::FileType::kSymlink) {
      continue;
    }
    if (!e.name.ends_with(".json")) continue;
    // Strips ".json" (5 characters), so a 32-digit name plus ".json" gives the 32-digit id.
    const std::string stem = e.name.substr(0, e.name.size() - 5);
    if (!pictureID(stem)) continue;
    const computerState s = readComputerState(**dir, e.name);
    // Covers a missing computer name and unreadable records alike, since oversized or malformed
    // files read as the empty record.
    if (s.computer.empty()) continue;
    json item = {{"id", stem}, {"computer", s.computer}, {"person", s.person}, {"avatar", false}};
    // Lstat, so a picture replaced by a link shows as no avatar; each upload renames a new file
    // into place, so avatar_time changes with it.
    auto picture = (*dir)->Lstat(stem + ".jpg");
    if (picture && picture->type == platform::FileType::kRegular) {
      item["avatar"] = true;
      item["avatar_time"] = picture->modified.UnixNano();
    }
    if (!s.dashboardAt.IsZero()) item["dashboard_at"] = rfc3339Seconds(s.dashboardAt);
    // A never-reported record has a zero time, so its age is huge and it is never open; at a
    // listing second of 1,800,000,000, a report 89 seconds old is open and one 90 seconds old is
    // not.
    const int64_t age = at.Unix() - s.dashboardAt.Unix();
    item["open"] = s.dashboardOpen && age >= -kClockSlack && age < kOpenFor;
    list.push_back(std::move(item));
  }
  answer(list);
}

}  // namespace kelbrin::desktop
