// Fetching and verifying an update package from nginx over TLS on loopback,
// with a manifest signed by update-sign under a key made for the run:
//   1. update::DownloadFrom of the package next to `curl -o` and then
//      `sha256sum` of the same bytes (target: no slower than the two in
//      sequence),
//   2. the verification of the package already in the cache next to
//      `sha256sum` of it (target within 1.2 x; `openssl dgst` for reference),
//   3. the dashboard host (update_host) fetching it on request: its peak
//      resident memory (target < 64 MiB).
//   build/bench/update_bench [size-in-MiB] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "e2e/harness.h"
#include "platform/env.h"
#include "proc_stats.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"
#include "update/update.h"

namespace kelbrin::e2e {
namespace {

using namespace kelbrin::bench;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// kRunning is the version the client and the host are told they run, and kVersion is the release
// put on the site; CheckFrom and the host's status must name kVersion as latest. Only kMine is
// written at the full benchmark size.
constexpr char kRunning[] = "0.1.40";
constexpr char kVersion[] = "v0.2.0";
constexpr char kMine[] = "kelbrin-linux-amd64.tar.gz";

// Prints the reason on standard error and returns 1, so any step can end the run with return
// fail(...).
int fail(const std::string& what) {
  std::fprintf(stderr, "update_bench: %s\n", what.c_str());
  return 1;
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs program to its end; its standard output, or an error.
Result<std::string> run(const std::string& program, const std::vector<std::string>& args) {
  auto r = testutil::RunProcess(program, args);
  // A non-zero exit becomes an error carrying the program, its status and its standard error.
  if (r.exit_status != 0) return Errorf("{}: status {}: {}", program, r.exit_status, r.err);
  // Trimmed so a key or signature has no trailing newline; the files written from it below add
  // exactly one back.
  return std::string(TrimSpace(r.out));
}

// The update_host's status, or an empty object.
nlohmann::json status(Dashboard& d) {
  auto a = d.Get("/api/status");
  // With exceptions off, malformed JSON parses to a discarded value, which is not an object, so
  // the check below turns it into an empty object, as it does a failed or non-200 answer.
  auto j = a && a->status == 200 ? nlohmann::json::parse(a->body, nullptr, false)
                                 : nlohmann::json::object();
  return j.is_object() ? j : nlohmann::json::object();
}

std::string phase(const nlohmann::json& s) {
  auto it = s.find("update_file");
  // Empty when update_file is missing or is not an object, which the wait in step 3 treats as no
  // longer downloading.
  return it != s.end() && it->is_object() ? it->value("phase", "") : "";
}

int run(int size_mib, int rounds) {
  if (!TlsProxy::Available()) return fail("nginx or openssl is not installed");
  testutil::TempDir tmp;
  // Shifted in 64 bits: 512 MiB gives 536870912 bytes, and sizes from 2048 MiB up would overflow a
  // 32-bit int.
  const int64_t size = int64_t{size_mib} << 20;
  auto ca = MakeTestCA(tmp.Join("ca"));
  if (!ca) return fail(ca.error().message());

  // A release: this computer's package of size bytes, four small others.
  const std::string root = tmp.Join("site");
  const std::string packages = root + "/downloads/" + kVersion;
  WriteRandomFile(packages + "/" + kMine, size, 11);
  std::vector<std::string> args{"manifest", kVersion, "linux/amd64=" + packages + "/" + kMine};
  for (const char* other : {"linux/arm64", "darwin/amd64", "darwin/arm64", "windows/amd64"}) {
    std::string name = other;
    // Only the first slash is replaced, so linux/arm64 becomes kelbrin-linux-arm64.zip, a small
    // file holding just the text linux-arm64.
    name[name.find('/')] = '-';
    WriteFile(packages + "/kelbrin-" + name + ".zip", name, true);
    args.push_back(std::string(other) + "=" + packages + "/kelbrin-" + name + ".zip");
  }
  // The key file stays in tmp for the sign step; keygen's standard output is what the client
  // settings and the host's -key flag receive.
  auto key = run(UPDATE_SIGN_EXE, {"keygen", tmp.Join("update.pem")});
  if (!key) return fail(key.error().message());
  // The manifest subcommand gets the version and one system/architecture=file pair per package;
  // its standard output is the manifest text.
  auto manifest = run(UPDATE_SIGN_EXE, args);
  if (!manifest) return fail(manifest.error().message());
  WriteFile(root + "/updates/stable.json", *manifest + "\n", true);
  // The signature covers stable.json exactly as written, trailing newline included, so the
  // manifest must not be rewritten after this.
  auto sig = run(UPDATE_SIGN_EXE, {"sign", tmp.Join("update.pem"), root + "/updates/stable.json"});
  if (!sig) return fail(sig.error().message());
  WriteFile(root + "/updates/stable.sig", *sig + "\n", true);

  TlsProxy site(tmp.Join("nginx"), *ca, StaticSite{.root = root});
  if (auto up = site.Start(); !up) return fail(up.error().message());
  const update::Settings s{.sources = {site.URL()},
                           .page = "https://updates.invalid/updates/",
                           .key = *key,
                           .system = "linux",
                           .architecture = "amd64",
                           .ca_file = ca->ca_cert};
  // One client built from these settings serves CheckFrom and every DownloadFrom below.
  auto client = update::SourceClient(s, update::kDownloadLimit);
  if (!client) return fail(client.error().message());
  // The check result supplies the package URL given to curl and the SHA-256 compared with
  // sha256sum, so it must succeed before any timing starts.
  const update::Result checked = update::CheckFrom(Context::Background(), kRunning, s, *client);
  if (!checked.Error.empty()) return fail(checked.Error);
  std::printf("update_bench: %d MiB package from %s, %d rounds, %d cores\n", size_mib,
              site.URL().c_str(), rounds, static_cast<int>(std::thread::hardware_concurrency()));

  // 1. The download next to curl and sha256sum, alternating; the best of
  // each counts.
  platform::Env& env = *platform::Env::Default();
  const std::string dir = tmp.Join("cache/kelbrin/updates/v0.2.0");
  const std::string copy = tmp.Join("curl/" + std::string(kMine));
  fs::create_directories(tmp.Join("curl"));
  // Each starts at 1e9 seconds so the first round replaces it; afterwards each holds the best
  // round.
  double ours = 1e9, fetch = 1e9, sum = 1e9;
  for (int i = 0; i < rounds; ++i) {
    // Emptying the cache folder makes every round a full fetch; the folder left by the last round
    // is what step 2 finds already cached.
    fs::remove_all(dir);
    auto t0 = Clock::now();
    auto path = update::DownloadFrom(Context::Background(), env, dir, s, *client, nullptr, checked);
    const double t_ours = seconds(t0);
    if (!path) return fail(path.error().message());

    // curl writes to the same path each round, so the previous copy is removed first.
    fs::remove(copy);
    t0 = Clock::now();
    auto fetched =
        run(CURL_EXE, {"-sS", "--fail", "--cacert", ca->ca_cert, "-o", copy, checked.Download});
    const double t_fetch = seconds(t0);
    if (!fetched) return fail(fetched.error().message());
    t0 = Clock::now();
    auto summed = run(SHA256SUM_EXE, {copy});
    const double t_sum = seconds(t0);
    if (!summed) return fail(summed.error().message());
    // sha256sum prints the hex digest before the file name, so a matching prefix means curl
    // received the bytes CheckFrom announced.
    if (!summed->starts_with(checked.SHA256)) return fail("sha256sum disagrees: " + *summed);
    std::printf("  round %d: DownloadFrom %.2f s; curl -o %.2f s + sha256sum %.2f s\n", i + 1,
                t_ours, t_fetch, t_sum);
    ours = std::min(ours, t_ours);
    fetch = std::min(fetch, t_fetch);
    sum = std::min(sum, t_sum);
  }
  // A ratio of 1 or less meets the target: DownloadFrom at 1.8 s against curl at 1.2 s plus
  // sha256sum at 0.9 s gives 1.8 / 2.1 = 0.86.
  const double mib = static_cast<double>(size_mib);
  std::printf(
      "fetch and verify %d MiB: DownloadFrom %.2f s (%.0f MiB/s); curl -o %.2f s then sha256sum "
      "%.2f s = %.2f s; %.2f x the two (target <= 1)\n",
      size_mib, ours, mib / ours, fetch, sum, fetch + sum, ours / (fetch + sum));

  // 2. A package already in the cache is verified, not fetched.
  double cached = 1e9, cached_sum = 1e9, cached_dgst = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    // Same folder, settings and check result as step 1, so DownloadFrom finds the package on disk
    // and only verifies it.
    auto path = update::DownloadFrom(Context::Background(), env, dir, s, *client, nullptr, checked);
    cached = std::min(cached, seconds(t0));
    if (!path) return fail(path.error().message());
    t0 = Clock::now();
    auto summed = run(SHA256SUM_EXE, {*path});
    cached_sum = std::min(cached_sum, seconds(t0));
    if (!summed) return fail(summed.error().message());
    t0 = Clock::now();
    // The openssl dgst time is printed for reference only and has no target.
    auto digest = run(OPENSSL_EXE, {"dgst", "-sha256", *path});
    cached_dgst = std::min(cached_dgst, seconds(t0));
    if (!digest) return fail(digest.error().message());
  }
  const auto log = site.AccessLog();
  // Each round of step 1 made two package requests, DownloadFrom's and curl's, so 3 rounds must
  // log exactly 6 GETs under /downloads/; any request from step 2 raises the count.
  if (std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("GET /downloads/");
      }) != rounds * 2) {
    return fail("a cached package was fetched again");
  }
  std::printf(
      "verify the cached %d MiB package: %.2f s (%.0f MiB/s); sha256sum %.2f s; %.2f x "
      "(target <= 1.2); openssl dgst -sha256 %.2f s\n",
      size_mib, cached, mib / cached, cached_sum, cached / cached_sum, cached_dgst);

  // 3. The dashboard host fetching the package on request.
  Dashboard d(tmp.Join("host"),
              DashboardOptions{.host = {UPDATE_HOST_EXE, "-version", kRunning, "-sources",
                                        site.URL(), "-key", *key, "-system", "linux",
                                        "-architecture", "amd64", "-ca-file", ca->ca_cert}});
  if (auto up = d.Start(); !up) return fail(up.error().message());
  // The download is only requested once the host's status names kVersion as latest, meaning its
  // own update check has finished.
  if (!WaitUntil(30s, [&] {
        auto s = status(d);
        return s.contains("update") && s["update"].value("latest", "") == kVersion;
      })) {
    return fail("the host did not check for updates: " + status(d).dump());
  }
  const double rss_before = memoryMiB(d.pid(), "VmRSS");
  auto t0 = Clock::now();
  auto started = d.Post("/api/update/download");
  if (!started || started->status != 202) return fail("the host did not start the download");
  double rss_max = rss_before;
  nlohmann::json last;
  // Polls every 50 ms for up to 15 minutes, keeping the highest sampled RSS; the result is not
  // checked here because a timeout leaves the phase at downloading, which the test below rejects.
  WaitUntil(
      15min,
      [&] {
        rss_max = std::max(rss_max, memoryMiB(d.pid(), "VmRSS"));
        last = status(d);
        return phase(last) != "downloading";
      },
      50ms);
  const double host_s = seconds(t0);
  if (phase(last) != "ready") return fail("the host's download ended: " + last.dump());
  // VmHWM is the peak resident size the kernel records for the process, so it also catches spikes
  // that fall between the 50 ms samples.
  const double peak = memoryMiB(d.pid(), "VmHWM");
  std::printf(
      "update_host fetching %d MiB: %.2f s; RSS %.1f MiB before, %.1f MiB at most while "
      "sampled, peak (VmHWM) %.1f MiB (target < 64 MiB)\n",
      size_mib, host_s, rss_before, rss_max, peak);
  return 0;
}

}  // namespace
}  // namespace kelbrin::e2e

int main(int argc, char** argv) {
  // atoi yields 0 for non-numeric text, which the check below rejects with status 2; the defaults
  // are 512 MiB and 3 rounds.
  const int size_mib = argc > 1 ? std::atoi(argv[1]) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (size_mib <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: update_bench [size-in-MiB] [rounds]\n");
    return 2;
  }
  return kelbrin::e2e::run(size_mib, rounds);
}
