// Online backups of a room and their restore.
//
// A backup is a folder holding the room as it stood at one generation: the
// database as one file (index.db), the shared tree exactly as that database
// describes it (files/), the whole lines of the event log (events.log), the
// data directory's other items (the room's name and logo, linked
// services...) and, written last, backup.json, which says what it holds.
//
// The running server takes a backup on request of `kelbrin backup`, which
// reaches it on the internal route POST /internal/backup: answered only to
// programs on the server's own machine (never through a reverse proxy) that
// show the administrator password. The server writes it into a new folder of its tmp directory;
// the command then moves it where the administrator wants it. The tree is
// hard-linked where it can be: every writer of the tree replaces files by
// rename and never writes into one in place, so a backup never changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "platform/env.h"
#include "server/server.h"

namespace kelbrin::server {

// What a backup holds.
struct BackupInfo {
  // The staged folder's name in the data directory's tmp folder (only in
  // the server's answer).
  std::string Folder;
  int64_t Generation = 0;  // the generation of its index
  std::string Epoch;       // the room epoch it was taken in
  int64_t Files = 0;       // live entries of its index
  int64_t Bytes = 0;       // their sizes added up
  // How long the room's commits waited while the backup was taken.
  int64_t HeldMillis = 0;
  Time Taken;
  bool operator==(const BackupInfo&) const = default;
};

// The JSON form of the server's answer and of backup.json; the folder is
// left out when empty.
Result<std::string> EncodeBackupInfo(const BackupInfo& info);
Result<BackupInfo> DecodeBackupInfo(std::string_view text);

// The body of a request for a backup.
struct BackupRequest {
  std::string Password;  // the administrator password
};
Result<std::string> EncodeJSON(const BackupRequest& req);
Result<void> DecodeJSON(std::string_view text, BackupRequest* out);

inline constexpr char kBackupInfoFile[] = "backup.json";
// The internal route that takes a backup.
inline constexpr char kBackupRoute[] = "/internal/backup";

// The administrator password kept in file: its text without trailing white
// space.
Result<std::string> AdminPassword(platform::Env& env, const std::string& file);

// Takes a backup of the room of deps into a new folder "backup-*" (0700)
// in the data directory's tmp folder, backup.json left out. The tree is
// linked while the room goes on; commits to the room wait only while the
// database is copied and each linked file is checked against the tree
// (and linked again where it changed meanwhile). The event log and the
// other items are copied after. A live entry whose content is missing
// from the tree fails the backup. On failure the folder is removed.
// REQUIRES: deps.Store offers index::BackupStore.
Result<BackupInfo> TakeBackup(const Context& ctx, const Deps& deps);

// Moves the staged backup to out, which must not exist (its parent is made
// when missing): renamed on the same file system, else copied (every file
// flushed) and the staged folder removed. Then writes backup.json with info
// (without the staged folder's name).
Result<void> PlaceBackup(platform::Env& env, const std::string& staged, const std::string& out,
                         const BackupInfo& info);

// Puts the backup in from back as the data of cfg, whose server must not
// be running: the database, the tree (hard-linked to the backup where it
// can be), the event log and the other items replace what the data
// directory held, the room takes a new epoch, uploads in progress and the
// tmp folder are cleared, and the event log notes the restore. Everything
// is prepared beside the data before any of it is replaced; an
// interrupted restore can be run again. Gives the backup's description
// with the new epoch.
Result<BackupInfo> Restore(const Context& ctx, platform::Env& env, const config::Server& cfg,
                           const std::string& from);

// What `kelbrin backup` does: asks the server of cfg, running on this
// machine, for a backup and places it at out (which must not exist and
// must lie outside the data directory). Gives what the backup holds.
Result<BackupInfo> BackupRoom(const Context& ctx, platform::Env& env, const config::Server& cfg,
                              const std::string& out);

// What `kelbrin restore` does: refuses while a server answers at cfg's
// address or when from lies inside the data directory, else Restore.
Result<BackupInfo> RestoreRoom(const Context& ctx, platform::Env& env, const config::Server& cfg,
                               const std::string& from);

}  // namespace kelbrin::server
