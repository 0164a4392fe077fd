/*
 * Runs a real room server for client tests: the index store opened on the data directory, the
 * server's routes mounted on a router, and a test HTTP server in front of them. Each request first
 * goes to the optional observer, then to the optional interceptor, then to the routes.
 * approvedEngine enrolls an engine and approves it in the store, so tests start with an active
 * computer.
 */
#include "client/room_testing.h"

#include <gtest/gtest.h>

#include "server/server.h"

namespace kelbrin::client {

TestRoom::TestRoom(std::string data_dir, int64_t ceiling) : data_(std::move(data_dir)) {
  store_ = MUST(index::Open(data_));
  router_ = std::make_unique<http::Router>();
  server::Deps deps;
  deps.Store = store_.get();
  deps.Config = config::Server{.Listen = "127.0.0.1:0",
                               .Data = data_,
                               .AdminPasswordFile = data_ + "/admin-password",
                               .DiskCeilingBytes = ceiling};
  MUST(server::Mount(router_.get(), deps));
  routes_ = router_->AsHandler();
  server_ = std::make_unique<http::testing::TestServer>(
      [this](http::ResponseWriter& w, http::Request& r) {
        std::function<void(http::Request&)> see;
        std::function<bool(http::ResponseWriter&, http::Request&)> answer;
        {
          std::scoped_lock l(mu_);
          see = see_;
          answer = answer_;
        }
        if (see) see(r);
        // When the interceptor returns true it has already answered, and the routes are skipped.
        if (answer && answer(w, r)) return;
        routes_(w, r);
      });
}

void TestRoom::intercept(std::function<bool(http::ResponseWriter&, http::Request&)> answer) {
  std::scoped_lock l(mu_);
  answer_ = std::move(answer);
}

void TestRoom::onRequest(std::function<void(http::Request&)> see) {
  std::scoped_lock l(mu_);
  see_ = std::move(see);
}

TestRoom::~TestRoom() = default;

void TestRoom::approve(const Engine& e) {
  ASSERT_FALSE(e.machineID.empty()) << "the engine has not enrolled";
  auto approved = store_->Approve(Context::Background(), e.machineID, Now());
  ASSERT_TRUE(approved) << approved.error().message();
}

config::Client TestRoom::clientConfig(const std::string& folder, const std::string& state,
                                      const std::string& person) const {
  return config::Client{.Server = URL(),
                        .Folder = folder,
                        .Person = person,
                        .Computer = person + "-pc",
                        .State = state};
}

std::unique_ptr<Engine> TestRoom::approvedEngine(const std::string& folder,
                                                 const std::string& state,
                                                 const std::string& person) {
  auto e = MUST(newEngine(*platform::Env::Default(), clientConfig(folder, state, person)));
  const Context ctx = Context::Background();
  // Enrolling must come first: it gives the engine the machineID that approve asserts is set.
  EXPECT_EQ(MUST(e->postJoin(ctx)), "pending");
  approve(*e);
  EXPECT_EQ(MUST(e->getJoin(ctx)), "active");
  return e;
}

}  // namespace kelbrin::client
