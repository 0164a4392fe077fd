// A share archive past 4 GiB, where ZIP needs its 64-bit records: one
// sparse file committed through the store, read back with the project's
// ZIP reader and with unzip. Slow: several GiB pass through deflate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "http/router.h"
#include "http/testing.h"
#include "index/store.h"
#include "platform/env.h"
#include "protocol/hash.h"
#include "server/server.h"
#include "testutil/temp_dir.h"
#include "zip/reader.h"

namespace kelbrin::server {
namespace {

namespace fs = std::filesystem;

TEST(ShareArchiveLargeTest, AnArchivePastFourGiBReadsBack) {
  // 4 GiB plus 12345 is 4,294,979,641 bytes, just above the 32-bit maximum of 4,294,967,295, so
  // the size fields need ZIP64. If a size were cut to 32 bits it would read back as 12345.
  constexpr int64_t kSize = (int64_t{4} << 30) + 12345;
  testutil::TempDir dir;
  auto store = std::move(*index::Open(dir.Join("data")));
  const std::string big = dir.Join("data/files/Stort/nuller.bin");
  fs::create_directories(fs::path(big).parent_path());
  // ftruncate on the new, empty file makes it kSize bytes of zeros without writing them. Zeros
  // shrink, so the server deflates this member.
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ::close(fd);
  // A second, small member, so the archive holds more than one entry and its sizes are checked
  // together in the map below.
  dir.WriteFile("data/files/Stort/lille.txt", "lille");
  const Time at = Time::FromUnix(1'800'000'000);
  // The content hash is not checked here; the archive is what is tested.
  ASSERT_TRUE(store->CommitFile(Context::Background(), "Stort/nuller.bin",
                                protocol::HashBytes("nuller"), kSize, "Anna", "", false, at));
  ASSERT_TRUE(store->CommitFile(Context::Background(), "Stort/lille.txt",
                                protocol::HashBytes("lille"), 5, "Anna", "", false, at));
  // 32 characters, a form that openShare's isID check lets through to the store lookup.
  const std::string id(32, 'a');
  ASSERT_TRUE(store->As<index::ShareStore>()->CreateShare(
      Context::Background(), {.ID = id, .SourcePath = "Stort", .Title = "Stort", .Created = at}));

  http::Router router;
  ASSERT_TRUE(Mount(&router, Deps{.Store = store.get(),
                                  .Config = config::Server{.Listen = "127.0.0.1:0",
                                                           .Data = dir.Join("data"),
                                                           .AdminPasswordFile = dir.Join("pw"),
                                                           .DiskCeilingBytes = int64_t{1} << 40}}));
  http::testing::TestServer server(router.AsHandler());
  const std::string archive = dir.Join("stort.zip");
  // curl saves the body to the archive path and prints only the HTTP status code, so the output is
  // exactly "200" on success.
  auto fetched = http::testing::RunCommand("curl -sS -o " + archive + " -w '%{http_code}' " +
                                           server.URL("/share/" + id + "/archive"));
  ASSERT_EQ(fetched.output, "200");

  auto reader = zip::ArchiveReader::Open(*platform::Env::Default()->OpenRead(archive));
  ASSERT_TRUE(reader) << reader.error().message();
  std::map<std::string, uint64_t> sizes;
  zip::Entry e;
  std::string buf(1 << 20, '\0');
  // Each entry is read to its end in 1 MiB pieces. Checking the counted bytes against e.size shows
  // that the header's size and the data agree.
  while (*(*reader)->Next(&e)) {
    uint64_t n = 0;
    while (size_t got = *(*reader)->Read(buf)) n += got;
    EXPECT_EQ(n, e.size) << e.name;
    sizes[e.name] = n;
  }
  EXPECT_EQ(sizes, (std::map<std::string, uint64_t>{{"nuller.bin", kSize}, {"lille.txt", 5}}));
  // unzip checks the archive on its own. Its exit status is echoed, and 0 means every member
  // tested good.
  EXPECT_EQ(http::testing::RunCommand("unzip -tq " + archive + " >/dev/null 2>&1; echo $?").output,
            "0\n");
}

}  // namespace
}  // namespace kelbrin::server
