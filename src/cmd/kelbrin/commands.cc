/*
 * Maps kelbrin's first command-line word to a subcommand and turns the result into an exit code.
 * Main calls Run, which picks the handler. Each handler builds a FlagSet for the remaining
 * arguments, parses them through parseFlags so that a help request ends early with success, checks
 * the options it needs, and calls into the desktop, client, server or website code. Handlers that
 * run or change a room build a SignalContext and pass its context on. Messages for users are in
 * Danish, and failures reach err prefixed with the program name.
 */
#include "cmd/kelbrin/commands.h"

#include <fmt/core.h>

#include "base/version.h"
#include "client/engine.h"
#include "cmd/kelbrin/console_invites.h"
#include "cmd/kelbrin/flags.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "http/router.h"
#include "index/store.h"
#include "panel/panel.h"
#include "platform/signals.h"
#include "server/backup.h"
#include "server/server.h"
#include "website/build.h"

namespace kelbrin::cmd {
namespace {

// Parses args with set; ErrHelp (help printed) becomes success with done set.
Result<void> parseFlags(FlagSet& set, const std::vector<std::string>& args, std::ostream& out,
                        bool* done) {
  auto parsed = set.Parse(args, out);
  // Only ErrHelp is swallowed. Any other parse error is returned unchanged, and a successful parse
  // leaves done false.
  if (!parsed && Is(parsed.error(), ErrHelp)) {
    *done = true;
    return Ok();
  }
  return parsed;
}

// "kelbrin" alone (no options) and "kelbrin desktop [options]".
Result<void> desktop(const std::vector<std::string>* options, std::ostream& out) {
  bool no_browser = false;
  // options is null only for a bare kelbrin, so no flags are parsed. kelbrin desktop with no
  // arguments parses an empty list and ends the same way.
  if (options != nullptr) {
    FlagSet set("desktop");
    set.Bool("no-browser", &no_browser, false, "start in the background without opening a window");
    bool done = false;
    RETURN_IF_ERROR(parseFlags(set, *options, out, &done));
    if (done) return Ok();
  }
  platform::SignalContext signals(Context::Background());
  // The flag is inverted here: desktop::Run is told whether to open a browser.
  return desktop::Run(signals.context(), !no_browser, kVersion, out);
}

Result<void> serve(const std::vector<std::string>& args, platform::Env& env, std::ostream& out) {
  FlagSet set("serve");
  std::string config_path;
  set.String("config", &config_path, "", "server TOML file");
  bool done = false;
  RETURN_IF_ERROR(parseFlags(set, args, out, &done));
  if (done) return Ok();
  // Checked after parsing so that -help works without -config.
  if (config_path.empty()) return Error::New("serve needs -config");
  config::Server cfg;
  RETURN_IF_ERROR(config::LoadServer(env, config_path, &cfg));
  ASSIGN_OR_RETURN(auto store, index::Open(cfg.Data, index::OpenOptions{.env = &env}));
  server::Deps deps{.Store = store.get(), .Config = cfg, .Now = nullptr, .Env = &env};
  // Interrupted work is repaired before routes are mounted and before listening starts.
  RETURN_IF_ERROR(server::RepairInterrupted(Context::Background(), deps));
  http::Router router;
  RETURN_IF_ERROR(server::Mount(&router, deps));
  RETURN_IF_ERROR(panel::Mount(&router, deps));
  platform::SignalContext signals(Context::Background());
  auto served = server::ListenAndServe(signals.context(), router.AsHandler(), cfg);
  (void)store->Close();
  return served;
}

// The server configuration named by the -config option of command.
Result<config::Server> serverConfig(platform::Env& env, std::string_view command,
                                    const std::string& path) {
  // Names the command in the error, e.g. "backup needs -config".
  if (path.empty()) return Errorf("{} needs -config", command);
  config::Server cfg;
  RETURN_IF_ERROR(config::LoadServer(env, path, &cfg));
  return cfg;
}

Result<void> backup(const std::vector<std::string>& args, platform::Env& env, std::ostream& out) {
  FlagSet set("backup");
  std::string config_path, target;
  set.String("config", &config_path, "", "server TOML file");
  set.String("out", &target, "", "new folder for the backup, outside the data directory");
  bool done = false;
  RETURN_IF_ERROR(parseFlags(set, args, out, &done));
  if (done) return Ok();
  // The config is checked and loaded before -out, so a missing -config is reported first even when
  // -out is also missing.
  ASSIGN_OR_RETURN(config::Server cfg, serverConfig(env, "backup", config_path));
  if (target.empty()) return Error::New("backup needs -out");
  platform::SignalContext signals(Context::Background());
  ASSIGN_OR_RETURN(auto info, server::BackupRoom(signals.context(), env, cfg, target));
  // Reports the target folder, generation, file and byte counts, and how many milliseconds changes
  // were held during the backup.
  out << fmt::format(
      "Sikkerhedskopi gemt i {}: generation {}, {} filer, {} byte. Ændringer ventede {} ms.\n",
      target, info.Generation, info.Files, info.Bytes, info.HeldMillis);
  return Ok();
}

Result<void> restore(const std::vector<std::string>& args, platform::Env& env, std::ostream& out) {
  FlagSet set("restore");
  std::string config_path, source;
  set.String("config", &config_path, "", "server TOML file");
  set.String("from", &source, "", "backup folder made by kelbrin backup");
  bool done = false;
  RETURN_IF_ERROR(parseFlags(set, args, out, &done));
  if (done) return Ok();
  ASSIGN_OR_RETURN(config::Server cfg, serverConfig(env, "restore", config_path));
  if (source.empty()) return Error::New("restore needs -from");
  platform::SignalContext signals(Context::Background());
  ASSIGN_OR_RETURN(auto info, server::RestoreRoom(signals.context(), env, cfg, source));
  out << fmt::format(
      "Rummet er lagt tilbage fra {} (generation {}, {} filer). Computerne tilbyder det, "
      "de har, igen, når serveren starter.\n",
      source, info.Generation, info.Files);
  return Ok();
}

Result<void> run(const std::vector<std::string>& args, platform::Env& env, std::ostream& out) {
  FlagSet set("run");
  std::string config_path, invite;
  bool debug, no_browser;
  set.String("config", &config_path, "", "client TOML file");
  set.String("invite", &invite, "", "one-time invite code");
  set.Bool("debug", &debug, false, "print HTTP requests and responses without credentials");
  set.Bool("no-browser", &no_browser, false, "run without a local browser window");
  bool done = false;
  RETURN_IF_ERROR(parseFlags(set, args, out, &done));
  if (done) return Ok();
  if (config_path.empty()) return Error::New("run needs -config");
  config::Client cfg;
  RETURN_IF_ERROR(config::LoadClient(env, config_path, &cfg));
  // A non-empty -invite overrides the invite from the config file.
  if (!invite.empty()) cfg.Invite = invite;
  cfg.Debug = debug;
  platform::SignalContext signals(Context::Background());
  // Both client roles take, when no invitation code is at hand and standard
  // input is a console, the console invitation queue.
  std::unique_ptr<ConsoleInvites> console;
  // The console queue exists only when neither the file nor the flag gave an invite.
  if (cfg.Invite.empty() && env.StdinIsTerminal()) {
    console = std::make_unique<ConsoleInvites>(signals.context(), out);
  }
  if (no_browser) {
    // Without a browser the console starts reading at once. With one, it starts only when the
    // desktop code calls ready.
    if (console) console->Start();
    client::RunOptions opts{.env = &env};
    return client::RunWithInvites(signals.context(), console ? &console->Queue() : nullptr, cfg,
                                  opts);
  }
  std::function<void()> ready;
  // ready captures console by reference. console lives until RunConfigured returns.
  if (console) ready = [&console] { console->Start(); };
  return desktop::RunConfigured(signals.context(), config_path,
                                console ? &console->Queue() : nullptr, ready, true, kVersion, cfg,
                                out);
}

Result<void> website(const std::vector<std::string>& args, platform::Env& env, std::ostream& out) {
  // Help is handled before any flag parsing because the first word selects the subcommand.
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    out << "Brug: kelbrin website build -source MAPPE -output MAPPE [-renderer STI]\n";
    return Ok();
  }
  if (args[0] != "build") return Errorf("unknown website command {}", args[0]);
  FlagSet set("website build");
  std::string source, output, renderer;
  set.String("source", &source, "", "folder containing model.site-model");
  set.String("output", &output, "", "directory for generated HTML, outside the source");
  set.String("renderer", &renderer, "quillo", "Quillo renderer executable");
  bool done = false;
  // The word build is dropped before the flags are parsed.
  RETURN_IF_ERROR(parseFlags(set, std::vector(args.begin() + 1, args.end()), out, &done));
  if (done) return Ok();
  // Positional words left over after the flags are rejected.
  if (!set.Args().empty()) return Error::New("website build has unexpected arguments");
  ASSIGN_OR_RETURN(auto built,
                   website::Build(Context::Background(), env, source, output, renderer));
  out << fmt::format("Quillo {}: {} sider og {} filer bygget i {}\n", built.Version, built.Pages,
                     built.Files, built.Output);
  return Ok();
}

}  // namespace

std::string UsageText() {
  static constexpr std::pair<const char*, const char*> kCommands[] = {
      {"kelbrin", "Åbn klienten i browseren"},
      {"kelbrin desktop", "Åbn klienten i browseren"},
      {"kelbrin desktop --no-browser", "Kør klienten i baggrunden"},
      {"kelbrin run -config FIL", "Åbn klienten med denne opsætning"},
      {"kelbrin serve -config FIL", "Kør synkroniseringsserveren"},
      {"kelbrin backup ...", "Tag en sikkerhedskopi af det kørende rum"},
      {"kelbrin restore ...", "Læg en sikkerhedskopi tilbage (serveren stoppet)"},
      {"kelbrin website build ...", "Byg en lokal Quillo-hjemmeside"},
      {"kelbrin version", "Vis version"},
      {"kelbrin help", "Vis denne hjælp"},
  };
  size_t width = 0;
  // width is the longest form, "kelbrin desktop --no-browser" at 28 characters, so every
  // description starts 32 characters after the two-space indent.
  for (const auto& [form, text] : kCommands) width = std::max(width, std::string_view(form).size());
  std::string out = fmt::format("Kelbrin {}\n\nBrug:\n", kVersion);
  for (const auto& [form, text] : kCommands) {
    // {:<{}} left-aligns form in a field whose width is the next argument, width + 4.
    out += fmt::format("  {:<{}}{}\n", form, width + 4, text);
  }
  out += "\nBrug kelbrin KOMMANDO --help for kommandoens valgmuligheder.\n";
  return out;
}

Result<void> Run(const std::vector<std::string>& args, platform::Env& env, std::ostream& out) {
  // No arguments at all open the desktop client without parsing any flags.
  if (args.empty()) return desktop(nullptr, out);
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Version and help words are matched before dispatch, so they take no further arguments.
  if (word == "version" || word == "-version" || word == "--version") {
    out << "Kelbrin " << kVersion << "\n";
    return Ok();
  }
  if (word == "help" || word == "-help" || word == "--help" || word == "-h") {
    out << UsageText();
    return Ok();
  }
  if (word == "desktop") return desktop(&rest, out);
  if (word == "run") return run(rest, env, out);
  if (word == "serve") return serve(rest, env, out);
  if (word == "backup") return backup(rest, env, out);
  if (word == "restore") return restore(rest, env, out);
  if (word == "website") return website(rest, env, out);
  // Any other first word is an error, including options that are not version or help.
  return Errorf("unknown command {}", word);
}

int Main(const std::vector<std::string>& args, platform::Env& env, std::ostream& out,
         std::ostream& err) {
  auto result = Run(args, env, out);
  // out is flushed before err is written, so anything a command printed comes before the error
  // message.
  out.flush();
  if (result) return 0;
  err << "kelbrin: " << result.error().message() << "\n";
  err.flush();
  // Every failure gives exit code 1. Its message has already gone to err.
  return 1;
}

}  // namespace kelbrin::cmd
