// Two computers, Anne's and Bo's, keeping their own folders in step with
// one real room server in the test process.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/engine.h"
#include "client/room_testing.h"
#include "testutil/temp_dir.h"

namespace kelbrin::client {

class TwoComputers : public testing::Test {
 protected:
  void SetUp() override {
    room_ = std::make_unique<TestRoom>(tmp_.Join("data"), ceiling_);
    a_ = engine("a", "Anne");
    b_ = engine("b", "Bo");
  }

  std::unique_ptr<Engine> engine(const std::string& name, const std::string& person) {
    auto e = room_->approvedEngine(tmp_.Join(name), tmp_.Join(name + "-state"), person);
    e->outLine = [this, name](std::string_view line) {
      lines_.push_back(name + ": " + std::string(line));
    };
    return e;
  }
  // A fresh engine on the folder and state of an earlier one, as after a
  // restart.
  std::unique_ptr<Engine> restarted(const std::string& name, const std::string& person) {
    auto e = newEngine(*platform::Env::Default(),
                       room_->clientConfig(tmp_.Join(name), tmp_.Join(name + "-state"), person));
    EXPECT_TRUE(e) << e.error().message();
    (*e)->outLine = [](std::string_view) {};
    return std::move(*e);
  }

  void turn(Engine& e) {
    auto r = e.reconcile(ctx_);
    ASSERT_TRUE(r) << r.error().message();
  }
  static void put(const Engine& e, const std::string& rel, const std::string& data) {
    const std::filesystem::path p = e.abs(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string read(const Engine& e, const std::string& rel) {
    return testutil::ReadFile(e.abs(rel));
  }
  static bool has(const Engine& e, const std::string& rel) {
    return std::filesystem::exists(std::filesystem::symlink_status(e.abs(rel)));
  }
  // Names in a folder of the engine (relative to the shared folder).
  static std::vector<std::string> names(const Engine& e, const std::string& dir = "") {
    std::vector<std::string> out;
    for (const auto& d : std::filesystem::directory_iterator(e.abs(dir))) {
      out.push_back(d.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string server(const std::string& rel) const {
    return testutil::ReadFile(room_->files() + "/" + rel);
  }
  bool serverHas(const std::string& rel) const {
    return std::filesystem::exists(room_->files() + "/" + rel);
  }
  int64_t serverGeneration() { return MUST(room_->store().Generation(ctx_)); }

  int64_t ceiling_ = int64_t{1} << 32;  // the room's disk ceiling
  const Context ctx_ = Context::Background();
  testutil::TempDir tmp_;
  std::unique_ptr<TestRoom> room_;
  std::unique_ptr<Engine> a_, b_;
  std::vector<std::string> lines_;
};

}  // namespace kelbrin::client
