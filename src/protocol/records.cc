/*
 * Converts the protocol records to and from JSON. Encoders build a json::Value per record, leave
 * out optional strings, times and counts when they are empty or zero, and dump the value; the
 * change feed is instead written as text, entry by entry. Decoders bind each JSON key to a field
 * through an ObjectReader, parse the text, and let the reader fill the record in place. List
 * fields go through listOf, which decodes each element into a fresh record with the same per-type
 * reader.
 */
#include "protocol/records.h"

#include "base/json.h"

namespace kelbrin::protocol {

using json::ObjectReader;
using json::Value;

namespace {

// ---- encoding -------------------------------------------------------------

Value toValue(const FileEntry& v) {
  // Every field is written, even when empty or false. The keys match those that fileEntryReader
  // reads.
  Value j;
  j["path"] = v.Path;
  j["size"] = v.Size;
  j["sha256"] = v.SHA256;
  j["generation"] = v.Generation;
  j["deleted"] = v.Deleted;
  j["bundle"] = v.Bundle;
  j["by"] = v.By;
  return j;
}

Value toValue(const ServiceLink& v) {
  Value j;
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["url"] = v.URL;
  j["audience"] = v.Audience;
  return j;
}

Value toValue(const ReviewSummary& v) {
  Value j;
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["path"] = v.Path;
  j["status"] = v.Status;
  return j;
}

// An empty string leaves the key out entirely rather than writing "".
void putIfNotEmpty(Value& j, const char* key, const std::string& s) {
  if (!s.empty()) j[key] = s;
}

template <typename T>
Value arrayOf(const std::vector<T>& items) {
  Value a = Value::array();
  // Each item goes through the toValue overload for its type, in list order.
  for (const auto& item : items) a.push_back(toValue(item));
  return a;
}

// ---- decoding -------------------------------------------------------------

ObjectReader fileEntryReader(FileEntry* v) {
  // The reader holds pointers into *v. So v must outlive it, and its Read writes straight into the
  // record.
  ObjectReader r;
  r.String("path", &v->Path)
      .Int64("size", &v->Size)
      .String("sha256", &v->SHA256)
      .Int64("generation", &v->Generation)
      .Bool("deleted", &v->Deleted)
      .Bool("bundle", &v->Bundle)
      .String("by", &v->By);
  return r;
}

ObjectReader serviceLinkReader(ServiceLink* v) {
  ObjectReader r;
  r.String("id", &v->ID)
      .String("name", &v->Name)
      .String("url", &v->URL)
      .String("audience", &v->Audience);
  return r;
}

ObjectReader reviewSummaryReader(ReviewSummary* v) {
  ObjectReader r;
  r.String("id", &v->ID)
      .String("title", &v->Title)
      .String("path", &v->Path)
      .String("status", &v->Status);
  return r;
}

// A list field: null clears it, an array replaces it element by element.
template <typename T>
json::ObjectReader::FieldDecoder listOf(std::vector<T>* out, ObjectReader (*reader)(T*),
                                        const char* record) {
  // The decoder keeps out as a raw pointer, so the list must stay alive until the decoder runs.
  return [out, reader, record](const Value& v) -> Result<void> {
    if (v.is_null()) {
      out->clear();
      return Ok();
    }
    // Elements are collected in a local list and moved into *out only when all of them succeed. A
    // failing element therefore leaves the old list untouched.
    std::vector<T> items;
    RETURN_IF_ERROR(json::ReadArrayElements(v, [&](const Value& element) -> Result<void> {
      // A fresh default record for each element keeps fields of one element from carrying over
      // into the next.
      T item{};
      RETURN_IF_ERROR(reader(&item).Read(element, record));
      items.push_back(std::move(item));
      return Ok();
    }));
    *out = std::move(items);
    return Ok();
  };
}

Result<void> decode(std::string_view text, const ObjectReader& reader, std::string_view record) {
  // Parsing happens before any field is written, so text that fails to parse leaves the record
  // unchanged.
  ASSIGN_OR_RETURN(Value v, json::ParseFirst(text));
  return reader.Read(v, record);
}

}  // namespace

Result<std::string> EncodeJSON(const FileEntry& v) { return json::Dump(toValue(v)); }

// Writes generation, files and website_access, then epoch when it is set. Two entries give
// {"generation":7,"files":[{...},{...}],"website_access":false}.
Result<std::string> EncodeJSON(const Changes& v) {
  // Entry by entry: a whole-feed document would cost many times the text.
  std::string out = "{\"generation\":" + std::to_string(v.Generation) + ",\"files\":[";
  // About 160 bytes are reserved per entry to limit regrowth. The figure only sizes the buffer and
  // does not limit the output.
  out.reserve(out.size() + v.Files.size() * 160);
  for (size_t i = 0; i < v.Files.size(); ++i) {
    if (i > 0) out += ',';
    out += json::Dump(toValue(v.Files[i]));
  }
  out += "],\"website_access\":";
  out += v.WebsiteAccess ? "true" : "false";
  // Epoch is dumped as a Value so its text is quoted and escaped. An empty epoch leaves the key
  // out.
  if (!v.Epoch.empty()) out += ",\"epoch\":" + json::Dump(Value(v.Epoch));
  out += '}';
  return out;
}

Result<std::string> EncodeJSON(const UploadStart& v) {
  Value j;
  j["path"] = v.Path;
  j["base_hash"] = v.BaseHash;
  j["size"] = v.Size;
  j["sha256"] = v.SHA256;
  j["bundle"] = v.Bundle;
  return json::Dump(j);
}

Result<std::string> EncodeJSON(const UploadCreated& v) {
  Value j;
  j["id"] = v.ID;
  return json::Dump(j);
}

Result<std::string> EncodeJSON(const JoinRequest& v) {
  Value j;
  j["person"] = v.Person;
  j["computer"] = v.Computer;
  j["token"] = v.Token;
  // Invite and version appear only when set, while person, computer and token are always written.
  putIfNotEmpty(j, "invite", v.Invite);
  putIfNotEmpty(j, "version", v.Version);
  return json::Dump(j);
}

Result<std::string> EncodeJSON(const JoinStatus& v) {
  Value j;
  j["status"] = v.Status;
  putIfNotEmpty(j, "machine_id", v.MachineID);
  putIfNotEmpty(j, "role", v.Role);
  // Only a set AdminUntil is written. A failed time conversion ends the encoding with that error.
  if (v.AdminUntil) {
    ASSIGN_OR_RETURN(j["admin_until"], json::TimeValue(*v.AdminUntil));
  }
  // An empty services list is left out rather than written as an array.
  if (!v.Services.empty()) j["services"] = arrayOf(v.Services);
  return json::Dump(j);
}

Result<std::string> EncodeJSON(const ServiceLink& v) { return json::Dump(toValue(v)); }

Result<std::string> EncodeJSON(const ErrorBody& v) {
  Value j;
  j["error"] = v.Error;
  // A time is never left out as empty, so server_time is always there.
  ASSIGN_OR_RETURN(j["server_time"], json::TimeValue(v.ServerTime));
  putIfNotEmpty(j, "current_hash", v.CurrentHash);
  putIfNotEmpty(j, "current_by", v.CurrentBy);
  putIfNotEmpty(j, "current_path", v.CurrentPath);
  return json::Dump(j);
}

Result<std::string> EncodeJSON(const PurgeCommand& v) {
  Value j;
  j["id"] = v.ID;
  j["machine_id"] = v.MachineID;
  j["status"] = v.Status;
  putIfNotEmpty(j, "reason", v.Reason);
  return json::Dump(j);
}

Result<std::string> EncodeJSON(const PurgeResult& v) {
  Value j;
  j["status"] = v.Status;
  putIfNotEmpty(j, "reason", v.Reason);
  return json::Dump(j);
}

Result<std::string> EncodeJSON(const ReviewSummary& v) { return json::Dump(toValue(v)); }

Result<std::string> EncodeJSON(const std::vector<ReviewSummary>& v) {
  return json::Dump(arrayOf(v));
}

Result<std::string> EncodeJSON(const std::vector<ServiceLink>& v) { return json::Dump(arrayOf(v)); }

Result<std::string> EncodeJSON(const Status& v) {
  Value j;
  j["state"] = v.State;
  putIfNotEmpty(j, "message", v.Message);
  putIfNotEmpty(j, "conflict_path", v.ConflictPath);
  putIfNotEmpty(j, "current_file", v.CurrentFile);
  putIfNotEmpty(j, "last_file", v.LastFile);
  // A zero LastSynced and a zero FilesChanged are left out. updated is written whenever its
  // conversion succeeds.
  if (!v.LastSynced.IsZero()) {
    ASSIGN_OR_RETURN(j["last_synced"], json::TimeValue(v.LastSynced));
  }
  if (v.FilesChanged != 0) j["files_changed"] = v.FilesChanged;
  ASSIGN_OR_RETURN(j["updated"], json::TimeValue(v.Updated));
  return json::Dump(j);
}

Result<void> DecodeJSON(std::string_view text, FileEntry* out) {
  return decode(text, fileEntryReader(out), "FileEntry");
}

Result<void> DecodeJSON(std::string_view text, Changes* out) {
  ObjectReader r;
  // The files field goes through listOf, so a null value clears Files and an array replaces it
  // whole.
  r.Int64("generation", &out->Generation)
      .Field("files", listOf(&out->Files, fileEntryReader, "FileEntry"))
      .Bool("website_access", &out->WebsiteAccess)
      .String("epoch", &out->Epoch);
  return decode(text, r, "Changes");
}

Result<void> DecodeJSON(std::string_view text, UploadStart* out) {
  ObjectReader r;
  r.String("path", &out->Path)
      .String("base_hash", &out->BaseHash)
      .Int64("size", &out->Size)
      .String("sha256", &out->SHA256)
      .Bool("bundle", &out->Bundle);
  return decode(text, r, "UploadStart");
}

Result<void> DecodeJSON(std::string_view text, UploadCreated* out) {
  ObjectReader r;
  r.String("id", &out->ID);
  return decode(text, r, "UploadCreated");
}

Result<void> DecodeJSON(std::string_view text, JoinRequest* out) {
  ObjectReader r;
  r.String("person", &out->Person)
      .String("computer", &out->Computer)
      .String("token", &out->Token)
      .String("invite", &out->Invite)
      .String("version", &out->Version);
  return decode(text, r, "JoinRequest");
}

Result<void> DecodeJSON(std::string_view text, JoinStatus* out) {
  ObjectReader r;
  // admin_until is read as an optional time, matching the encoder, which writes it only when set.
  r.String("status", &out->Status)
      .String("machine_id", &out->MachineID)
      .String("role", &out->Role)
      .OptionalTime("admin_until", &out->AdminUntil)
      .Field("services", listOf(&out->Services, serviceLinkReader, "ServiceLink"));
  return decode(text, r, "JoinStatus");
}

Result<void> DecodeJSON(std::string_view text, ServiceLink* out) {
  return decode(text, serviceLinkReader(out), "ServiceLink");
}

Result<void> DecodeJSON(std::string_view text, ErrorBody* out) {
  ObjectReader r;
  r.String("error", &out->Error)
      .Time("server_time", &out->ServerTime)
      .String("current_hash", &out->CurrentHash)
      .String("current_by", &out->CurrentBy)
      .String("current_path", &out->CurrentPath);
  return decode(text, r, "ErrorBody");
}

Result<void> DecodeJSON(std::string_view text, PurgeCommand* out) {
  ObjectReader r;
  r.String("id", &out->ID)
      .String("machine_id", &out->MachineID)
      .String("status", &out->Status)
      .String("reason", &out->Reason);
  return decode(text, r, "PurgeCommand");
}

Result<void> DecodeJSON(std::string_view text, PurgeResult* out) {
  ObjectReader r;
  r.String("status", &out->Status).String("reason", &out->Reason);
  return decode(text, r, "PurgeResult");
}

Result<void> DecodeJSON(std::string_view text, ReviewSummary* out) {
  return decode(text, reviewSummaryReader(out), "ReviewSummary");
}

Result<void> DecodeJSON(std::string_view text, std::vector<ReviewSummary>* out) {
  ASSIGN_OR_RETURN(Value v, json::ParseFirst(text));
  // A top-level null or array is accepted. Any other JSON type is refused with its type name
  // before listOf runs.
  if (!v.is_array() && !v.is_null()) {
    return Errorf("json: cannot unmarshal {} into a review list", v.type_name());
  }
  return listOf(out, reviewSummaryReader, "ReviewSummary")(v);
}

Result<void> DecodeJSONDocument(std::string_view text, std::vector<ServiceLink>* out) {
  // Unlike the other decoders, this one parses with ParseWhole instead of ParseFirst.
  ASSIGN_OR_RETURN(Value v, json::ParseWhole(text));
  if (!v.is_array() && !v.is_null()) {
    return Errorf("json: cannot unmarshal {} into a service list", v.type_name());
  }
  return listOf(out, serviceLinkReader, "ServiceLink")(v);
}

Result<void> DecodeJSON(std::string_view text, Status* out) {
  ObjectReader r;
  // The keys match those that EncodeJSON(Status) writes, including the ones it leaves out when
  // empty or zero.
  r.String("state", &out->State)
      .String("message", &out->Message)
      .String("conflict_path", &out->ConflictPath)
      .String("current_file", &out->CurrentFile)
      .String("last_file", &out->LastFile)
      .Time("last_synced", &out->LastSynced)
      .Int64("files_changed", &out->FilesChanged)
      .Time("updated", &out->Updated);
  return decode(text, r, "Status");
}

}  // namespace kelbrin::protocol
