// kelbrin-website-editor: the website editor service that runs beside the
// room server on the same machine and is reached only through the room's
// website gateway.
//
//   kelbrin-website-editor -listen 127.0.0.1:PORT -server http://127.0.0.1:PORT
//                          -token-file FILE -state DIR
//
// -listen: where it listens (127.0.0.1 only); -server: the room server's
// origin, for the internal calls; -token-file: the editor token shared with
// the server (white space around it is dropped); -state: the folder of its
// own storage. Runs until interrupted or terminated.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "http/server.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "website-editor/editor.h"

namespace kelbrin::editor {
namespace {

constexpr char kUsage[] =
    "usage: kelbrin-website-editor -listen 127.0.0.1:PORT -server http://127.0.0.1:PORT "
    "-token-file FILE -state DIR\n";

// "-name value", "-name=value" (or with "--"), each of the four once.
Result<std::map<std::string, std::string>> parseFlags(const std::vector<std::string>& args) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    if (!a.starts_with("-")) return Errorf("unexpected argument {}", args[i]);
    a.remove_prefix(1);
    std::string name(a.substr(0, a.find('=')));
    std::string value;
    if (a.find('=') != std::string_view::npos) {
      value = a.substr(a.find('=') + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Errorf("flag needs an argument: -{}", name);
    }
    if (name != "listen" && name != "server" && name != "token-file" && name != "state") {
      return Errorf("flag provided but not defined: -{}", name);
    }
    out[name] = value;
  }
  for (const char* name : {"listen", "server", "token-file", "state"}) {
    if (out[name].empty()) return Errorf("missing -{}", name);
  }
  if (!out["listen"].starts_with("127.0.0.1:")) return Error::New("-listen must be 127.0.0.1:PORT");
  return out;
}

Result<void> run(const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(auto flags, parseFlags(args));
  platform::Env& env = *platform::Env::Default();
  ASSIGN_OR_RETURN(std::string text, env.ReadFile(flags["token-file"]));
  const std::string token(TrimSpace(text));
  if (token.size() < 32) return Error::New("the editor token needs at least 32 characters");
  SiteStore store(env, flags["state"] + "/sites");
  RETURN_IF_ERROR(store.Open());
  ASSIGN_OR_RETURN(auto client, http::Client::New());
  Editor editor(store, Room(std::move(client), flags["server"], token), token);
  http::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(120);
  options.stall_timeout = std::chrono::seconds(60);
  options.max_body_bytes = kMaxBody;
  ASSIGN_OR_RETURN(auto server, http::Server::Listen(flags["listen"], editor.AsHandler(), options));
  std::cout << "kelbrin-website-editor: http://" << server->Address() << "/" << std::endl;
  platform::SignalContext signals(Context::Background());
  return http::ServeUntilDone(signals.context(), *server, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kelbrin::editor

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto done = kelbrin::editor::run(args);
  if (done) return 0;
  std::cerr << "kelbrin-website-editor: " << done.error().message() << "\n"
            << kelbrin::editor::kUsage;
  return 1;
}
