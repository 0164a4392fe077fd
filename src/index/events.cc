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
  ASSIGN_OR_RETURN(auto file, env_->OpenAppend(data_dir_ + "/" + kEventLog, 0644));
  RETURN_IF_ERROR(file->Append(line));
  return file->Close();
}

Result<std::vector<Event>> SqliteStore::RecentEvents(const Context& ctx, int n) {
  if (auto err = ctx.Err()) return *err;
  std::vector<Event> out;
  if (n <= 0) return out;
  // Lines are appended whole under the event mutex, so the size seen under
  // it ends on a line boundary, and the bytes before it never change: they
  // are read and decoded without holding up the appends.
  std::unique_ptr<platform::ReadableFile> file;
  int64_t size = 0;
  {
    std::scoped_lock lock(event_mu_);
    auto opened = env_->OpenRead(data_dir_ + "/" + kEventLog);
    if (!opened) {
      if (Is(opened.error(), platform::ErrNotExist)) return out;
      return opened.error();
    }
    file = std::move(*opened);
    ASSIGN_OR_RETURN(auto info, file->Stat());
    size = info.size;
  }
  // Reads blocks backwards from the end until the tail holds n whole lines
  // that are not blank (or the whole file).
  constexpr int64_t kBlock = 64 << 10;
  std::string tail;
  int64_t pos = size;
  std::vector<std::string_view> lines;
  for (;;) {
    lines.clear();
    std::string_view rest = tail;
    if (pos > 0) {
      // The text before the first line feed may be the end of a longer line.
      size_t nl = rest.find('\n');
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = trim(rest.substr(0, nl));
      if (!line.empty()) lines.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (pos == 0 || lines.size() >= static_cast<size_t>(n)) break;
    if (auto err = ctx.Err()) return *err;
    const int64_t take = std::min(kBlock, pos);
    pos -= take;
    std::string block(static_cast<size_t>(take), '\0');
    RETURN_IF_ERROR(file->Seek(pos, platform::Whence::kStart));
    for (size_t got = 0; got < block.size();) {
      ASSIGN_OR_RETURN(size_t r, file->Read(std::span<char>(block).subspan(got)));
      if (r == 0) return Error::New("read events.log: file shrank");
      got += r;
    }
    tail.insert(0, block);
  }
  size_t keep = std::min(lines.size(), static_cast<size_t>(n));
  out.reserve(keep);
  for (size_t i = lines.size() - keep; i < lines.size(); ++i) {
    ASSIGN_OR_RETURN(Event e, decodeEvent(lines[i]));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kelbrin::index
