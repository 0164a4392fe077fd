/*
 * Exercises Build end to end inside a temporary folder, with small shell scripts as the renderer.
 * The fixture provides a source holding a model and scripts that record their arguments and print
 * chosen output. The tests check which inputs reach the renderer, how its report, messages and
 * exit decide the result, how it is found, and that cancelling ctx ends it.
 */
#include "website/build.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/errors.h"
#include "testutil/temp_dir.h"

namespace kelbrin::website {
namespace {

namespace fs = std::filesystem;

class BuildTest : public ::testing::Test {
 protected:
  // Each test starts with a valid source holding a model and an output path that does not exist
  // yet.
  void SetUp() override {
    tmp_.WriteFile("site/model.site-model", "{}");
    source_ = tmp_.Join("site");
    output_ = tmp_.Join("out");
  }
  // A renderer that records its arguments in "args" (one a line), then
  // runs body.
  std::string renderer(const std::string& body) {
    // Each argument is written on its own line to args before body runs, so the args file appears
    // only once the renderer has started.
    std::string path = tmp_.WriteFile(
        "bin/renderer", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + tmp_.Join("args") + "\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A renderer printing a complete report naming output.
  std::string reporting(const std::string& output) {
    // The extra key shows that report fields the decoder does not know are ignored.
    return renderer("echo '{\"ok\":true,\"version\":\"9.1\",\"output\":\"" + output +
                    "\",\"pages\":2,\"files\":3,\"report\":{\"ok\":true,\"issues\":[]},"
                    "\"extra\":[1]}'\n");
  }
  // True once any renderer has started in this test, since every script writes args first.
  bool ran() const { return fs::exists(tmp_.Join("args")); }
  Result<BuildResult> build(const std::string& renderer) {
    return Build(Context::Background(), *platform::Env::Default(), source_, output_, renderer);
  }

  testutil::TempDir tmp_;
  std::string source_, output_;
};

TEST_F(BuildTest, RunsTheRendererAndTakesItsReport) {
  auto got = build(reporting(output_));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Version, "9.1");
  EXPECT_EQ(got->Output, output_);
  EXPECT_EQ(got->Pages, 2);
  EXPECT_EQ(got->Files, 3);
  // The expected argument list contains the resolved model path and output, in the order Build
  // passes them.
  EXPECT_EQ(tmp_.Read("args"), "build\n" + source_ + "/model.site-model\n--output\n" + output_ +
                                   "\n--replace\n--quiet\n--json\n");
  // Neither Build nor this script creates the output, so it must still be missing.
  EXPECT_FALSE(fs::exists(output_)) << "the output is the renderer's to make";
}

TEST_F(BuildTest, RelativePathsAreMadeAbsolute) {
  std::string renderer = reporting(output_);
  fs::path was = fs::current_path();
  // The current directory is restored before any assertion, so an early return cannot leave it
  // changed.
  fs::current_path(tmp_.path());
  // "./x/../out" names tmp/out although x does not exist, so the path is cleaned as text before
  // any lookup.
  auto got =
      Build(Context::Background(), *platform::Env::Default(), "site/", "./x/../out", renderer);
  fs::current_path(was);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Output, output_);
}

TEST_F(BuildTest, SourceChecks) {
  tmp_.WriteFile("plain", "x");
  tmp_.WriteFile("nomodel/readme", "x");
  tmp_.WriteFile("dirmodel/model.site-model/x", "x");
  tmp_.WriteFile("elsewhere.json", "{}");
  fs::create_directory(tmp_.Join("linkmodel"));
  // A link named model.site-model that points at a regular file must still fail the regular-file
  // test.
  fs::create_symlink(tmp_.Join("elsewhere.json"), tmp_.Join("linkmodel/model.site-model"));
  struct Case {
    std::string source, output, want;
  };
  const Case cases[] = {
      {"", output_, "website build needs -source and -output"},
      {source_, "", "website build needs -source and -output"},
      {tmp_.Join("missing"), output_, "website source: "},
      {tmp_.Join("plain"), output_, "website source must be a directory"},
      {tmp_.Join("nomodel"), output_, "website source needs model.site-model"},
      {tmp_.Join("dirmodel"), output_, "website source needs model.site-model"},
      {tmp_.Join("linkmodel"), output_, "website source needs model.site-model"},
      {source_, tmp_.Join("missing/out"), "website output parent: "},
  };
  // Every case must fail before the renderer starts, which ran() confirms.
  std::string r = reporting(output_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.output);
    auto got = Build(Context::Background(), *platform::Env::Default(), c.source, c.output, r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    EXPECT_FALSE(ran());
  }
  // The wrapped error keeps its not-exist cause beneath the added prefix.
  auto missing =
      Build(Context::Background(), *platform::Env::Default(), tmp_.Join("missing"), output_, r);
  EXPECT_TRUE(Is(missing.error(), platform::ErrNotExist)) << "the cause stays recognisable";
}

TEST_F(BuildTest, OutputAndSourceMayNotHoldEachOther) {
  // Links lead in and out; containment is judged on resolved paths.
  fs::create_directories(tmp_.Join("site/sub"));
  fs::create_directories(tmp_.Join("links"));
  fs::create_directory_symlink(tmp_.Join("site"), tmp_.Join("links/to-site"));
  fs::create_directory_symlink(tmp_.Join("site/sub"), tmp_.Join("links/to-sub"));
  fs::create_directory_symlink(tmp_.path(), tmp_.Join("links/to-top"));
  const std::string refused =
      "website output must be outside the source tree and cannot contain it";
  struct Case {
    std::string output;
    bool ok;
  };
  // The two allowed outputs, "site-out" and "sit", share a prefix with "site" without lying in it
  // or holding it.
  const Case cases[] = {
      {source_, false},
      {source_ + "/", false},
      {source_ + "/built", false},
      {source_ + "/sub/built", false},
      {tmp_.path(), false},
      {tmp_.Join("links/to-site"), false},    // a link to the source
      {tmp_.Join("links/to-site/x"), false},  // below a link to it
      {tmp_.Join("links/to-sub"), false},     // a link into it
      {tmp_.Join("links/to-top"), false},     // a link to what holds it
      {tmp_.Join("site-out"), true},          // a shared prefix is not containment
      {tmp_.Join("sit"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Removing args first makes ran() reflect only the current case.
    fs::remove(tmp_.Join("args"));
    output_ = c.output;
    // The script prints text that is not JSON. An allowed output therefore fails only after the
    // renderer ran, with an invalid-report error, while a refused one fails before it starts.
    auto got = build(renderer("echo not-json\n"));
    ASSERT_FALSE(got);
    if (c.ok) {
      EXPECT_TRUE(got.error().message().starts_with("invalid Quillo build report"))
          << got.error().message();
      EXPECT_TRUE(ran());
    } else {
      EXPECT_EQ(got.error().message(), refused);
      EXPECT_FALSE(ran());
    }
  }
}

TEST_F(BuildTest, OutputThroughALinkIsComparedResolved) {
  // via links to real. via/out exists and resolves fully to real/out; via/new does not exist, so
  // only its parent resolves, giving real/new.
  fs::create_directories(tmp_.Join("real/out"));
  fs::create_directory_symlink(tmp_.Join("real"), tmp_.Join("via"));
  // A link as the parent, and as the output itself.
  for (std::string given : {tmp_.Join("via/out"), tmp_.Join("via/new")}) {
    SCOPED_TRACE(given);
    output_ = given;
    // The expected path is real plus the last part of given, so tmp/via/new becomes tmp/real/new.
    std::string resolved = tmp_.Join("real") + given.substr(given.rfind('/'));
    auto got = build(reporting(resolved));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Output, resolved);
    // A report that repeats the unresolved path does not match the path passed and is refused.
    auto unresolved = build(reporting(given));
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().message(), "Quillo reported a failed or incomplete build");
  }
  fs::create_directory_symlink(tmp_.Join("real/out"), tmp_.Join("out-link"));
  output_ = tmp_.Join("out-link");
  // An output that is itself a link to a folder is passed as the folder's resolved path.
  auto linked = build(reporting(tmp_.Join("real/out")));
  ASSERT_TRUE(linked) << linked.error().message();
  // A dangling link as the output cannot be resolved.
  fs::create_directory_symlink(tmp_.Join("nowhere"), tmp_.Join("dangling"));
  // A dangling link passes Lstat but fails RealPath, giving the "website output: " error.
  output_ = tmp_.Join("dangling");
  auto dangling = build(reporting(output_));
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().message().starts_with("website output: "))
      << dangling.error().message();
}

TEST_F(BuildTest, WhatTheRendererSaysDecides) {
  const std::string good_rest = "\"version\":\"1\",\"pages\":1,\"files\":1";
  // The helper builds a full report from its four varying parts; the other cases write their lines
  // raw.
  auto report = [&](const std::string& ok, const std::string& output, const std::string& rep_ok,
                    const std::string& issues) {
    return "echo '{\"ok\":" + ok + "," + good_rest + ",\"output\":\"" + output +
           "\",\"report\":{\"ok\":" + rep_ok + ",\"issues\":" + issues + "}}'\n";
  };
  const std::string incomplete = "Quillo reported a failed or incomplete build";
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // "" for success; a prefix of the error otherwise
  };
  // "keys in any case" succeeds with differently cased keys and no version, counts or issues,
  // while "no report" fails. The size cases write one byte more than kMaxReport (16777216) and
  // kMaxMessages (1048576).
  const Case cases[] = {
      {"complete", report("true", output_, "true", "[]"), ""},
      {"issues", report("true", output_, "true", "[{\"page\":\"a.html\"}]"), incomplete},
      {"issue of any shape", report("true", output_, "true", "[\"x\"]"), incomplete},
      {"not ok", report("false", output_, "true", "[]"), incomplete},
      {"report not ok", report("true", output_, "false", "[]"), incomplete},
      {"other output", report("true", output_ + "2", "true", "[]"), incomplete},
      {"no report", "echo '{\"ok\":true,\"output\":\"" + output_ + "\"}'\n", incomplete},
      {"keys in any case",
       "echo '{\"OK\":true,\"Output\":\"" + output_ + "\",\"Report\":{\"Ok\":true}}'\n", ""},
      {"not JSON", "echo 'Built 3 pages'\n", "invalid Quillo build report: "},
      {"two values", report("true", output_, "true", "[]") + "echo '{}'\n",
       "invalid Quillo build report: "},
      {"wrong type", "echo '{\"ok\":\"yes\"}'\n", "invalid Quillo build report: "},
      {"issues not a list", report("true", output_, "true", "{}"), "invalid Quillo build report: "},
      {"message on standard error", "echo '  model is broken ' >&2\necho ignored\nexit 1\n",
       "Quillo build failed: model is broken"},
      {"message on standard output only", "echo ' no pages found '\nexit 4\n",
       "Quillo build failed: no pages found"},
      {"no message", "exit 5\n", "Quillo build failed: renderer exited with status 5"},
      {"killed", "kill -KILL $$\n", "Quillo build failed: renderer ended by signal 9"},
      {"report too large", "head -c 16777217 /dev/zero\n",
       "Quillo build failed: renderer wrote more than 16777216 bytes of report"},
      {"messages too large", "head -c 1048577 /dev/zero >&2\nexit 1\n",
       "Quillo build failed: renderer wrote more than 1048576 bytes of messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build(renderer(c.body));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
  }
}

TEST_F(BuildTest, FindingTheRenderer) {
  auto missing = build(tmp_.Join("bin/none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Quillo renderer not found: "));
  EXPECT_TRUE(Is(missing.error(), platform::ErrNotExist));

  // A bare name is looked up on the search path, never in the current
  // directory; the empty name means "quillo".
  tmp_.WriteFile("bin/quillo", "#!/bin/sh\necho '{\"ok\":true,\"output\":\"" + output_ +
                                   "\",\"report\":{\"ok\":true}}'\n");
  ::chmod(tmp_.Join("bin/quillo").c_str(), 0755);
  // PATH and the current directory are saved and restored before any assertion, so a failure
  // cannot leave them changed.
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  fs::path was = fs::current_path();
  fs::current_path(tmp_.Join("bin"));
  ::setenv("PATH", ("/nonexistent:.:" + path).c_str(), 1);
  // With bin as the current directory and "." on PATH, the bare name must still not be found.
  auto not_here = build("");
  ::setenv("PATH", (tmp_.Join("bin") + ":" + path).c_str(), 1);
  // With bin on PATH, both the empty name and "quillo" find the script.
  auto found = build("");
  auto named = build("quillo");
  ::setenv("PATH", path.c_str(), 1);
  fs::current_path(was);
  ASSERT_FALSE(not_here);
  EXPECT_TRUE(not_here.error().message().starts_with("Quillo renderer not found: "));
  EXPECT_TRUE(found) << found.error().message();
  EXPECT_TRUE(named) << named.error().message();
}

TEST_F(BuildTest, EndsTheRendererWithItsContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread waits for args, so the cancel reaches a renderer that is already running.
  std::thread stop([&, cancel = cancel] {
    while (!fs::exists(tmp_.Join("args"))) std::this_thread::yield();
    cancel();
  });
  // sleep 600 would hold the test for ten minutes; only the cancel can end it sooner.
  auto got = Build(ctx, *platform::Env::Default(), source_, output_, renderer("sleep 600\n"));
  stop.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Quillo build failed: ")) << got.error().message();
  // The cancel cause survives the added message.
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
}

}  // namespace
}  // namespace kelbrin::website
