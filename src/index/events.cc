// The event log: events.log in the data directory, one JSON object per line.
#include "base/json.h"
#include "index/sqlite_store.h"
#include "platform/errors.h"

namespace kelbrin::index {
namespace {

Result<std::string> encodeEvent(const Event& e) {
  json::Value out;
  ASSIGN_OR_RETURN(out["time"], json::TimeValue(e.Time));
  out["kind"] = e.Kind;
  // Empty texts are left out; the time never is.
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  optional("path", e.Path);
  optional("person", e.Person);
  optional("computer", e.Computer);
  optional("message", e.Message);
  return json::Dump(out);
}

// One line of the log as an event: keys match without regard to case,
// unknown keys are ignored, null leaves a field empty, a wrong type fails.
Result<Event> decodeEvent(std::string_view line) {
  ASSIGN_OR_RETURN(json::Value v, json::ParseWhole(line));
  if (!v.is_object()) return Errorf("json: cannot unmarshal {} into Event", v.type_name());
  Event e;
  json::ObjectReader reader;
  reader.Time("time", &e.Time)
      .String("kind", &e.Kind)
      .String("path", &e.Path)
      .String("person", &e.Person)
      .String("computer", &e.Computer)
      .String("message", &e.Message);
  RETURN_IF_ERROR(reader.Read(v, "Event"));
  return e;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Result<void> SqliteStore::AppendEvent(const Context& ctx, const Event& event) {
  if (auto err = ctx.Err()) return *err;
  ASSIGN_OR_RETURN(std::string line, encodeEvent(event));
  line.push_back('\n');
  std::scoped_lock lock(event_mu_);
  ASSIGN_OR_RETURN(auto file, env_->OpenAppend(data_dir_ + "/events.log", 0644));
  RETURN_IF_ERROR(file->Append(line));
  return file->Close();
}

Result<std::vector<Event>> SqliteStore::RecentEvents(const Context& ctx, int n) {
  if (auto err = ctx.Err()) return *err;
  std::vector<Event> out;
  if (n <= 0) return out;
  std::string log;
  {
    std::scoped_lock lock(event_mu_);
    auto read = env_->ReadFile(data_dir_ + "/events.log");
    if (!read) {
      if (Is(read.error(), platform::ErrNotExist)) return out;
      return read.error();
    }
    log = std::move(*read);
  }
  std::vector<std::string_view> lines;
  std::string_view rest = log;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Every line is decoded, so that a malformed one fails the call wherever it is.
  std::vector<Event> all;
  all.reserve(lines.size());
  for (std::string_view line : lines) {
    ASSIGN_OR_RETURN(Event e, decodeEvent(line));
    all.push_back(std::move(e));
  }
  size_t keep = std::min(all.size(), static_cast<size_t>(n));
  out.assign(std::make_move_iterator(all.end() - static_cast<std::ptrdiff_t>(keep)),
             std::make_move_iterator(all.end()));
  return out;
}

}  // namespace kelbrin::index
