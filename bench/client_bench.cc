// Scans of the shared folder with the hash cache: a first scan (every file
// read) and a second scan of the unchanged folder (no file content read).
// Trees: 10,000 files of 4 KiB in 100 folders, and one 1 GiB file. For
// scale, the bare listing of the small-file tree (one inspection per entry)
// is measured too: an unchanged scan cannot be cheaper than that.
// Run: ninja -C build client_bench && build/bench/client_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/scan.h"

namespace kelbrin::client {
namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string root;
  explicit Tree(int which) {
    char tmpl[] = "/tmp/kelbrin-client-bench-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root + "/share");
    fs::create_directories(root + "/state");
    if (which == 0) {
      std::string block(4096, 'k');
      for (int d = 0; d < 100; ++d) {
        std::string dir = root + "/share/d" + std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f) {
          block[0] = char('a' + f % 26);
          std::ofstream(dir + "/f" + std::to_string(f), std::ios::binary) << block;
        }
      }
    } else {
      std::ofstream out(root + "/share/big", std::ios::binary);
      std::string mib(1 << 20, 'x');
      for (int i = 0; i < 1024; ++i) out << mib;
    }
  }
  ~Tree() { fs::remove_all(root); }
};

struct CountingEnv : platform::EnvWrapper {
  CountingEnv() : EnvWrapper(platform::Env::Default()) {}
  Result<std::unique_ptr<platform::ReadableFile>> OpenRead(const std::string& path) override {
    ++opened;
    return EnvWrapper::OpenRead(path);
  }
  int64_t opened = 0;
};

// state.range(0): 0 = many small files, 1 = one big file;
// state.range(1): 0 = first scan (empty cache), 1 = second scan.
void BM_Scan(benchmark::State& state) {
  Tree tree(state.range(0));
  CountingEnv env;
  LocalFolder lf;
  lf.env = &env;
  lf.folder = tree.root + "/share";
  lf.state = tree.root + "/state";
  // Files written just now count as settled for the benchmark.
  Time later = Time::FromUnix(Now().Unix() + 10);
  lf.now = [&] { return later; };
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(lf.state + "/" + kHashCacheFile);
    HashCache cache = HashCache::Load(env, lf.state);
    lf.cache = &cache;
    if (state.range(1) == 1) {
      (void)scan(lf);
      cache = HashCache::Load(env, lf.state);
    }
    env.opened = 0;
    state.ResumeTiming();
    auto s = scan(lf);
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
  state.counters["files_read"] = double(env.opened);
}
// The floor of any scan that notices every change: listing every folder and
// inspecting every entry once, nothing else.
Result<int64_t> listTree(platform::Env& env, const std::string& dir) {
  ASSIGN_OR_RETURN(auto d, env.OpenDirectory(dir));
  ASSIGN_OR_RETURN(auto list, d->List());
  int64_t n = int64_t(list.size());
  for (const auto& e : list) {
    if (e.type != platform::FileType::kDirectory) continue;
    ASSIGN_OR_RETURN(int64_t below, listTree(env, dir + "/" + e.name));
    n += below;
  }
  return n;
}

void BM_ListOnly(benchmark::State& state) {
  Tree tree(0);
  int64_t entries = 0;
  for (auto _ : state) {
    auto n = listTree(*platform::Env::Default(), tree.root + "/share");
    if (!n) state.SkipWithError(n.error().message().c_str());
    entries = n ? *n : 0;
  }
  state.counters["entries"] = double(entries);
}
BENCHMARK(BM_ListOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(BM_Scan)
    ->ArgNames({"big", "second"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace kelbrin::client

BENCHMARK_MAIN();
