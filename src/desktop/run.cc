// The dashboard host's run: address, token file, engine, server, browser.
#include <iostream>
#include <thread>

#include "base/strings.h"
#include "client/engine.h"
#include "desktop/desktop.h"
#include "desktop/guard.h"
#include "desktop/host.h"
#include "desktop/opener.h"
#include "http/server.h"
#include "platform/path.h"

namespace kelbrin::desktop {
namespace {

constexpr auto kSweepEvery = std::chrono::seconds(30);

void printAddress(std::ostream& out, std::string_view address) {
  out << "Kelbrin: http://" << address << "/" << std::endl;
}

// Hands each code typed on the console to the engine running at that
// moment, waiting until its queue takes it. A stopped engine's queue is
// replaced by a new one and never read again: a code that waits for room
// goes to whichever engine runs by then.
void forward(const Context& ctx, Channel<std::string>* console, app& a) {
  while (auto code = console->Take(ctx)) {
    while (!a.invites()->TryPut(*code)) {
      if (!ctx.Sleep(std::chrono::milliseconds(100))) return;
    }
  }
}

// Opens the browser once the own server answers (or after 2 seconds of
// trying).
void openWhenServing(const Context& ctx, platform::Env& env, const std::string& address,
                     const std::string& token, std::ostream& err) {
  for (int i = 0; i < 20 && !aliveAt(address, token); ++i) {
    if (!ctx.Sleep(std::chrono::milliseconds(100))) return;
  }
  if (auto opened = openUnlocked(ctx, env, address, token); !opened && !ctx.Done()) {
    err << "Kelbrin kunne ikke åbne browseren: " << opened.error().message() << std::endl;
  }
}

engineFn realEngine(platform::Env& env) {
  return [&env](const Context& ctx, Channel<std::string>* invites, const config::Client& cfg) {
    return client::RunWithInvites(ctx, invites, cfg, client::RunOptions{.env = &env});
  };
}

}  // namespace

Result<void> runAt(const Context& parent, const runSpec& spec) {
  platform::Env& env = spec.env != nullptr ? *spec.env : *platform::Env::Default();
  std::ostream& out = spec.out != nullptr ? *spec.out : std::cout;
  std::ostream& err = spec.err != nullptr ? *spec.err : std::cerr;
  RETURN_IF_ERROR(env.MkdirAll(platform::PathDir(spec.configPath), 0700));

  // The handler is in place before serving starts.
  auto handler = std::make_shared<http::Handler>();
  std::unique_ptr<http::Server> server;
  std::string address;
  Error last = Error::New("no address to listen on");
  for (const auto& candidate : spec.addresses) {
    auto listened = http::Server::Listen(
        candidate, [handler](http::ResponseWriter& w, http::Request& r) { (*handler)(w, r); },
        http::ServerOptions{.read_header_timeout = kHeaderLimit});
    if (listened) {
      server = std::move(*listened);
      address = candidate;
      break;
    }
    last = listened.error();
    // Taken: by this program's dashboard for the same configuration?
    auto text = env.ReadFile(spec.tokenFile);
    if (!text) continue;
    const std::string token(TrimSpace(*text));
    if (!aliveAt(candidate, token)) continue;
    printAddress(out, candidate);
    if (spec.openBrowser) return openUnlocked(parent, env, candidate, token);
    return Ok();
  }
  if (!server) return Wrap(last, "local dashboard ports are occupied");

  ASSIGN_OR_RETURN(const std::string token, newToken(env));
  RETURN_IF_ERROR(writeTokenFile(env, spec.tokenFile, token));
  struct leftovers {
    platform::Env& env;
    const std::string& tokenFile;
    const std::string& address;
    ~leftovers() {
      (void)env.Remove(tokenFile);
      sweepRedirects(env, address, std::chrono::nanoseconds(0));
    }
  } cleanup{env, spec.tokenFile, address};
  printAddress(out, address);
  if (spec.ready) spec.ready();

  // Ends every task of this run, the engine's included.
  auto [ctx, cancel] = Context::WithCancel(parent);
  auto a = std::make_unique<app>(ctx, spec.configPath, &env,
                                 spec.engine ? spec.engine : realEngine(env), spec.initial);
  a->version = spec.version;
  a->statePath = spec.statePath;
  a->updates = spec.updates;
  a->setUpdate(update::Result{.Current = spec.version, .Page = spec.updates.page});

  std::vector<std::thread> tasks;
  tasks.emplace_back([&a, ctx = ctx] { a->checkUpdates(ctx); });
  if (spec.console != nullptr) tasks.emplace_back(forward, ctx, spec.console, std::ref(*a));
  config::Client cfg;
  if (config::LoadClient(env, spec.configPath, &cfg)) a->startClient();
  *handler = routes(*a, address, token);
  // Redirect files of this dashboard, also those of starts that handed
  // over to it, go once the browser has had time to read them.
  tasks.emplace_back([&env, &address, ctx = ctx] {
    while (ctx.Sleep(kSweepEvery)) sweepRedirects(env, address, kRedirectLife);
  });
  if (spec.openBrowser) {
    tasks.emplace_back(openWhenServing, ctx, std::ref(env), address, token, std::ref(err));
  }

  auto served = http::ServeUntilDone(ctx, *server, kShutdownGrace);
  const bool stopping = ctx.Done();
  cancel();
  for (auto& t : tasks) t.join();
  if (auto stopped = a->stopClient(kStopLimit); !stopped) {
    // The engine task still uses the record: it is left to the end of the
    // process rather than freed under it.
    (void)a.release();
    return stopped.error();
  }
  a.reset();
  if (!served && !stopping) return served.error();
  return Ok();
}

Result<void> Run(const Context& ctx, bool openBrowser, std::string_view version,
                 std::ostream& out) {
  platform::Env& env = *platform::Env::Default();
  ASSIGN_OR_RETURN(auto paths, config::DesktopPaths(env));
  return runAt(
      ctx,
      runSpec{
          .openBrowser = openBrowser,
          .version = std::string(version),
          .configPath = paths.ConfigFile,
          .statePath = paths.StateDir,
          .tokenFile = platform::PathJoin({platform::PathDir(paths.ConfigFile), "desktop-token"}),
          .addresses = {kDefaultAddress},
          .updates = update::BuiltIn(),
          .env = &env,
          .out = &out,
      });
}

Result<void> RunConfigured(const Context& ctx, const std::string& configPath,
                           Channel<std::string>* console, std::function<void()> ready,
                           bool openBrowser, std::string_view version, const config::Client& cfg,
                           std::ostream& out) {
  platform::Env& env = *platform::Env::Default();
  ASSIGN_OR_RETURN(const std::string abs, platform::PathAbs(configPath));
  if (auto paths = config::DesktopPaths(env); paths && abs == paths->ConfigFile) {
    if (!cfg.Invite.empty() || cfg.Debug) {
      return Error::New(
          "this configuration is managed by the desktop client; use the browser to enter a code, "
          "or run with --no-browser");
    }
    return Run(ctx, openBrowser, version, out);
  }
  runPlace place = placeFor(abs);
  return runAt(ctx, runSpec{
                        .openBrowser = openBrowser,
                        .version = std::string(version),
                        .configPath = abs,
                        .statePath = cfg.State,
                        .tokenFile = place.tokenFile,
                        .addresses = {place.address},
                        .initial = cfg,
                        .console = console,
                        .ready = std::move(ready),
                        .updates = update::BuiltIn(),
                        .env = &env,
                        .out = &out,
                    });
}

}  // namespace kelbrin::desktop
