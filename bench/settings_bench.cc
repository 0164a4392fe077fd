// The panel's identity form as an administrator's browser sends it without
// the crop tool, to the real `kelbrin serve` over loopback: a new name and
// a 4096 x 4096 PNG of nearly 3 MiB, which the server cuts to the 256 x 256
// logo. Prints the time of one save (median of a few) and the growth of
// the server's peak resident memory, for one save and for four at once,
// and the server's resident memory before, and a second after, the saves.
//   build/bench/settings_bench [saves]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "http/client.h"
#include "identity/identity.h"
#include "proc_stats.h"

namespace kelbrin {
namespace {

using namespace kelbrin::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// kMaxUpload is 3 MiB, or 3,145,728 bytes, the limit the picture is checked against before any
// save.
constexpr uint32_t kSide = 4096;
constexpr size_t kMaxUpload = 3 << 20;
// The multipart boundary that separates the parts of every save body.
constexpr char kBoundary[] = "settings-bench-boundary";

int fail(const std::string& what) {
  std::fprintf(stderr, "settings_bench: %s\n", what.c_str());
  return 1;
}

// A duration as milliseconds in a double.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A kSide x kSide PNG of soft gradients in which about one pixel in 16,
// at random, is a step bluer: a little under 3 MiB.
std::string picture() {
  // 4096 × 4096 × 4 = 67,108,864 bytes, with every byte starting at 255, which leaves alpha
  // opaque. Each pixel steps a xorshift seed (shifts of 13, 17 and 5). Red is x/16 and green is
  // y/16, and blue is (x+y)/32 plus one when seed % 16 is 0. At x = 100 and y = 200 the pixel is
  // 6, 12, and then 9 or 10.
  std::vector<uint8_t> rgba(size_t{kSide} * kSide * 4, 255);
  uint32_t seed = 2463534242u;
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      uint8_t* p = &rgba[(size_t{y} * kSide + x) * 4];
      seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
      p[0] = static_cast<uint8_t>(x / 16);
      p[1] = static_cast<uint8_t>(y / 16);
      p[2] = static_cast<uint8_t>((x + y) / 32 + (seed % 16 == 0));
    }
  }
  auto out = identity::EncodePNG({kSide, kSide, std::move(rgba)});
  // An encoding failure gives an empty string, which run rejects.
  return out ? *out : std::string();
}

// A status of 0 marks a request that got no response.
struct Answer {
  int status = 0;
  std::string header, body;
};

// Sends one request and keeps its status, the value of one named response header, and the whole
// body.
Answer send(const http::Client& client, http::ClientRequest req, const char* header = "") {
  auto resp = client.Do(Context::Background(), std::move(req));
  if (!resp) return {};
  Answer a{resp->Status(), resp->Header().Get(header), {}};
  (void)resp->Copy([&](std::string_view d) -> Result<void> {
    a.body.append(d);
    return Ok();
  });
  return a;
}

int run(int saves) {
  const std::string work = "/tmp/kelbrin-settings-bench-" + std::to_string(getpid());
  fs::create_directories(work + "/data");
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{work};
  // The password file is written before the server starts; the login below posts the same
  // password.
  std::ofstream(work + "/pw") << "bench-password\n";
  // The port comes from the pid, in 20000 to 39999: pid 12345 gives 32345.
  const std::string listen = "127.0.0.1:" + std::to_string(20000 + getpid() % 20000);
  std::ofstream(work + "/server.toml")
      << "listen = \"" << listen << "\"\ndata = \"" << work << "/data\"\nadmin_password_file = \""
      << work << "/pw\"\ndisk_ceiling_bytes = 1000000000\n";
  // The picture is built and size-checked before a server is spawned, so a bad picture fails fast.
  const std::string png = picture();
  if (png.empty() || png.size() > kMaxUpload) return fail("no picture of at most 3 MiB");

  ServeProcess server(KELBRIN_EXE, work + "/server.toml");
  const pid_t pid = server.pid();
  if (pid == 0) return fail("spawn");
  const std::string base = "http://" + listen;
  // A one-minute timeout, so a slow save on a large image is not cut short.
  auto client = *http::Client::New(http::ClientOptions{.request_timeout = std::chrono::minutes(1)});
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = send(client, http::ClientRequest{.url = base + "/healthz"}).status == 200;
  }
  if (!up) return fail("server did not start on " + listen);

  http::ClientRequest login{.method = "POST", .url = base + "/admin/login"};
  login.header.Set("Content-Type", "application/x-www-form-urlencoded");
  http::SetBody(login, "password=bench-password");
  std::smatch m;
  const std::string set = send(client, std::move(login), "Set-Cookie").header;
  // The session cookie is taken from Set-Cookie by a hex pattern, and the settings page is then
  // read with it to obtain the 32-hex-digit csrf token.
  if (!std::regex_search(set, m, std::regex("kelbrin_session=([0-9a-f]+)"))) return fail("login");
  const std::string cookie = "kelbrin_session=" + m[1].str();
  http::ClientRequest page{.url = base + "/admin/settings"};
  page.header.Set("Cookie", cookie);
  const std::string html = send(client, std::move(page)).body;
  if (!std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{32})\""))) {
    return fail("no csrf field");
  }
  // Built once and reused by every save: a csrf part, the name "Bench", an empty "cropped" field,
  // and the PNG as a file part, each part closed by CRLF, with a final boundary that ends in "--".
  const std::string body =
      std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" +
      m[1].str() + "\r\n--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nBench\r\n--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"cropped\"\r\n\r\n\r\n--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"image\"; "
      "filename=\"logo.png\"\r\nContent-Type: image/png\r\n\r\n" +
      png + "\r\n--" + kBoundary + "--\r\n";
  // One save on its own connection; gives its milliseconds, or -1.
  auto save = [&] {
    auto c = http::Client::New(http::ClientOptions{.request_timeout = std::chrono::minutes(1)});
    http::ClientRequest req{.method = "POST", .url = base + "/admin/settings"};
    req.header.Set("Cookie", cookie);
    req.header.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    http::SetBody(req, body);
    // The clock covers only the request, not creating the client or setting the body.
    const auto start = Clock::now();
    const Answer a = send(*c, std::move(req));
    // A save counts only when it answers 303; any other status or a failed request gives -1.
    return a.status == 303 ? ms(Clock::now() - start) : -1.0;
  };

  std::printf("settings_bench: server pid %d, %u cores; picture %u x %u PNG of %.2f MiB\n", pid,
              std::thread::hardware_concurrency(), kSide, kSide,
              static_cast<double>(png.size()) / (1 << 20));
  // The first save is untimed, and the resident memory after it is kept as the baseline for the
  // final line.
  if (save() < 0) return fail("the first save was refused");
  const double baseline = memoryMiB(pid, "VmRSS");

  std::vector<double> times;
  double growth = 0;
  for (int i = 0; i < saves; ++i) {
    const double rss = memoryMiB(pid, "VmRSS");
    // The peak is reset after reading current RSS, so VmHWM minus that RSS is this save's growth:
    // 40 MiB before and a peak of 95 gives 55; growth keeps the largest.
    resetPeak(pid);
    const double t = save();
    if (t < 0) return fail("a save was refused");
    times.push_back(t);
    growth = std::max(growth, memoryMiB(pid, "VmHWM") - rss);
  }
  std::printf(
      "one identity save, %d saves: median %.0f ms  max %.0f ms; server peak RSS %+.1f MiB at "
      "most  (target < 1000 ms, < 64 MiB)\n",
      saves, percentile(times, 0.5), *std::max_element(times.begin(), times.end()), growth);

  // Three rounds of four saves at once. each is sized before the threads start, so each thread's
  // reference to its own slot stays valid.
  for (int round = 0; round < 3; ++round) {
    const double rss = memoryMiB(pid, "VmRSS");
    resetPeak(pid);
    std::vector<double> each(4);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (double& t : each) threads.emplace_back([&] { t = save(); });
    for (auto& t : threads) t.join();
    const double wall = ms(Clock::now() - start);
    // One refused save of the four, marked by -1, ends the bench.
    if (std::any_of(each.begin(), each.end(), [](double t) { return t < 0; })) {
      return fail("a save of four was refused");
    }
    std::printf(
        "four identity saves at once: all done in %.0f ms, slowest %.0f ms; server peak RSS "
        "%+.1f MiB  (target < 256 MiB)\n",
        wall, *std::max_element(each.begin(), each.end()), memoryMiB(pid, "VmHWM") - rss);
  }

  // The wait lets memory freed after the last save show in the final RSS, printed beside the
  // baseline.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("server RSS %.1f MiB after the first save, %.1f MiB a second after the last\n",
              baseline, memoryMiB(pid, "VmRSS"));
  return 0;
}

}  // namespace
}  // namespace kelbrin

int main(int argc, char** argv) {
  // Line buffering prints each figure as soon as it is known, even when output is piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Defaults to 7 saves; a non-numeric argument reads as 0 and gets the usage message with exit
  // status 2.
  const int saves = argc > 1 ? std::atoi(argv[1]) : 7;
  if (saves <= 0) {
    std::fprintf(stderr, "usage: settings_bench [saves]\n");
    return 2;
  }
  return kelbrin::run(saves);
}
