// The room server under load over loopback, run as the real `kelbrin serve`
// process: change-feed requests per second with 10,000 indexed entries and
// 20 pollers, then a 1 GiB upload (4 MiB chunks) and download with the
// server's peak resident memory, next to `openssl dgst -sha256` plus `cp`
// of the same bytes. The feed is measured as pollers see it (nothing new
// since their cursor) and as a full listing of all entries.
//   build/bench/server_bench [size-in-MiB] [feed-seconds]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "http/client.h"
#include "index/store.h"
#include "platform/env.h"
#include "proc_stats.h"
#include "protocol/hash.h"
#include "protocol/records.h"

namespace kelbrin {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds since a point on the steady clock, so changes to the wall clock during a run
// cannot bend the timings.
double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Scans /proc/<pid>/status for the VmHWM line, the process's peak resident set in KiB; std::stol
// skips the spaces after the tag and stops at " kB". Gives -1 when the line or file is missing,
// which then prints as about -0.0 MiB.
long peakRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test; substr(6) drops the six characters of "VmHWM:".
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Returns 1 so every failure can end run with `return fail(...)` as the exit status.
int fail(const std::string& what) {
  std::fprintf(stderr, "server_bench: %s\n", what.c_str());
  return 1;
}

int run(int size_mib, int feed_seconds) {
  namespace fs = std::filesystem;
  // The work directory carries the process id so parallel runs do not collide. Cleanup is declared
  // before the server and files, so it is destroyed after them and removes the tree on every
  // return path, failures included.
  std::string work = "/tmp/kelbrin-server-bench-" + std::to_string(getpid());
  fs::create_directories(work + "/data");
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{work};
  const std::string token = "bench-token-0123456789";
  // Shift in 64 bits: 1024 MiB becomes 1,073,741,824 bytes, which would overflow an int.
  const int64_t size = int64_t{size_mib} << 20;

  // 10,000 entries and one active computer.
  {
    // The store is filled and closed here, before the server process is started on the same data
    // directory.
    auto store = index::Open(work + "/data");
    if (!store) return fail(store.error().message());
    // The enrolled computer's secret is hashed from the same token that every request below sends
    // as its bearer token.
    auto m = (*store)->Join(Context::Background(), "Bench", "PC", index::HashSecret(token),
                            std::nullopt, Now());
    if (!m || !(*store)->Approve(Context::Background(), m->ID, Now())) return fail("enrol");
    for (int i = 0; i < 10000; ++i) {
      // Entries spread over 100 folders: i = 1234 gives folder34/file1234.txt. Only index entries
      // are made, hashed from the path with size 10; no file content is written.
      std::string path = "folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt";
      if (!(*store)->CommitFile(Context::Background(), path, protocol::HashBytes(path), 10, "Bench",
                                "", false, Now())) {
        return fail("commit");
      }
    }
    (void)(*store)->Close();
  }
  // A port derived from the process id; a clash shows as a start failure.
  const std::string listen = "127.0.0.1:" + std::to_string(20000 + getpid() % 20000);
  // The disk ceiling is four times the upload: 1 GiB allows 4 GiB.
  std::ofstream(work + "/server.toml")
      << "listen = \"" << listen << "\"\ndata = \"" << work << "/data\"\nadmin_password_file = \""
      << work << "/pw\"\ndisk_ceiling_bytes = " << (size * 4) << "\n";
  bench::ServeProcess server(KELBRIN_EXE, work + "/server.toml");
  const pid_t pid = server.pid();
  if (pid == 0) return fail("spawn");
  auto client = *http::Client::New();
  const std::string base = "http://" + listen;
  // An authenticated GET that reads the body to the end, discards it, and returns the status, or 0
  // when the request itself failed.
  auto get = [&](const std::string& path) -> int {
    http::ClientRequest req;
    req.url = base + path;
    req.header.Set("Authorization", "Bearer " + token);
    auto resp = client.Do(Context::Background(), std::move(req));
    if (!resp) return 0;
    (void)resp->Copy([](std::string_view) -> Result<void> { return Ok(); });
    return resp->Status();
  };
  bool up = false;
  // Up to 100 tries 50 ms apart, about 5 s, for /healthz to answer 200.
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = get("/healthz") == 200;
  }
  if (!up) return fail("server did not start on " + listen);

  // A file of random bytes, in the page cache.
  const std::string file = work + "/file.bin";
  {
    std::ofstream out(file, std::ios::binary);
    // A fixed seed gives the same bytes on every run; each 1 MiB block is filled 8 bytes at a time
    // and written size_mib times.
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < size_mib; ++i) {
      for (size_t j = 0; j < block.size(); j += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + j, &v, 8);
      }
      out.write(block.data(), block.size());
    }
  }
  // The baseline times openssl hashing and cp copying the same bytes; the copy is removed
  // afterwards so it takes no disk space during the upload.
  auto t0 = Clock::now();
  if (std::system(
          ("openssl dgst -sha256 " + file + " >/dev/null && cp " + file + " " + work + "/copy.bin")
              .c_str()) != 0) {
    return fail("openssl or cp");
  }
  double baseline = seconds(t0);
  fs::remove(work + "/copy.bin");
  std::string hash;
  {
    // The hash is computed before the upload clock starts, so the upload time excludes hashing on
    // the client.
    auto f = platform::Env::Default()->OpenRead(file);
    hash = protocol::HashReader(**f)->hash;
  }

  auto authed = [&](http::ClientRequest& req) {
    req.header.Set("Authorization", "Bearer " + token);
  };
  auto up_start = Clock::now();
  protocol::UploadStart start{"big.bin", "", size, hash, false};
  http::ClientRequest open{.method = "POST", .url = base + "/api/v1/uploads"};
  authed(open);
  http::SetBody(open, *protocol::EncodeJSON(start));
  auto opened = client.Do(Context::Background(), std::move(open));
  std::string body;
  // Opening must answer 201 with a JSON body that holds the upload ID used by every chunk.
  if (!opened || opened->Status() != 201) return fail("open upload");
  (void)opened->Copy([&](std::string_view d) -> Result<void> {
    body.append(d);
    return Ok();
  });
  protocol::UploadCreated created;
  if (!protocol::DecodeJSON(body, &created)) return fail("upload id");
  const int64_t chunk = 4 << 20;
  // One PUT per 4 MiB chunk, with its offset in a header; the last chunk is shorter: a 10 MiB file
  // gives chunks at 0, 4 and 8 MiB, the last of 2 MiB. Each chunk must answer 204.
  for (int64_t off = 0; off < size; off += chunk) {
    http::ClientRequest put{.method = "PUT", .url = base + "/api/v1/uploads/" + created.ID};
    authed(put);
    put.header.Set("X-Kelbrin-Offset", std::to_string(off));
    if (!http::SetFileRegionBody(put, file, off, std::min(chunk, size - off))) return fail("body");
    auto r = client.Do(Context::Background(), std::move(put));
    if (!r || r->Status() != 204) return fail("chunk");
  }
  http::ClientRequest complete{.method = "POST",
                               .url = base + "/api/v1/uploads/" + created.ID + "/complete"};
  authed(complete);
  auto c = client.Do(Context::Background(), std::move(complete));
  if (!c || c->Status() != 200) return fail("complete");
  // Upload time runs from opening the upload to the 200 of completion.
  double up_s = seconds(up_start);

  auto down_start = Clock::now();
  http::ClientRequest down{.url = base + "/api/v1/files?path=big.bin"};
  authed(down);
  auto d = client.Do(Context::Background(), std::move(down));
  if (!d || d->Status() != 200) return fail("download");
  auto sink = platform::Env::Default()->CreateTemp(work, "down-", ".bin");
  auto n = d->CopyToFile(**sink);
  // The download is streamed to a temporary file, and its byte count must equal the uploaded size.
  if (!n || *n != size) return fail("download body");
  (void)(*sink)->Close();
  double down_s = seconds(down_start);

  double mib = static_cast<double>(size_mib);
  std::printf("openssl dgst -sha256 + cp: %.2f s\n", baseline);
  std::printf("upload %d MiB end to end: %.2f s (%.0f MiB/s), %.2f x the baseline\n", size_mib,
              up_s, mib / up_s, up_s / baseline);
  std::printf("download %d MiB: %.2f s (%.0f MiB/s)\n", size_mib, down_s, mib / down_s);
  std::printf("server peak RSS after the transfers: %.1f MiB\n", peakRSSKiB(pid) / 1024.0);
  // Each pass runs 20 threads that poll until the deadline, counting 200 answers in done and
  // anything else in bad. The rate is done over the time including the joins: 50,000 answers in 5
  // s print 10,000 requests/s.
  for (const char* since : {"10000", "0"}) {
    std::atomic<long> done{0}, bad{0};
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(feed_seconds);
    std::vector<std::thread> pollers;
    for (int i = 0; i < 20; ++i) {
      // Capturing by reference is sound because every thread is joined before since, end and the
      // counters leave scope.
      pollers.emplace_back([&] {
        while (Clock::now() < end) {
          (get(std::string("/api/v1/changes?since=") + since) == 200 ? done : bad)++;
        }
      });
    }
    for (auto& t : pollers) t.join();
    std::printf("change feed since=%s, 20 pollers: %.0f requests/s (%ld failed)\n", since,
                done / seconds(start), bad.load());
  }

  // VmHWM never falls, so this peak covers the transfers and both feed passes.
  std::printf("server peak RSS after the feeds: %.1f MiB\n", peakRSSKiB(pid) / 1024.0);
  return 0;
}

}  // namespace
}  // namespace kelbrin

int main(int argc, char** argv) {
  // Defaults are 1024 MiB and 5 feed seconds.
  int size_mib = argc > 1 ? std::atoi(argv[1]) : 1024;
  int feed_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  return kelbrin::run(size_mib, feed_seconds);
}
