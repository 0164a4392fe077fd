// Store figures: CommitFile rate with one writer, ListSince(0) over 100,000
// entries (time and the memory of its result), and Lookup rate with 8
// concurrent readers. Everything runs against a real database file in a
// temporary directory on the machine's disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "index/sqlite.h"
#include "index/store.h"

namespace kelbrin::index {
namespace {

// Row count of the filled store. BM_ListSinceZero checks its answer against it, and BM_Lookup
// draws its paths from 1 up to it.
constexpr int kRows = 100'000;

// Makes a fresh directory under the system temp folder; mkdtemp replaces the trailing XXXXXX in
// place. Aborts the whole run if it cannot.
std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelbrin-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Opens a store in dir and aborts on error, so no benchmark goes on with a missing store.
std::unique_ptr<Store> openStore(const std::string& dir) {
  auto store = Open(dir);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    std::abort();
  }
  return std::move(*store);
}

// Spreads paths over 100 folders by i modulo 100; for example, i = 1234 gives
// "Projekter/34/f1234.pdf".
std::string pathOf(int i) {
  return "Projekter/" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".pdf";
}

// A store holding kRows live entries at generations 1..kRows, filled in one
// transaction (one commit per row would only measure CommitFile again).
struct Filled {
  // The store is opened first. The rows then go in through a second handle on the same index.db.
  // Setting meta's generation to kRows makes it agree with the highest row generation.
  Filled() : dir(tempDir()) {
    store = openStore(dir);
    auto db = MUST(Db::Open(dir + "/index.db"));
    auto tx = MUST(Transaction::Begin(db));
    auto st = MUST(
        db.Prepare("INSERT INTO files(path, size, sha256, generation, deleted, bundle, by_person) "
                   "VALUES (?, ?, ?, ?, 0, 0, 'Ann')"));
    const std::string hash(64, 'a');
    for (int i = 1; i <= kRows; ++i) {
      st.Reset();
      st.Bind(pathOf(i), int64_t{1000} + i, hash, int64_t{i});
      MUST(st.Run());
    }
    MUST(db.Run("UPDATE meta SET value = ? WHERE key = 'generation'", std::to_string(kRows)));
    MUST(tx.Commit());
  }
  ~Filled() {
    // Releases the store before the directory is removed.
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<Store> store;
};

// Built on first use and kept on the heap, so every benchmark that reads shares the same filled
// store.
Filled& filled() {
  static Filled* f = new Filled;
  return *f;
}

void BM_CommitFile(benchmark::State& state) {
  const std::string dir = tempDir();
  auto store = openStore(dir);
  const Context ctx = Context::Background();
  const std::string hash(64, 'b');
  // Rises each iteration, so every commit writes a new path rather than replacing one.
  int i = 0;
  for (auto _ : state) {
    auto e = store->CommitFile(ctx, pathOf(i++), hash, 4096, "Ann", "", false, Time());
    if (!e) state.SkipWithError(e.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  // Closes the store before its directory is removed.
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CommitFile)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

// Estimates the heap held by the result: every vector slot, plus capacity + 1 bytes for each text
// longer than 15. For example, a 64-character hash adds at least 65 bytes.
size_t bytesOf(const std::vector<protocol::FileEntry>& list) {
  size_t bytes = list.capacity() * sizeof(protocol::FileEntry);
  for (const auto& e : list) {
    // Heap blocks of texts too long for the in-place buffer.
    for (const std::string* s : {&e.Path, &e.SHA256, &e.By}) {
      if (s->capacity() > 15) bytes += s->capacity() + 1;
    }
  }
  return bytes;
}

void BM_ListSinceZero(benchmark::State& state) {
  Store& store = *filled().store;
  const Context ctx = Context::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    auto list = store.ListSince(ctx, 0);
    if (!list || list->size() != static_cast<size_t>(kRows)) {
      state.SkipWithError("wrong answer");
      break;
    }
    // Taken from the last iteration; each one returns the same kRows entries.
    bytes = bytesOf(*list);
    benchmark::DoNotOptimize(list);
  }
  state.counters["entries"] = kRows;
  state.counters["result_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_ListSinceZero)->Unit(benchmark::kMillisecond);

void BM_Lookup(benchmark::State& state) {
  Store& store = *filled().store;
  const Context ctx = Context::Background();
  // Seeding by thread index gives each of the 8 readers its own sequence, and the same one on
  // every run.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
  // Matches the filled rows 1..kRows, so every lookup names a path that exists.
  std::uniform_int_distribution<int> pick(1, kRows);
  for (auto _ : state) {
    auto e = store.Lookup(ctx, pathOf(pick(rng)));
    if (!e) state.SkipWithError(e.error().message().c_str());
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelbrin::index

BENCHMARK_MAIN();
