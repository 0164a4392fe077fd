// Loads, validates and writes the server and client configuration records. Loading reads the file
// through Env, parses it with toml++ and maps each top-level key onto a record field through a
// table of Key entries, rejecting unknown keys and wrong types before running the record's
// Validate. Saving works in the other direction: it validates a scrubbed copy, renders every
// client key as a quoted TOML string in table order and replaces the file through the platform
// helper. The macros above the includes make toml++ report parse errors as values instead of
// throwing.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include "config/config.h"

#include <fmt/core.h>
#include <toml++/toml.h>

#include <functional>
#include <vector>

#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/path.h"

namespace kelbrin::config {
namespace {

// One key of a record: its TOML name and how to store a value into it.
struct Key {
  // Exactly one of text and integer is set; decodeStrict treats any key whose text is null as an
  // integer key.
  const char* name;
  std::string* text = nullptr;
  int64_t* integer = nullptr;
};

std::string where(const toml::source_region& src) {
  return fmt::format("line {}, column {}", src.begin.line, src.begin.column);
}

// Names the TOML type found, for the wrong-type messages; any other node kind is reported as
// "value".
const char* typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "value";
  }
}

// Decodes text strictly into the keys: every key of the document must be
// one of them, with the matching type.
Result<void> decodeStrict(std::string_view text, const std::string& path,
                          const std::vector<Key>& keys) {
  toml::parse_result parsed = toml::parse(text, path);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    return Errorf("toml: {}: {}", where(err.source()), err.description());
  }
  // Only the top-level table is walked, so "[listen]" shows up as a table node for the key listen
  // and fails the string check.
  for (auto&& [name, node] : parsed.table()) {
    const Key* key = nullptr;
    for (const auto& k : keys) {
      // A linear search over the few keys; the names in each table are distinct, so at most one
      // matches.
      if (name.str() == k.name) key = &k;
    }
    if (key == nullptr) {
      return Errorf("toml: {}: unknown key \"{}\"", where(name.source()), name.str());
    }
    if (key->text != nullptr) {
      if (!node.is_string()) {
        return Errorf("toml: {}: key \"{}\" must be a string, not {}", where(node.source()),
                      key->name, typeName(node));
      }
      *key->text = *node.value<std::string>();
    } else {
      if (!node.is_integer()) {
        return Errorf("toml: {}: key \"{}\" must be an integer, not {}", where(node.source()),
                      key->name, typeName(node));
      }
      *key->integer = *node.value<int64_t>();
    }
  }
  return Ok();
}

// The server table is used only for loading; its order has no effect.
std::vector<Key> serverKeys(Server* s) {
  return {{"listen", &s->Listen},
          {"data", &s->Data},
          {"admin_password_file", &s->AdminPasswordFile},
          {"disk_ceiling_bytes", nullptr, &s->DiskCeilingBytes},
          {"room_upstream", &s->RoomUpstream},
          {"website_upstream", &s->WebsiteUpstream},
          {"website_token_file", &s->WebsiteTokenFile}};
}

// This order is the order SaveClient writes lines; every entry here is text, which SaveClient
// relies on.
std::vector<Key> clientKeys(Client* c) {
  return {{"server", &c->Server},     {"folder", &c->Folder}, {"person", &c->Person},
          {"computer", &c->Computer}, {"state", &c->State},   {"ca_file", &c->CAFile},
          {"invite", &c->Invite}};
}

template <typename Record>
Result<void> load(platform::Env& env, const std::string& path, Record* out,
                  std::vector<Key> (*keys)(Record*)) {
  *out = Record{};
  ASSIGN_OR_RETURN(std::string text, env.ReadFile(path));
  Record decoded;
  RETURN_IF_ERROR(decodeStrict(text, path, keys(&decoded)));
  *out = decoded;
  return out->Validate();
}

// A TOML basic string holding s.
std::string tomlQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // The unsigned copy keeps bytes from 0x80 up out of the control check; as plain char they
    // could compare below 0x20.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Rules run in a fixed order and the first failure wins.
Result<void> Server::Validate() const {
  if (Listen.empty() || Data.empty() || AdminPasswordFile.empty()) {
    return Error::New("server config needs listen, data, and admin_password_file");
  }
  // Checked after the three text fields, so a record missing both data and the ceiling gets the
  // first message.
  if (DiskCeilingBytes <= 0) return Error::New("server config needs disk_ceiling_bytes");
  auto hostport = SplitHostPort(Listen);
  if (!hostport) return Error::New("server listen must be a loopback IP and port");
  auto ip = ParseIP(hostport->first);
  if (!ip || !ip->IsLoopback()) return Error::New("server listen must use 127.0.0.1 or [::1]");
  // The port must be numeric and within 1 to 65535, so "0", "70000", an empty port and "http" are
  // all rejected.
  if (!ParsePort(hostport->second, 1, 65535)) {
    return Error::New("server listen needs a valid TCP port");
  }
  // Either both website settings are set or neither is.
  if (WebsiteUpstream.empty() != WebsiteTokenFile.empty()) {
    return Error::New("website_upstream and website_token_file must be configured together");
  }
  // With no website upstream the checks end here; RoomUpstream is never checked.
  if (WebsiteUpstream.empty()) return Ok();
  auto u = ParseURL(WebsiteUpstream);
  // Only a bare http origin passes: no user, no path (not even "/"), no query, no lone "?" and no
  // fragment.
  if (!u || u->Scheme != "http" || u->User || !u->Path.empty() || !u->RawQuery.empty() ||
      u->ForceQuery || u->HasFragment) {
    return Error::New("website_upstream must be a loopback HTTP origin");
  }
  auto upstream = SplitHostPort(u->Host);
  if (!upstream || upstream->first != "127.0.0.1" || upstream->second.empty()) {
    return Error::New("website_upstream must use 127.0.0.1 and a port");
  }
  // Unlike listen, the lowest allowed port here is 1024; 80 fails and 1024 passes.
  if (!ParsePort(upstream->second, 1024, 65535)) {
    return Error::New("website_upstream needs an unprivileged port");
  }
  return Ok();
}

// All five required fields are checked before the URL is even parsed.
Result<void> Client::Validate() const {
  if (Server.empty() || Folder.empty() || Person.empty() || Computer.empty() || State.empty()) {
    return Error::New("client config needs server, folder, person, computer, and state");
  }
  auto u = ParseURL(Server);
  // A path of "/" is tolerated; an input without a scheme, such as a bare host name, has no host
  // and fails here.
  if (!u || u->Host.empty() || u->User || (!u->Path.empty() && u->Path != "/") ||
      !u->RawQuery.empty() || u->ForceQuery || u->HasFragment) {
    return Error::New("client server must be an HTTPS origin URL");
  }
  if (u->Scheme == "http") {
    auto ip = ParseIP(u->Hostname());
    if (ip && ip->IsLoopback()) return Ok();
    return Error::New("client server must use HTTPS outside loopback");
  }
  // The scheme comparison ignores ASCII case.
  if (!EqualFoldASCII(u->Scheme, "https")) return Error::New("client server must use HTTPS");
  return Ok();
}

Result<void> LoadServer(platform::Env& env, const std::string& path, Server* out) {
  return load(env, path, out, serverKeys);
}

Result<void> LoadClient(platform::Env& env, const std::string& path, Client* out) {
  return load(env, path, out, clientKeys);
}

// Both directory lookups must succeed; the first error is returned unchanged.
Result<DesktopDefaults> DesktopPaths(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string config_dir, env.UserConfigDir());
  ASSIGN_OR_RETURN(std::string home, env.UserHomeDir());
  return DesktopDefaults{platform::PathJoin({config_dir, "kelbrin", "client.toml"}),
                         platform::PathJoin({config_dir, "kelbrin", "state"}),
                         platform::PathJoin({home, "Kelbrin"})};
}

Result<void> SaveClient(platform::Env& env, const std::string& path, const Client& c) {
  // Works on a copy so the caller's Invite and Debug are untouched.
  Client copy = c;
  copy.Invite.clear();
  copy.Debug = false;
  // Validation comes before the path check, so an invalid record is reported even when the path is
  // also blank.
  RETURN_IF_ERROR(copy.Validate());
  if (TrimSpace(path).empty()) return Error::New("client config path is empty");

  std::string text;
  std::vector<Key> keys = clientKeys(&copy);
  for (const Key& k : keys) {
    // TOML holds only UTF-8; refuse what could not be read back unchanged.
    if (!ValidUTF8(*k.text)) return Errorf("client config {} is not valid UTF-8", k.name);
    // One line per key in table order; empty optional keys are still written, for example invite =
    // "".
    text += fmt::format("{} = {}\n", k.name, tomlQuote(*k.text));
  }
  // Missing parent directories are created 0700 before the file is replaced.
  RETURN_IF_ERROR(env.MkdirAll(platform::PathDir(path), 0700));
  return platform::ReplaceFile(env, path, text, 0600, ".client-", ".toml");
}

}  // namespace kelbrin::config
