#include "client/state.h"

#include <algorithm>
#include <utility>

#include "base/hex.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "protocol/paths.h"

namespace kelbrin::client {
namespace {

std::string statePath(const std::string& state_dir, const char* name) {
  return platform::PathJoin({state_dir, name});
}

// Reads a state file; nullopt when it is missing.
Result<std::optional<std::string>> readIfPresent(platform::Env& env, const std::string& path) {
  auto text = env.ReadFile(path);
  if (!text) {
    if (Is(text.error(), platform::ErrNotExist)) return std::optional<std::string>();
    return text.error();
  }
  return std::optional<std::string>(std::move(*text));
}

std::string indented(const json::Value& v) {
  return v.dump(2, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

Result<json::Value> utcTime(const Time& t) { return json::TimeValue(t.UTC()); }

// The ordered form of v, its objects' keys in sorted order.
json::Value ordered(nlohmann::json&& v) {
  if (v.is_object()) {
    json::Value out = json::Value::object();
    auto& members = out.get_ref<json::Value::object_t&>();
    members.reserve(v.size());
    // The keys of a sorted map are unique: appended without a look-up.
    for (auto& [key, value] : v.items()) members.emplace_back(key, ordered(std::move(value)));
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (auto& value : v) out.push_back(ordered(std::move(value)));
    return out;
  }
  return json::Value(std::move(v));
}

// A whole JSON text whose objects may hold many thousand keys. The ordered
// form looks each key up among those before it while it parses, which the
// index of a large tree cannot afford; a sorted map finds its place at once.
Result<json::Value> parseLarge(std::string_view text) {
  auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Error::New("json: invalid JSON value");
  return ordered(std::move(v));
}

constexpr char kBackupPrefix[] = ".kelbrin-backup-";
constexpr char kStagePrefix[] = ".kelbrin-stage-";
// Temporary items of the engine in its state directory, by prefix and
// suffix: downloads, bundles unpacked or packed for an upload, state files
// being replaced.
constexpr std::pair<const char*, const char*> kStateTemps[] = {
    {".download-", ""}, {".unpack-", ""}, {".bundle-", ".zip"}, {".tmp-", ""}};

// True for a name the engine gives temporary items: prefix, the 12
// lower-case hex digits of CreateTemp and MakeTempDir, suffix. Other names
// that merely look alike are a person's and stay.
bool tempName(std::string_view name, std::string_view prefix, std::string_view suffix = "") {
  constexpr size_t kRandomDigits = 12;
  if (name.size() != prefix.size() + kRandomDigits + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  return std::all_of(name.begin() + prefix.size(), name.end() - suffix.size(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Moves the single item of a backup directory back to its former place.
Result<void> repairBackup(platform::Env& env, const std::string& parent, const std::string& name) {
  const std::string backup = platform::PathJoin({parent, name});
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(backup));
  ASSIGN_OR_RETURN(auto entries, dir->List());
  dir.reset();
  if (entries.empty()) return env.Remove(backup);
  if (entries.size() > 1) return Errorf("client: inspect interrupted backup at {}", backup);
  const std::string former = platform::PathJoin({parent, entries[0].name});
  auto there = env.Lstat(former);
  if (there) return Errorf("client: old copy retained at {}; inspect it before syncing", backup);
  if (!Is(there.error(), platform::ErrNotExist)) return there.error();
  auto moved = env.Rename(platform::PathJoin({backup, entries[0].name}), former);
  if (!moved) return Wrapf(moved.error(), "client: restore {}", former);
  return env.Remove(backup);
}

Result<void> repairTree(platform::Env& env, const std::string& dir_path) {
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(dir_path));
  ASSIGN_OR_RETURN(auto entries, dir->List());
  dir.reset();
  for (const auto& e : entries) {
    // New content staged for a replacement that never happened: the next
    // turn fetches it again.
    if (tempName(e.name, kStagePrefix)) {
      RETURN_IF_ERROR(env.RemoveAll(platform::PathJoin({dir_path, e.name})));
      continue;
    }
    if (e.type != platform::FileType::kDirectory) continue;
    if (e.name.starts_with(kBackupPrefix)) {
      RETURN_IF_ERROR(repairBackup(env, dir_path, e.name));
      continue;
    }
    RETURN_IF_ERROR(repairTree(env, platform::PathJoin({dir_path, e.name})));
  }
  return Ok();
}

}  // namespace

Result<void> writeAtomic(platform::Env& env, const std::string& path, std::string_view bytes,
                         uint32_t mode, bool durable) {
  return platform::ReplaceFile(env, path, bytes, mode, ".tmp-", "", durable);
}

Result<std::string> loadToken(platform::Env& env, const std::string& state_dir) {
  const std::string path = statePath(state_dir, kTokenFile);
  ASSIGN_OR_RETURN(auto text, readIfPresent(env, path));
  if (text) {
    std::string_view token = TrimSpace(*text);
    if (token.size() == 64 && HexDecode(token)) return std::string(token);
  }
  ASSIGN_OR_RETURN(std::string token, platform::RandomHex(env, 32));
  // Replaced whole, so a crash never leaves half a token behind.
  RETURN_IF_ERROR(writeAtomic(env, path, token + "\n", 0600));
  return token;
}

Result<StoredIndex> loadIndex(platform::Env& env, const std::string& state_dir) {
  StoredIndex idx;
  ASSIGN_OR_RETURN(auto text, readIfPresent(env, statePath(state_dir, kIndexFile)));
  if (!text || TrimSpace(*text).empty()) return idx;
  ASSIGN_OR_RETURN(json::Value doc, parseLarge(*text));
  std::map<std::string, StoredFile> raw;
  json::ObjectReader reader;
  reader.Int64("generation", &idx.Generation)
      .String("epoch", &idx.Epoch)
      .Field("files", [&raw](const json::Value& v) -> Result<void> {
        if (v.is_null()) return Ok();
        if (!v.is_object())
          return Errorf("json: cannot unmarshal {} into the file map", v.type_name());
        for (const auto& [key, entry] : v.items()) {
          StoredFile f;
          json::ObjectReader fr;
          fr.String("hash", &f.Hash).Int64("generation", &f.Generation).Bool("bundle", &f.Bundle);
          RETURN_IF_ERROR(fr.Read(entry, "storedFile"));
          raw[key] = f;
        }
        return Ok();
      });
  RETURN_IF_ERROR(reader.Read(doc, "storedIndex"));
  for (auto& [key, f] : raw) {
    auto clean = protocol::CleanPath(key);
    if (!clean || protocol::Ignored(*clean) || bundleKey(*clean) != *clean) continue;
    idx.Files[*clean] = f;
  }
  return idx;
}

Result<void> saveIndex(platform::Env& env, const std::string& state_dir, const StoredIndex& idx) {
  json::Value files = json::Value::object();
  // The paths of the map are unique and sorted: appended without the
  // look-up of files[path], which would make a save of a large tree slow.
  auto& members = files.get_ref<json::Value::object_t&>();
  members.reserve(idx.Files.size());
  for (const auto& [path, f] : idx.Files) {
    json::Value e;
    e["hash"] = f.Hash;
    e["generation"] = f.Generation;
    if (f.Bundle) e["bundle"] = true;
    members.emplace_back(path, std::move(e));
  }
  json::Value doc;
  doc["generation"] = idx.Generation;
  if (!idx.Epoch.empty()) doc["epoch"] = idx.Epoch;
  doc["files"] = std::move(files);
  return writeAtomic(env, statePath(state_dir, kIndexFile), indented(doc), 0644);
}

Result<std::optional<StoredUpload>> loadUpload(platform::Env& env, const std::string& state_dir) {
  ASSIGN_OR_RETURN(auto text, readIfPresent(env, statePath(state_dir, kUploadFile)));
  if (!text || TrimSpace(*text).empty()) return std::optional<StoredUpload>();
  ASSIGN_OR_RETURN(json::Value doc, json::ParseWhole(*text));
  StoredUpload u;
  json::ObjectReader reader;
  reader.String("id", &u.ID)
      .String("path", &u.Path)
      .Int64("size", &u.Size)
      .String("sha256", &u.SHA256)
      .String("base_hash", &u.BaseHash)
      .Bool("bundle", &u.Bundle)
      .Int64("sent", &u.Sent);
  RETURN_IF_ERROR(reader.Read(doc, "storedUpload"));
  if (u.ID.empty() || u.Path.empty()) return std::optional<StoredUpload>();
  return std::optional<StoredUpload>(std::move(u));
}

Result<void> saveUpload(platform::Env& env, const std::string& state_dir, const StoredUpload& u) {
  json::Value doc;
  doc["id"] = u.ID;
  doc["path"] = u.Path;
  doc["size"] = u.Size;
  doc["sha256"] = u.SHA256;
  doc["base_hash"] = u.BaseHash;
  doc["bundle"] = u.Bundle;
  doc["sent"] = u.Sent;
  // Not flushed: a record lost or left stale by a power failure only costs
  // a fresh upload, since resuming needs the server to confirm the offset.
  return writeAtomic(env, statePath(state_dir, kUploadFile), indented(doc), 0644,
                     /*durable=*/false);
}

Result<void> removeUpload(platform::Env& env, const std::string& state_dir) {
  auto removed = env.Remove(statePath(state_dir, kUploadFile));
  if (!removed && Is(removed.error(), platform::ErrNotExist)) return Ok();
  return removed;
}

Result<std::string> statusJSON(const protocol::Status& s) {
  json::Value doc;
  doc["state"] = s.State;
  if (!s.Message.empty()) doc["message"] = s.Message;
  if (!s.ConflictPath.empty()) doc["conflict_path"] = s.ConflictPath;
  if (!s.CurrentFile.empty()) doc["current_file"] = s.CurrentFile;
  if (!s.LastFile.empty()) doc["last_file"] = s.LastFile;
  if (!s.LastSynced.IsZero()) {
    ASSIGN_OR_RETURN(doc["last_synced"], utcTime(s.LastSynced));
  }
  if (s.FilesChanged != 0) doc["files_changed"] = s.FilesChanged;
  ASSIGN_OR_RETURN(doc["updated"], utcTime(s.Updated));
  return indented(doc);
}

void appendActivity(platform::Env& env, const std::string& state_dir, const Time& now,
                    std::string_view message) {
  const std::string path = statePath(state_dir, kActivityFile);
  if (auto info = env.Lstat(path); info && info->size > kActivityCutAt) {
    if (auto text = platform::ReadTail(env, path, kActivityKeep)) {
      std::string_view keep = *text;
      size_t nl = keep.find('\n');
      keep = nl == std::string_view::npos ? std::string_view() : keep.substr(nl + 1);
      (void)writeAtomic(env, path, keep, 0600);
    }
  }
  Time whole_seconds = Time::FromUnix(now.Unix(), 0, now.Offset());
  auto stamp = FormatRFC3339Nano(whole_seconds);
  if (!stamp) return;
  auto file = env.OpenAppend(path, 0600);
  if (!file) return;
  std::string line = *stamp + " " + std::string(message) + "\n";
  (void)(*file)->Append(line);
  (void)(*file)->Close();
}

std::string bundleKey(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (protocol::IsQuilloPath(rel.substr(start, end - start)))
      return std::string(rel.substr(0, end));
    start = end + 1;
  }
  return std::string(rel);
}

Result<void> sweepStateDir(platform::Env& env, const std::string& state_dir) {
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(state_dir));
  ASSIGN_OR_RETURN(auto entries, dir->List());
  dir.reset();
  for (const auto& e : entries) {
    for (const auto& [prefix, suffix] : kStateTemps) {
      if (!tempName(e.name, prefix, suffix)) continue;
      RETURN_IF_ERROR(env.RemoveAll(platform::PathJoin({state_dir, e.name})));
      break;
    }
  }
  return Ok();
}

Result<void> ensureSharedFolder(platform::Env& env, const std::string& folder) {
  RETURN_IF_ERROR(env.MkdirAll(folder, 0755));
  ASSIGN_OR_RETURN(platform::FileInfo info, env.Lstat(folder));
  if (info.type == platform::FileType::kSymlink) {
    return Error::New("client: shared folder must not be a symbolic link");
  }
  return repairTree(env, folder);
}

}  // namespace kelbrin::client
