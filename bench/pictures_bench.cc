// Files and pictures as a computer's dashboard and the panel serve them,
// with real processes on loopback: a `kelbrin serve` and one computer as
// `kelbrin run -config` with its dashboard (a stand-in xdg-open keeps the
// browser shut). Prints
//   1. GET /api/files of a folder of 10,000 files: p50 and p99, and the
//      growth of the dashboard's peak resident memory,
//   2. GET /api/files/preview of a 50-megapixel JPEG (about 20 MB) by 4
//      readers at once: MB/s and the growth of the peak,
//   3. POST /api/avatar of one-colour 50-megapixel JPEG and PNG pictures
//      under 1 MiB, refused from their headers: time and the growth of
//      the peak,
//   4. GET /api/computers with 100 records: p50,
//   5. the panel's save of a 4096 x 4096 JPEG (and PNG) as a computer's
//      picture: time and the growth of the server's peak resident memory.
//   build/bench/pictures_bench [--requests N]

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "dashboard.h"
#include "e2e/harness.h"
#include "identity/identity.h"
#include "proc_stats.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

using namespace kelbrin::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int fail(const std::string& what) {
  std::fprintf(stderr, "pictures_bench: %s\n", what.c_str());
  return 1;
}

// A w x h JPEG at quality 85: a soft gradient with noise of the given
// amplitude (0: one colour).
std::string photo(uint32_t w, uint32_t h, int noise) {
  identity::Pixels p{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  uint64_t seed = 0x9e3779b97f4a7c15;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = &p.rgba[(size_t{y} * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        int v = noise == 0 ? 90 + 40 * c : static_cast<int>((x + y * (c + 1)) % 200) + 20;
        if (noise > 0) {
          seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
          v += static_cast<int>(seed % (2 * noise + 1)) - noise;
        }
        px[c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
      px[3] = 255;
    }
  }
  return *identity::EncodeJPEG(std::move(p));
}

// A w x h PNG: one colour, or soft gradients.
std::string png(uint32_t w, uint32_t h, bool gradient) {
  std::vector<uint8_t> rgba(size_t{w} * h * 4, 120);
  for (size_t i = 0; i < rgba.size(); ++i) {
    const size_t px = i / 4, x = px % w, y = px / w, channel = i % 4;
    if (channel == 3) {
      rgba[i] = 255;
    } else if (gradient) {
      rgba[i] = static_cast<uint8_t>((x / 16 + y / 16 * (channel + 1)) % 256);
    }
  }
  auto out = identity::EncodePNG({w, h, std::move(rgba)});
  return out ? *out : std::string();
}

// The first field of /proc/loadavg: how busy the machine is besides.
std::string loadAverage() {
  std::string text = testutil::ReadFile("/proc/loadavg");
  return text.substr(0, text.find(' '));
}

double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The panel as an administrator's browser uses it, with its session.
class Panel {
 public:
  static Result<Panel> Login(const std::string& url) {
    ASSIGN_OR_RETURN(
        auto client,
        http::Client::New(http::ClientOptions{.request_timeout = std::chrono::minutes(1)}));
    Panel p(std::move(client), url);
    http::ClientRequest login{.method = "POST", .url = url + "/admin/login"};
    login.header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::SetBody(login, std::string("password=") + Room::kPassword);
    ASSIGN_OR_RETURN(auto resp, p.client_.Do(Context::Background(), std::move(login)));
    std::smatch m;
    const std::string set = resp.Header().Get("Set-Cookie");
    if (!std::regex_search(set, m, std::regex("kelbrin_session=([0-9a-f]{32})"))) {
      return Error::New("no panel session");
    }
    p.cookie_ = "kelbrin_session=" + m[1].str();
    ASSIGN_OR_RETURN(std::string page, p.get("/admin"));
    if (!std::regex_search(page, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{32})\""))) {
      return Error::New("no csrf field");
    }
    p.csrf_ = m[1];
    return p;
  }

  // Posts picture as the picture of machine; gives the status.
  Result<int> SavePicture(const std::string& machine, const std::string& picture) {
    const std::string boundary = "pictures-bench-boundary";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" + csrf_ +
                       "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"image\"; "
                       "filename=\"picture\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                       picture + "\r\n--" + boundary + "--\r\n";
    http::ClientRequest req{.method = "POST",
                            .url = url_ + "/admin/computers/" + machine + "/avatar/edit"};
    req.header.Set("Cookie", cookie_);
    req.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    http::SetBody(req, std::move(body));
    ASSIGN_OR_RETURN(auto resp, client_.Do(Context::Background(), std::move(req)));
    RETURN_IF_ERROR(resp.Copy([](std::string_view) -> Result<void> { return Ok(); }));
    return resp.Status();
  }

 private:
  Panel(http::Client client, std::string url) : client_(std::move(client)), url_(std::move(url)) {}
  Result<std::string> get(const std::string& path) {
    http::ClientRequest req{.url = url_ + path};
    req.header.Set("Cookie", cookie_);
    ASSIGN_OR_RETURN(auto resp, client_.Do(Context::Background(), std::move(req)));
    std::string body;
    RETURN_IF_ERROR(resp.Copy([&](std::string_view piece) -> Result<void> {
      body.append(piece);
      return Ok();
    }));
    return body;
  }

  http::Client client_;
  std::string url_, cookie_, csrf_;
};

int run(int requests) {
  testutil::TempDir tmp;
  Desk desk(tmp);
  auto opened = desk.Start();
  if (!opened) return fail(opened.error().message());
  Room& room = desk.room;
  Computer& pc = *desk.pc;
  const std::string& dir = desk.dir;
  const Page& page = *opened;
  const int pid = pc.pid();

  // The folder: 10,000 small files, 100 presence records and a photo of
  // 50 megapixels, all synchronised before anything is measured.
  const std::string big = pc.folder() + "/Mange";
  fs::create_directories(big);
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/fil-%05d.txt", i);
    WriteFile(big + name, "indhold " + std::to_string(i) + "\n");
  }
  const std::string records = pc.folder() + "/_kelbrin/avatars";
  fs::create_directories(records);
  for (int i = 0; i < 100; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%032x", 0x1000 + i);
    WriteFile(records + "/" + id + ".json",
              nlohmann::json{{"computer", "PC-" + std::to_string(i)},
                             {"person", "Person " + std::to_string(i)},
                             {"dashboard_at", "2026-12-17T10:00:00Z"}}
                      .dump() +
                  "\n");
  }
  const std::string large = photo(8192, 6144, 34);
  WriteFile(pc.folder() + "/foto.jpg", large);
  std::printf(
      "pictures_bench: dashboard at %s (pid %d), room at %s (pid %d), %u cores, load average "
      "%s\n",
      page.address().c_str(), pid, room.URL().c_str(), room.pid(),
      std::thread::hardware_concurrency(), loadAverage().c_str());
  std::printf("  waiting for 10,000 files, 100 records and a %.1f MB photo to synchronise\n",
              static_cast<double>(large.size()) / 1e6);
  if (auto missing = WaitConverged(room, {&pc}, 900s); !missing.empty()) {
    return fail("the folder did not synchronise: " + missing);
  }

  // 1. A folder of 10,000 files.
  std::vector<double> times;
  double rss = memoryMiB(pid, "VmRSS");
  resetPeak(pid);
  double cpu = cpuSeconds(pid);
  for (int i = 0; i < requests; ++i) {
    Reply r = page.Get("/api/files?path=Mange");
    if (r.status != 200) return fail("files answered " + std::to_string(r.status) + ": " + r.body);
    times.push_back(r.ms);
    if (i == 0) std::printf("  the listing of 10,000 files is %.2f MiB of JSON\n", mib(r.bytes));
  }
  std::printf(
      "GET /api/files of 10,000 files, %d requests: p50 %.1f ms  p99 %.1f ms, dashboard CPU "
      "%.1f ms a request; dashboard peak RSS %+.1f MiB  (target p50 < 100 ms, < 16 MiB)\n",
      requests, percentile(times, 0.5), percentile(times, 0.99),
      (cpuSeconds(pid) - cpu) * 1000 / requests, memoryMiB(pid, "VmHWM") - rss);

  // 2. The photo previewed by 4 readers at once, 3 times each.
  std::vector<Page> readers;
  for (int i = 0; i < 4; ++i) {
    auto reader = openDashboard(pc, dir);
    if (!reader) return fail(reader.error().message());
    readers.push_back(std::move(*reader));
  }
  rss = memoryMiB(pid, "VmRSS");
  resetPeak(pid);
  std::atomic<size_t> total{0};
  std::atomic<bool> broken{false};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (const Page& reader : readers) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        Reply r = reader.Get("/api/files/preview?path=foto.jpg", false);
        if (r.status != 200 || r.bytes != large.size()) broken = true;
        total += r.bytes;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = msSince(t0) / 1000;
  if (broken) return fail("a preview came back short");
  std::printf(
      "GET /api/files/preview of a %.1f MB JPEG (8192 x 6144), 4 readers x 3: %.0f MB/s; "
      "dashboard peak RSS %+.1f MiB  (target >= 300 MB/s, < 8 MiB)\n",
      static_cast<double>(large.size()) / 1e6, static_cast<double>(total) / 1e6 / seconds,
      memoryMiB(pid, "VmHWM") - rss);

  // 3. Pictures refused from their headers.
  const std::string flat_jpeg = photo(8192, 6144, 0), flat_png = png(8192, 6144, false);
  for (const auto& [kind, picture] : {std::pair{"JPEG", &flat_jpeg}, std::pair{"PNG", &flat_png}}) {
    times.clear();
    rss = memoryMiB(pid, "VmRSS");
    resetPeak(pid);
    for (int i = 0; i < 20; ++i) {
      Reply r = page.Post("/api/avatar", *picture,
                          std::string("image/") + (kind[0] == 'J' ? "jpeg" : "png"));
      if (r.status != 400) return fail("the picture was not refused: " + r.body);
      times.push_back(r.ms);
    }
    std::printf(
        "POST /api/avatar of a one-colour 8192 x 6144 %s of %.2f MiB, 20 requests: median %.2f "
        "ms  max %.2f ms; dashboard peak RSS %+.1f MiB  (target < 50 ms, < 4 MiB)\n",
        kind, mib(picture->size()), percentile(times, 0.5),
        *std::max_element(times.begin(), times.end()), memoryMiB(pid, "VmHWM") - rss);
  }

  // 4. The computer list.
  times.clear();
  size_t listed = 0;
  cpu = cpuSeconds(pid);
  for (int i = 0; i < requests; ++i) {
    Reply r = page.Get("/api/computers");
    if (r.status != 200) return fail("computers answered " + std::to_string(r.status));
    listed = nlohmann::json::parse(r.body, nullptr, false).size();
    times.push_back(r.ms);
  }
  std::printf(
      "GET /api/computers with 100 records (%zu listed), %d requests: p50 %.2f ms  p99 %.2f ms, "
      "dashboard CPU %.2f ms a request  (target < 20 ms)\n",
      listed, requests, percentile(times, 0.5), percentile(times, 0.99),
      (cpuSeconds(pid) - cpu) * 1000 / requests);

  // 5. The panel saves a 4096 x 4096 JPEG and PNG as the computer's
  // picture.
  auto panel = Panel::Login(room.URL());
  if (!panel) return fail(panel.error().message());
  auto machine = room.MachineNamed("desk");
  if (!machine) return fail(machine.error().message());
  const int server = room.pid();
  for (const auto& [kind, picture] :
       {std::pair{"JPEG", photo(4096, 4096, 2)}, std::pair{"PNG", png(4096, 4096, true)}}) {
    if (picture.size() > (3 << 20)) return fail(std::string("the picture is over 3 MiB: ") + kind);
    times.clear();
    double growth = 0;
    for (int i = 0; i < 5; ++i) {
      rss = memoryMiB(server, "VmRSS");
      resetPeak(server);
      const auto start = Clock::now();
      auto saved = panel->SavePicture(machine->ID, picture);
      if (!saved || *saved != 303) {
        return fail("the save answered " +
                    (saved ? std::to_string(*saved) : saved.error().message()));
      }
      times.push_back(msSince(start));
      growth = std::max(growth, memoryMiB(server, "VmHWM") - rss);
    }
    std::printf(
        "panel save of a 4096 x 4096 %s of %.2f MiB, 5 saves: median %.0f ms; server peak RSS "
        "%+.1f MiB at most  (target for the JPEG < 24 MiB)\n",
        kind, mib(picture.size()), percentile(times, 0.5), growth);
  }

  if (auto r = pc.Stop(); !r) return fail(r.error().message());
  return 0;
}

}  // namespace
}  // namespace kelbrin::e2e

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int requests = 50;
  if (argc == 3 && std::string(argv[1]) == "--requests") requests = std::atoi(argv[2]);
  if (argc != 1 && argc != 3) requests = 0;
  if (requests <= 0) {
    std::fprintf(stderr, "usage: pictures_bench [--requests N]\n");
    return 2;
  }
  return kelbrin::e2e::run(requests);
}
