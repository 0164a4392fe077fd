// The engine's reports: the status file the dashboard polls, the status
// lines on standard output, the activity log and conflict notices.
#include <cstdio>

#include "base/strings.h"
#include "client/engine.h"
#include "platform/path.h"

namespace kelbrin::client {

namespace {

constexpr char kNoticeTitle[] = "Kelbrin";

// An outLine callback takes the line instead of standard output; otherwise each line is flushed at
// once so a reader of the pipe sees it without waiting for the buffer.
void printLine(const Engine& e, std::string_view line) {
  if (e.outLine) return e.outLine(line);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// Goes through the progress throttle: a change of state, message or conflict path is written at
// once, progress alone may wait.
void Engine::setStatus(std::string_view state_name, std::string_view message,
                       std::string_view conflict_path) {
  writeStatus(state_name, message, conflict_path, false);
}

// Writes pending progress past the throttle; before the first successful write there is no state
// to repeat, so it does nothing.
void Engine::flushStatus() {
  if (lastState.empty()) return;
  writeStatus(lastState, lastMsg, lastConflict, true);
}

// Compares against what was last written, not last asked for: a failed encode or write leaves the
// last* fields as they were, so the next call tries again and nothing is printed now.
void Engine::writeStatus(std::string_view state_name, std::string_view message,
                         std::string_view conflict_path, bool flush) {
  const bool shown_changed =
      state_name != lastState || message != lastMsg || conflict_path != lastConflict;
  if (!shown_changed && currentFile == lastWrittenFile && filesChanged == lastWrittenCount &&
      lastSynced == lastWrittenSynced) {
    return;
  }
  // Progress alone (the current file, the counts) is written at most once
  // per statusEvery: the dashboard reads it every two seconds, and many
  // small files would otherwise cost two file replacements each.
  const auto now = std::chrono::steady_clock::now();
  if (!shown_changed && !flush && now - statusWrittenAt < statusEvery) return;
  protocol::Status s;
  s.State = std::string(state_name);
  s.Message = std::string(message);
  s.ConflictPath = std::string(conflict_path);
  s.CurrentFile = currentFile;
  s.LastFile = lastFile;
  s.LastSynced = lastSynced;
  s.FilesChanged = filesChanged;
  s.Updated = Now().UTC();
  auto bytes = statusJSON(s);
  if (!bytes) return;
  if (!writeAtomic(*env, platform::PathJoin({state, kStatusFile}), *bytes, 0644, /*durable=*/false))
    return;

  // Only a shown change is printed and logged; the log line always carries the separator, so an
  // empty message logs "status syncing - " while standard output gets "status syncing".
  if (shown_changed) {
    printLine(*this, message.empty() ? fmt::format("status {}", state_name)
                                     : fmt::format("status {} - {}", state_name, message));
    recordActivity(fmt::format("status {} - {}", state_name, message));
  }
  statusWrittenAt = now;
  lastState = s.State;
  lastMsg = s.Message;
  lastConflict = s.ConflictPath;
  lastWrittenFile = currentFile;
  lastWrittenCount = filesChanged;
  lastWrittenSynced = lastSynced;
  // Every successful write in the conflict state with a message sends the notice, progress-only
  // writes included; its result is ignored.
  if (s.State == kStateConflict && !s.Message.empty() && notifier != nullptr) {
    (void)notifier->Notify(kNoticeTitle, s.Message);
  }
}

// Leaves quota, revoked and conflict states on screen so routine file work does not hide them, and
// skips a repeat of syncing.
void Engine::markSyncing() {
  if (lastState == kStateQuota || lastState == kStateRevoked || lastState == kStateSyncing ||
      lastState == kStateConflict) {
    return;
  }
  setStatus(kStateSyncing, "", "");
}

// Sets the current file, then writes with the last shown values so the new file counts as progress
// and meets the throttle; markSyncing may first switch the state.
void Engine::fileStart(std::string_view action, std::string_view path) {
  currentFile = std::string(path);
  markSyncing();
  setStatus(lastState, lastMsg, lastConflict);
  recordActivity(fmt::format("file {} {} started", action, Quote(path)));
}

void Engine::fileEnd(std::string_view action, std::string_view path, const Result<void>& outcome) {
  // With overlapping transfers the current file is the one started last.
  if (currentFile == path) currentFile.clear();
  // A failure is only logged; the count, last file and sync time change only on success, and the
  // final setStatus writes them as progress.
  if (!outcome) {
    recordActivity(
        fmt::format("file {} {} failed: {}", action, Quote(path), outcome.error().message()));
  } else {
    lastFile = std::string(path);
    lastSynced = Now().UTC();
    ++filesChanged;
    recordActivity(fmt::format("file {} {} done", action, Quote(path)));
  }
  setStatus(lastState, lastMsg, lastConflict);
}

void Engine::recordActivity(std::string_view message) {
  // Log lines use local time, unlike status.json.
  appendActivity(*env, state, Now().Local(), message);
}

}  // namespace kelbrin::client
