// The event log: events.log in the data directory, one JSON object per line.
#include <nlohmann/json.hpp>

#include <cctype>

#include "index/sqlite_store.h"
#include "platform/errors.h"

namespace kelbrin::index {
namespace {

// Ordered, so that keys are written in the record's order.
using json = nlohmann::ordered_json;

Result<std::string> encodeEvent(const Event& e) {
  ASSIGN_OR_RETURN(std::string time, FormatRFC3339Nano(e.Time));
  // Empty texts are left out; the time never is.
  json out = json::object();
  out["time"] = time;
  out["kind"] = e.Kind;
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  optional("path", e.Path);
  optional("person", e.Person);
  optional("computer", e.Computer);
  optional("message", e.Message);
  // Invalid UTF-8 in a text is written as U+FFFD rather than failing.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Decodes one line. Keys match without regard to case, unknown keys are
// ignored, null leaves a field empty; a wrong type fails.
Result<Event> decodeEvent(std::string_view line) {
  json v = json::parse(line.begin(), line.end(), nullptr, false);
  if (v.is_discarded()) return Errorf("decode event: invalid JSON: {}", line);
  if (!v.is_object()) return Errorf("decode event: not an object: {}", line);
  Event e;
  struct Field {
    const char* key;
    std::string* text;
  };
  const Field fields[] = {{"kind", &e.Kind},         {"path", &e.Path},
                          {"person", &e.Person},     {"computer", &e.Computer},
                          {"message", &e.Message}};
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    if (equalFold(key, "time")) {
      if (!value.is_string()) return Errorf("decode event: time is not a text: {}", line);
      ASSIGN_OR_RETURN(e.Time, ParseRFC3339(value.get_ref<const std::string&>()));
      continue;
    }
    for (const Field& f : fields) {
      if (!equalFold(key, f.key)) continue;
      if (!value.is_string()) return Errorf("decode event: {} is not a text: {}", f.key, line);
      *f.text = value.get<std::string>();
    }
  }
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
