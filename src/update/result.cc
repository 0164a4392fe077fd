/*
 * Builds the dashboard's JSON from a Result; the text helper skips empty strings.
 */
#include "update/result.h"

#include "base/json.h"

namespace kelbrin::update {

kelbrin::Result<std::string> EncodeJSON(const Result& r) {
  json::Value j;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["current"] = r.Current;
  text("latest", r.Latest);
  j["available"] = r.Available;
  text("source", r.Source);
  text("download", r.Download);
  text("filename", r.Filename);
  if (r.Bytes != 0) j["bytes"] = r.Bytes;
  text("sha256", r.SHA256);
  j["page"] = r.Page;
  // If Checked cannot become a JSON time, the whole encoding fails.
  ASSIGN_OR_RETURN(j["checked"], json::TimeValue(r.Checked.UTC()));
  text("error", r.Error);
  return json::Dump(j);
}

}  // namespace kelbrin::update
