// A real room server inside a test process, for the client's tests: a
// store on a data directory, the server's routes, real HTTP on 127.0.0.1
// port 0, and engines enrolled and approved against it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/engine.h"
#include "http/router.h"
#include "http/testing.h"
#include "index/store.h"

namespace kelbrin::client {

class TestRoom {
 public:
  // Serves the data directory (created when missing) with a disk ceiling.
  explicit TestRoom(std::string data_dir, int64_t ceiling = int64_t{1} << 32);
  ~TestRoom();
  TestRoom(const TestRoom&) = delete;
  TestRoom& operator=(const TestRoom&) = delete;

  // "http://127.0.0.1:<port>" of the running server.
  std::string URL() const { return server_->URL(""); }
  index::Store& store() { return *store_; }
  // The server's copy of the shared tree.
  std::string files() const { return data_ + "/files"; }

  // Runs see on the server's thread for every request before the server
  // answers it: to record what a client sent, or to change the local
  // folder at that moment. An empty function stops it.
  void onRequest(std::function<void(http::Request&)> see);

  // Gives every request to answer first: when it gives true it has
  // answered, else the room answers. answer may hand the request, or one
  // made from it, to serve. An empty function stops it.
  void intercept(std::function<bool(http::ResponseWriter&, http::Request&)> answer);
  // The room's own answer.
  void serve(http::ResponseWriter& w, http::Request& r) { routes_(w, r); }

  // Approves the computer the engine enrolled as.
  void approve(const Engine& e);

  // A configuration for a computer keeping folder in step with this room,
  // its state in state.
  config::Client clientConfig(const std::string& folder, const std::string& state,
                              const std::string& person = "Tester") const;
  // An engine for folder and state, enrolled and approved.
  std::unique_ptr<Engine> approvedEngine(const std::string& folder, const std::string& state,
                                         const std::string& person = "Tester");

 private:
  std::string data_;
  std::unique_ptr<index::Store> store_;
  std::unique_ptr<http::Router> router_;
  std::mutex mu_;
  std::function<void(http::Request&)> see_;                            // guarded by mu_
  std::function<bool(http::ResponseWriter&, http::Request&)> answer_;  // guarded by mu_
  http::Handler routes_;
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace kelbrin::client
