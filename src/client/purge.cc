// Cleanup orders on the client: the folder binding recorded at the first
// approved start, the fetch and checks of an order, the safety tests
// before the shared folder is removed, and the receipt that makes every
// step repeatable.
#include <cstdio>

#include "base/hex.h"
#include "base/json.h"
#include "client/engine.h"
#include "http/io.h"
#include "platform/errors.h"
#include "platform/path.h"

namespace kelbrin::client {

namespace {

// Upper bound, in bytes, on the order body read from a 200 answer; readAtMost enforces it.
constexpr int64_t kOrderLimit = 4096;
// Upper bound (65536 bytes) for reading back a saved receipt.
constexpr int64_t kSavedFileLimit = 1 << 16;

// Order and receipt states shared with the server. "done" and "missing" both end as kStatePurged,
// "failed" as kStatePurgeFailed.
constexpr char kStatusDone[] = "done";
constexpr char kStatusMissing[] = "missing";
constexpr char kStatusFailed[] = "failed";
// Reasons travel in snake case; spaced turns them into words only for the message shown after this
// computer sends its own receipt.
constexpr char kReasonValidation[] = "folder_validation_failed";
constexpr char kReasonRemoval[] = "folder_removal_failed";

constexpr char kMsgRemoved[] = "Local Kelbrin folder was removed. Access remains stopped.";
constexpr char kMsgAbsent[] = "Local Kelbrin folder was already absent. Access remains stopped.";
constexpr char kMsgFailed[] = "Local cleanup failed: ";

// The content of purge-binding.json.
struct PurgeBinding {
  // Server, MachineID and Folder as configured; Resolved is RealPath of the folder when the
  // binding was first written. Equality compares all four.
  std::string Server, MachineID, Folder, Resolved;
  bool operator==(const PurgeBinding&) const = default;
};

// Keys are written in this order; the binding test compares the exact text.
std::string encodeBinding(const PurgeBinding& b) {
  json::Value v;
  v["server"] = b.Server;
  v["machine_id"] = b.MachineID;
  v["folder"] = b.Folder;
  v["resolved"] = b.Resolved;
  return json::Dump(v);
}

// Any parse or field error is returned; every caller treats an error as a binding that does not
// match.
Result<PurgeBinding> decodeBinding(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value v, json::ParseWhole(text));
  PurgeBinding b;
  json::ObjectReader r;
  r.String("server", &b.Server)
      .String("machine_id", &b.MachineID)
      .String("folder", &b.Folder)
      .String("resolved", &b.Resolved);
  RETURN_IF_ERROR(r.Read(v, "purgeBinding"));
  return b;
}

// An order id names the receipt file, so only the server's form of an id
// (32 hexadecimal digits) is taken.
bool validOrderID(std::string_view id) { return id.size() == 32 && HexDecode(id).has_value(); }

// Example: "folder_validation_failed" becomes "folder validation failed".
std::string spaced(std::string text) {
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

// Walks dir (already known to be a real directory) and refuses links and
// special files anywhere below it.
Result<void> plainTree(platform::Env& env, const std::string& dir) {
  // The handle is released before descending, so the walk does not keep one directory open per
  // level.
  ASSIGN_OR_RETURN(auto d, env.OpenDirectory(dir));
  ASSIGN_OR_RETURN(auto entries, d->List());
  d.reset();
  // An error from opening or listing a subdirectory, such as ENOENT for one that vanished, ends
  // the walk; pollPurge then tells a vanished item from a vanished folder.
  for (const auto& e : entries) {
    switch (e.type) {
      case platform::FileType::kSymlink:
        return Error::New("shared folder contains a symbolic link");
      case platform::FileType::kOther:
        return Error::New("shared folder contains a special file");
      case platform::FileType::kDirectory:
        RETURN_IF_ERROR(plainTree(env, platform::PathJoin({dir, e.name})));
        break;
      case platform::FileType::kRegular:
        break;
    }
  }
  return {};
}

}  // namespace

// With no computer ID there is nothing to bind. The first call writes the binding with mode 0600;
// later calls must find exactly the same four values, and a corrupt file counts as different. A
// read error other than "not found" is returned as is.
Result<void> Engine::bindPurgeFolder() {
  if (machineID.empty()) return {};
  // Fails when the folder does not exist, so a binding is only written for a real folder.
  ASSIGN_OR_RETURN(std::string resolved, env->RealPath(folder));
  const PurgeBinding want{server, machineID, folder, resolved};
  auto text = env->ReadFile(bindingPath());
  if (!text) {
    if (!Is(text.error(), platform::ErrNotExist)) return text.error();
    return writeAtomic(*env, bindingPath(), encodeBinding(want), 0600);
  }
  auto have = decodeBinding(*text);
  if (!have || !(*have == want)) {
    return Error::New("folder binding differs from the approved computer");
  }
  return {};
}

Result<void> Engine::safePurgeFolder(std::string_view machine_id) {
  // An empty ID is refused even when this engine's own ID is empty too.
  if (machine_id.empty() || machine_id != machineID) return Error::New("computer ID mismatch");
  auto text = env->ReadFile(bindingPath());
  if (!text) return Error::New("approved folder binding is unavailable");
  auto binding = decodeBinding(*text);
  // Resolved is not compared here; it is checked below against a fresh RealPath.
  if (!binding || binding->Server != server || binding->MachineID != machine_id ||
      binding->Folder != folder) {
    return Error::New("approved folder binding does not match");
  }
  // PathDir(folder) == folder catches the file system root. Removing the folder must not take the
  // state with it, and the state must not contain the folder.
  if (platform::PathDir(folder) == folder || folder == state || withinDir(folder, state) ||
      withinDir(state, folder)) {
    return Error::New("unsafe folder or state location");
  }
  // When the home folder cannot be found, this test is skipped.
  if (auto home = env->UserHomeDir(); home) {
    // The home folder as written and with its links resolved: either form
    // may be how the shared folder was configured.
    std::vector<std::string> homes;
    if (auto h = platform::PathAbs(*home)) homes.push_back(*h);
    if (auto h = env->RealPath(*home)) homes.push_back(*h);
    for (const auto& h : homes) {
      // Example: with home /r/users/me, both /r/users/me and /r/users are refused.
      if (folder == h || folder == platform::PathDir(h)) {
        return Error::New("home folder is not a shared folder");
      }
    }
  }
  // The resolved path must equal both the recorded one and the folder as configured. This refuses
  // a folder reached through a link (/r/via/share resolving to /r/real/share) and one whose
  // location changed since binding.
  ASSIGN_OR_RETURN(std::string resolved, env->RealPath(folder));
  if (resolved != binding->Resolved || resolved != folder) {
    return Error::New("folder path changed or contains a symbolic link");
  }
  return plainTree(*env, folder);
}

Result<http::ClientResponse> Engine::purgeRequest(const Context& ctx, std::string_view method,
                                                  std::string_view suffix,
                                                  std::optional<std::string> body) {
  const std::string url = endpoint("/api/v1/purge" + std::string(suffix));
  // A body makes a JSON POST; the method is then overwritten, and the URL is set for the bodiless
  // case.
  http::ClientRequest req = body ? jsonPost(url, std::move(*body)) : http::ClientRequest{};
  req.method = std::string(method);
  req.url = url;
  return doRequest(ctx, std::move(req));
}

// Runs while access is stopped. Every return leaves exactly one status. The folder is touched only
// when no receipt for the order exists and the server accepted the start with 204.
void Engine::pollPurge(const Context& ctx) {
  auto debug = [this](std::string_view what, const Error& err) {
    if (!cfg.Debug) return;
    const std::string line = fmt::format("debug purge {}: {}", what, err.message());
    if (debugLine) return debugLine(line);
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  auto fetched = purgeRequest(ctx, "GET", "", std::nullopt);
  std::optional<std::string> body;
  // Only a 200 answer has its body read.
  if (fetched && fetched->Status() == 200) {
    // A body cut off by the network is a failed check like any other
    // transport error, not an order that fails to decode.
    auto text = readAtMost(*fetched, kOrderLimit);
    if (!text) {
      fetched = text.error();
    } else {
      body = std::move(*text);
    }
  }
  // A transport failure, including a body cut short, leaves the computer revoked with the error
  // text.
  if (!fetched) {
    return setStatus(
        kStateRevoked,
        "Access stopped. Could not check for a local cleanup order: " + fetched.error().message(),
        "");
  }
  // 204 means the server has no cleanup order for this computer.
  if (fetched->Status() == 204) {
    return setStatus(kStateRevoked, "Access stopped. Contact the administrator.", "");
  }
  if (fetched->Status() != 200) {
    return setStatus(
        kStateRevoked,
        fmt::format("Access stopped. Cleanup check returned HTTP {}.", fetched->Status()), "");
  }
  protocol::PurgeCommand order;
  // A malformed id is refused before it can name a receipt file, as is an order for another
  // computer.
  if (!protocol::DecodeJSON(*body, &order) || !validOrderID(order.ID) ||
      order.MachineID != machineID) {
    return setStatus(kStatePurgeFailed, "Cleanup order did not match this computer.", "");
  }
  // Terminal states come from the server's record. The reason of a failed order is shown raw, not
  // spaced.
  if (order.Status == kStatusDone) return setStatus(kStatePurged, kMsgRemoved, "");
  if (order.Status == kStatusFailed) {
    return setStatus(kStatePurgeFailed, kMsgFailed + order.Reason, "");
  }
  if (order.Status == kStatusMissing) return setStatus(kStatePurged, kMsgAbsent, "");
  if (order.Status != "pending" && order.Status != "running") {
    return setStatus(kStatePurgeFailed, "Unknown cleanup order state.", "");
  }

  const std::string receipt_path =
      platform::PathJoin({state, std::string(kReceiptPrefix) + order.ID + ".json"});
  protocol::PurgeResult receipt;
  // An existing receipt means the folder step already ran. When no receipt can be read, the order
  // is carried out.
  if (auto saved = env->ReadRegularFile(receipt_path, kSavedFileLimit)) {
    // The folder was dealt with in an earlier pass; only the report is left.
    if (!protocol::DecodeJSON(*saved, &receipt)) {
      return setStatus(kStatePurgeFailed, "Saved cleanup receipt is invalid.", "");
    }
  } else {
    setStatus(kStatePurging, "Checking and removing the local Kelbrin folder...", "");
    // A transport failure keeps the state "purging" so the next pass tries again; any answer other
    // than 204 is a refusal.
    auto started = purgeRequest(ctx, "POST", "/" + order.ID + "/start", std::nullopt);
    if (!started) {
      return setStatus(kStatePurging, "Waiting to confirm cleanup start with server...", "");
    }
    if (started->Status() != 204) {
      return setStatus(kStatePurgeFailed, "Server rejected cleanup start.", "");
    }
    receipt.Status = kStatusDone;
    if (auto safe = safePurgeFolder(order.MachineID); !safe) {
      // Only the folder itself being gone is "missing": an item that
      // vanished during the walk leaves a folder that was not removed.
      auto there = env->Lstat(folder);
      // "missing" needs both a not-found check error and the folder itself absent when looked at
      // again.
      if (Is(safe.error(), platform::ErrNotExist) && !there &&
          Is(there.error(), platform::ErrNotExist)) {
        receipt.Status = kStatusMissing;
      } else {
        receipt = {kStatusFailed, kReasonValidation};
        debug("validation", safe.error());
      }
    } else if (auto removed = env->RemoveAll(folder); !removed) {
      receipt = {kStatusFailed, kReasonRemoval};
      debug("removal", removed.error());
    }
    // The receipt is stored before the server is told, so a network lost after removal only
    // resends it later and never repeats the removal.
    auto saved_now = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(std::string bytes, protocol::EncodeJSON(receipt));
      return writeAtomic(*env, receipt_path, bytes, 0600);
    }();
    if (!saved_now) {
      return setStatus(kStatePurgeFailed,
                       "Could not save cleanup receipt: " + saved_now.error().message(), "");
    }
  }

  auto bytes = protocol::EncodeJSON(receipt);
  if (!bytes) return setStatus(kStatePurgeFailed, "Saved cleanup receipt is invalid.", "");
  auto completed = purgeRequest(ctx, "POST", "/" + order.ID + "/complete", std::move(*bytes));
  // The order stays running on the server, so the next pass finds the saved receipt and sends it
  // again.
  if (!completed) {
    return setStatus(kStatePurging, "Local cleanup finished. Waiting to send receipt to server...",
                     "");
  }
  if (completed->Status() != 204) {
    return setStatus(kStatePurgeFailed, "Server rejected cleanup receipt.", "");
  }
  // After the receipt is accepted, the reason is shown spaced; later passes take the server's raw
  // text from the branch above.
  if (receipt.Status == kStatusFailed) {
    return setStatus(kStatePurgeFailed, kMsgFailed + spaced(receipt.Reason), "");
  }
  if (receipt.Status == kStatusMissing) return setStatus(kStatePurged, kMsgAbsent, "");
  setStatus(kStatePurged, kMsgRemoved, "");
}

}  // namespace kelbrin::client
