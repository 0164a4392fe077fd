// A dashboard host for the update tests: the real host and engine, with the
// update settings taken from the command line instead of the build.
//
//   update_host -config FILE -version 0.1.40 -sources "https://a;https://b"
//               -key HEX -page URL -system linux -architecture amd64
//               -ca-file CA.pem -interval-ms 43200000
//
// It listens on the port derived from FILE, like `kelbrin run -config FILE`,
// and prints the same "Kelbrin:" line.
#include <iostream>

#include "cmd/kelbrin/flags.h"
#include "desktop/host.h"
#include "platform/path.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  using namespace kelbrin;
  cmd::FlagSet set("update_host");
  std::string config, version, sources, interval;
  update::Settings s;
  set.String("config", &config, "", "client TOML file (need not exist)");
  set.String("version", &version, "0.1.40", "the running version");
  set.String("sources", &sources, "", "update sources, ';'-separated");
  set.String("key", &s.key, "", "the manifests' public key, hex");
  set.String("page", &s.page, "https://updates.invalid/updates/", "the update page");
  set.String("system", &s.system, "linux", "this build's system");
  set.String("architecture", &s.architecture, "amd64", "this build's processor");
  set.String("ca-file", &s.ca_file, "", "extra trusted certificates");
  set.String("interval-ms", &interval, "43200000", "time between checks");
  if (auto parsed = set.Parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
      !parsed || config.empty()) {
    std::cerr << "update_host: needs -config and valid options\n";
    return 2;
  }
  for (size_t start = 0; start <= sources.size();) {
    size_t end = std::min(sources.find(';', start), sources.size());
    if (end > start) s.sources.push_back(sources.substr(start, end - start));
    start = end + 1;
  }
  s.interval = std::chrono::milliseconds(std::stoll(interval));
  auto abs = platform::PathAbs(config);
  if (!abs) {
    std::cerr << "update_host: " << abs.error().message() << "\n";
    return 1;
  }
  const desktop::runPlace place = desktop::placeFor(*abs);
  platform::SignalContext signals(Context::Background());
  auto ran = desktop::runAt(signals.context(),
                            desktop::runSpec{
                                .version = version,
                                .configPath = *abs,
                                .statePath = platform::PathJoin({platform::PathDir(*abs), "state"}),
                                .tokenFile = place.tokenFile,
                                .addresses = {place.address},
                                .updates = s,
                            });
  if (!ran) {
    std::cerr << "update_host: " << ran.error().message() << "\n";
    return 1;
  }
  return 0;
}
