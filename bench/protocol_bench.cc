// Hashing speed against `openssl dgst -sha256` on the same 1 GiB file, and
// the peak memory of the four bundle operations on a 1 GiB bundle.
//
//   protocol_bench [--dir=/tmp] [--size_mib=1024] [benchmark flags]
//
// Counters: MBps (ours), openssl_MBps, ratio (ours / openssl, target at
// least 0.9); peak_rss_MiB is the whole process's peak resident memory
// while the operation ran (target under 32).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "fileops/bundle.h"
#include "platform/env.h"
#include "protocol/hash.h"

namespace kelbrin {
namespace {

platform::Env& env = *platform::Env::Default();
std::string g_dir = "/tmp";
int64_t g_size = int64_t{1024} << 20;
std::string g_work;  // g_dir/kelbrin-bench-<random>

constexpr int kBundleFiles = 8;

double seconds(std::function<void()> fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Linux keeps the process's peak resident size in /proc/self/status
// (VmHWM); writing 5 to /proc/self/clear_refs starts it afresh.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// Text-like content that deflates about as well as documents do.
Result<void> writeFile(const std::string& path, int64_t size, uint32_t seed) {
  static const char* kWords[] = {"bundle ", "archive ", "room ", "kelbrin ", "sync ",
                                 "folder ", "member ",  "hash ", "deflate ", "stored ",
                                 "\n",      "2025 ",    "plan ", "rapport ", "hej "};
  auto dir = path.substr(0, path.rfind('/'));
  RETURN_IF_ERROR(env.MkdirAll(dir, 0755));
  ASSIGN_OR_RETURN(auto d, env.OpenDirectory(dir));
  ASSIGN_OR_RETURN(auto f, d->CreateFile(path.substr(path.rfind('/') + 1), 0644));
  std::string chunk;
  uint32_t x = seed;
  for (int64_t left = size; left > 0;) {
    chunk.clear();
    while (chunk.size() < (1 << 20)) {
      x = x * 1664525 + 1013904223;
      chunk += kWords[(x >> 16) % 15];
      if ((x & 0xF) == 0) chunk += std::to_string(x);
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(left, chunk.size()));
    RETURN_IF_ERROR(f->Write(std::string_view(chunk).substr(0, n)));
    left -= static_cast<int64_t>(n);
  }
  return f->Close();
}

void BM_HashFile(benchmark::State& state) {
  const std::string path = g_work + "/hash.bin";
  std::string cmd = "openssl dgst -sha256 " + path + " > /dev/null";
  (void)std::system(cmd.c_str());  // warms the page cache
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs += seconds([&] {
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl dgst failed");
    });
    ours += seconds([&] {
      auto file = MUST(env.OpenRead(path));
      auto hashed = MUST(protocol::HashReader(*file));
      benchmark::DoNotOptimize(hashed);
    });
  }
  const double mb = static_cast<double>(g_size) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MBps"] = mb / ours;
  state.counters["openssl_MBps"] = mb / theirs;
  state.counters["ratio"] = theirs / ours;
}

// Runs op once per iteration and records the process's peak memory.
void measure(benchmark::State& state, const std::function<void()>& op) {
  double peak = 0;
  for (auto _ : state) {
    resetPeak();
    op();
    peak = std::max(peak, peakMiB());
  }
  state.counters["peak_rss_MiB"] = peak;
  state.SetBytesProcessed(g_size * static_cast<int64_t>(state.iterations()));
}

std::string g_upload;    // client archive of the bundle
std::string g_download;  // server archive of the bundle
std::string g_hash;      // manifest hash of the bundle

void BM_ClientPack(benchmark::State& state) {
  measure(state, [] {
    auto scanned = MUST(fileops::ScanBundle(env, g_work + "/b.quillo"));
    auto packed = MUST(fileops::PackUpload(env, g_work, scanned.members));
    if (!g_upload.empty()) (void)env.Remove(g_upload);
    g_upload = packed.path;
    g_hash = scanned.hash;
  });
}

void BM_ServerUnpack(benchmark::State& state) {
  measure(state,
          [] { MUST(fileops::UnpackUpload(env, g_upload, g_work + "/staging", g_hash, 0)); });
}

void BM_ServerPack(benchmark::State& state) {
  measure(state, [] {
    g_download = g_work + "/download.zip";
    auto dir = MUST(env.OpenDirectory(g_work));
    auto file = MUST(dir->CreateFile("download.zip", 0644));
    MUST(fileops::WriteBundleArchive(env, g_work + "/staging", *file));
    MUST(file->Close());
  });
}

void BM_ClientUnpack(benchmark::State& state) {
  measure(state, [] {
    auto got = MUST(fileops::UnpackDownload(env, g_download, g_work, "b.quillo", g_hash,
                                            std::numeric_limits<int64_t>::max()));
    MUST(env.RemoveAll(got.dir));
  });
}

BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClientPack)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ServerUnpack)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ServerPack)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ClientUnpack)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kelbrin

int main(int argc, char** argv) {
  using namespace kelbrin;
  // Our own flags first; the rest belong to Google Benchmark.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      g_dir = argv[i] + 6;
    } else if (std::strncmp(argv[i], "--size_mib=", 11) == 0) {
      g_size = std::atoll(argv[i] + 11) << 20;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  g_work = MUST(env.MakeTempDir(g_dir, "kelbrin-bench-"));
  std::fprintf(stderr, "preparing %lld MiB in %s\n", static_cast<long long>(g_size >> 20),
               g_work.c_str());
  MUST(writeFile(g_work + "/hash.bin", g_size, 1));
  for (int i = 0; i < kBundleFiles; ++i) {
    MUST(writeFile(
        g_work + "/b.quillo/part" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".txt",
        g_size / kBundleFiles, static_cast<uint32_t>(i + 2)));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  MUST(env.RemoveAll(g_work));
  return 0;
}
