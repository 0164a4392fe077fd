// Records of the synchronisation interface and their JSON forms.
//
// Encoding: keys exactly as named; "omitempty" keys are left out when empty,
// zero, false or null (times never), "omitzero" keys when zero (times too);
// times as RFC 3339 with up to nine fractional digits in the value's zone.
// Decoding: keys matched without regard to case, unknown keys ignored, a
// wrong JSON type is an error, null leaves a field as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace kelbrin::protocol {

// One path in the server's file index.
struct FileEntry {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
  int64_t Generation = 0;
  bool Deleted = false;
  bool Bundle = false;
  std::string By;
  bool operator==(const FileEntry&) const = default;
};

// The change feed's answer; Files is always written as an array.
struct Changes {
  int64_t Generation = 0;
  std::vector<FileEntry> Files;
  bool WebsiteAccess = false;
  // The room's epoch (omitempty): changed when the room is put back from a
  // backup. Servers from before epochs send none.
  std::string Epoch;
};

struct UploadStart {
  std::string Path;
  std::string BaseHash;
  int64_t Size = 0;
  std::string SHA256;
  bool Bundle = false;
};

struct UploadCreated {
  std::string ID;
};

struct JoinRequest {
  std::string Person;
  std::string Computer;
  std::string Token;
  std::string Invite;   // omitempty
  std::string Version;  // omitempty
};

struct ServiceLink {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string Audience;
  bool operator==(const ServiceLink&) const = default;
};

struct JoinStatus {
  std::string Status;
  std::string MachineID;              // omitempty
  std::string Role;                   // omitempty
  std::optional<Time> AdminUntil;     // omitempty: left out when null
  std::vector<ServiceLink> Services;  // omitempty
};

// The body of a 409 conflict answer.
struct ErrorBody {
  std::string Error;
  Time ServerTime;          // always written
  std::string CurrentHash;  // omitempty
  std::string CurrentBy;    // omitempty
  // The live path in the way when it is not the path asked about (another
  // spelling of it, a file above it, files below it); omitempty.
  std::string CurrentPath;
};

struct PurgeCommand {
  std::string ID;
  std::string MachineID;
  std::string Status;
  std::string Reason;  // omitempty
};

struct PurgeResult {
  std::string Status;
  std::string Reason;  // omitempty
};

struct ReviewSummary {
  std::string ID;
  std::string Title;
  std::string Path;
  std::string Status;
};

// The client's synchronisation status (status.json).
struct Status {
  std::string State;
  std::string Message;       // omitempty
  std::string ConflictPath;  // omitempty
  std::string CurrentFile;   // omitempty
  std::string LastFile;      // omitempty
  Time LastSynced;           // omitzero
  int64_t FilesChanged = 0;  // omitempty
  Time Updated;
};

// JSON text of a record, without a trailing line feed. Fails only when a
// time cannot be written (a year outside 0..9999).
Result<std::string> EncodeJSON(const FileEntry& v);
Result<std::string> EncodeJSON(const Changes& v);
Result<std::string> EncodeJSON(const UploadStart& v);
Result<std::string> EncodeJSON(const UploadCreated& v);
Result<std::string> EncodeJSON(const JoinRequest& v);
Result<std::string> EncodeJSON(const JoinStatus& v);
Result<std::string> EncodeJSON(const ServiceLink& v);
Result<std::string> EncodeJSON(const ErrorBody& v);
Result<std::string> EncodeJSON(const PurgeCommand& v);
Result<std::string> EncodeJSON(const PurgeResult& v);
Result<std::string> EncodeJSON(const ReviewSummary& v);
Result<std::string> EncodeJSON(const Status& v);
Result<std::string> EncodeJSON(const std::vector<ReviewSummary>& v);
Result<std::string> EncodeJSON(const std::vector<ServiceLink>& v);

// Decodes the first JSON value of text into *out (fields the text does not
// name keep their values); text after that value is ignored. An error for
// text that is not JSON or a value of the wrong shape.
Result<void> DecodeJSON(std::string_view text, FileEntry* out);
Result<void> DecodeJSON(std::string_view text, Changes* out);
Result<void> DecodeJSON(std::string_view text, UploadStart* out);
Result<void> DecodeJSON(std::string_view text, UploadCreated* out);
Result<void> DecodeJSON(std::string_view text, JoinRequest* out);
Result<void> DecodeJSON(std::string_view text, JoinStatus* out);
Result<void> DecodeJSON(std::string_view text, ServiceLink* out);
Result<void> DecodeJSON(std::string_view text, ErrorBody* out);
Result<void> DecodeJSON(std::string_view text, PurgeCommand* out);
Result<void> DecodeJSON(std::string_view text, PurgeResult* out);
Result<void> DecodeJSON(std::string_view text, ReviewSummary* out);
Result<void> DecodeJSON(std::string_view text, Status* out);
Result<void> DecodeJSON(std::string_view text, std::vector<ReviewSummary>* out);

// For files: the whole text must be one JSON value (a list or null).
Result<void> DecodeJSONDocument(std::string_view text, std::vector<ServiceLink>* out);

}  // namespace kelbrin::protocol
