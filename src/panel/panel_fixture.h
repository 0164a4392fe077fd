// The panel's test fixture: a room server with its panel on a fresh data
// directory, over real HTTP, and the calls a browser and computers make.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "http/client.h"
#include "http/testing.h"
#include "identity/identity.h"
#include "panel/dictionary.h"
#include "panel/handlers.h"
#include "panel/panel.h"
#include "testutil/fixed_clock.h"
#include "testutil/temp_dir.h"

namespace kelbrin::panel::fixture {

using http::testing::TestServer;
using json = nlohmann::json;
using testutil::TempDir;

using testutil::FixedClock;

using Answer = http::testing::Fetched;

struct RGB {
  uint8_t r, g, b;
};

// A w x h PNG coloured by colour(x, y).
inline std::string png(uint32_t w, uint32_t h,
                       const std::function<RGB(uint32_t, uint32_t)>& colour) {
  identity::Pixels px{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 255)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      RGB c = colour(x, y);
      uint8_t* p = &px.rgba[(size_t{y} * w + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  }
  auto out = identity::EncodePNG(px);
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::string();
}

// One part of a multipart form: a file part when filename is set.
struct Part {
  std::string name, value;
  std::optional<std::string> filename;
};

inline constexpr char kBoundary[] = "panel-test-boundary";

// The multipart/form-data body of parts with kBoundary.
inline std::string multipartBody(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name +
            "\"";
    if (p.filename) {
      body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
    }
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("pw", "hemmelig kode \r\n");
    start();
  }

  void start() {
    server_.reset();
    router_ = std::make_unique<http::Router>();
    if (!store_) store_ = std::move(*index::Open(dir_.Join("data")));
    server::Deps deps{.Store = wrapped_ != nullptr ? wrapped_ : store_.get(),
                      .Config = config::Server{.Listen = "127.0.0.1:0",
                                               .Data = dir_.Join("data"),
                                               .AdminPasswordFile = dir_.Join("pw"),
                                               .DiskCeilingBytes = ceiling_,
                                               .WebsiteUpstream = website_upstream_,
                                               .WebsiteTokenFile = website_token_file_},
                      .Now = &clock_,
                      .Env = env_};
    ASSERT_TRUE(server::Mount(router_.get(), deps));
    auto tmpl = pages::Load();
    ASSERT_TRUE(tmpl) << tmpl.error().message();
    panel_ = std::make_shared<panel>(deps, std::move(*tmpl));
    panel_->routes(*router_, panel_);
    // The website editor's routes come later; this one shows what the
    // website session check decides.
    router_->Handle("GET /website-probe", [p = panel_](http::ResponseWriter& w, http::Request& r) {
      if (auto a = p->requireWebsiteSession(w, r)) http::PlainError(w, 200, a->role);
    });
    router_->Handle("GET /broken-page", [p = panel_](http::ResponseWriter& w, http::Request& r) {
      ctemplate::TemplateDictionary dict("broken");
      p->render(w, 200, "no-such-page.html", dict);
    });
    server_ = std::make_unique<TestServer>(router_->AsHandler());
  }

  Answer call(std::string method, std::string path, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = server_->URL(path);
    for (auto& [k, v] : headers) req.header.Set(k, v);
    if (req.method == "POST") {
      req.header.Set("Content-Type", "application/x-www-form-urlencoded");
      http::SetBody(req, std::move(body));
    }
    return http::testing::Fetch(std::move(req));
  }
  Answer get(const std::string& cookie, const std::string& path,
             std::vector<std::pair<std::string, std::string>> h = {}) {
    if (!cookie.empty()) h.emplace_back("Cookie", "kelbrin_session=" + cookie);
    return call("GET", path, "", std::move(h));
  }
  Answer post(const std::string& cookie, const std::string& path, const std::string& form) {
    return call("POST", path, form, {{"Cookie", "kelbrin_session=" + cookie}});
  }

  // Posts body with content_type as the session of cookie, with its length
  // or chunked.
  Answer postBody(const std::string& cookie, const std::string& path, std::string body,
                  const std::string& content_type, bool chunked = false) {
    http::ClientRequest req{.method = "POST", .url = server_->URL(path)};
    req.header.Set("Cookie", "kelbrin_session=" + cookie);
    req.header.Set("Content-Type", content_type);
    http::SetBody(req, std::move(body));
    if (chunked) req.content_length = -1;
    return http::testing::Fetch(std::move(req));
  }
  Answer postForm(const std::string& cookie, const std::string& path,
                  const std::vector<Part>& parts) {
    return postBody(cookie, path, multipartBody(parts),
                    std::string("multipart/form-data; boundary=") + kBoundary);
  }

  // Logs in with the password; gives the session cookie's value.
  std::string login() {
    auto a = call("POST", "/admin/login", "password=hemmelig+kode");
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header.Get("Location"), "/admin");
    return cookieOf(a);
  }
  static std::string cookieOf(const Answer& a) {
    std::smatch m;
    std::string set = a.header.Get("Set-Cookie");
    if (!std::regex_search(set, m, std::regex("kelbrin_session=([0-9a-f]{32})"))) return "";
    return m[1];
  }
  // The CSRF token of a page of the session.
  std::string csrf(const std::string& cookie) {
    auto a = get(cookie, "/admin");
    std::smatch m;
    if (!std::regex_search(a.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{32})\""))) {
      ADD_FAILURE() << "no csrf field";
      return "";
    }
    return m[1];
  }

  // Asks to join as token; gives the new computer's id (status pending).
  std::string join(const std::string& token, const std::string& person = "Anna",
                   const std::string& computer = "Laptop") {
    http::ClientRequest req{.method = "POST", .url = server_->URL("/api/v1/join")};
    http::SetBody(req, json{{"person", person}, {"computer", computer}, {"token", token}}.dump());
    auto a = http::testing::Fetch(std::move(req));
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false).value("machine_id", "");
  }
  std::string enrol(const std::string& token, const std::string& role,
                    std::optional<Time> until = std::nullopt, const std::string& person = "Anna") {
    std::string id = join(token, person);
    EXPECT_TRUE(store_->ApproveWithRole(Context::Background(), id, role, until, clock_.Now()));
    return id;
  }
  index::Machine machine(const std::string& id) {
    return *store_->MachineByID(Context::Background(), id);
  }
  Answer ticket(const std::string& token, bool website = false) {
    return call("POST", website ? "/api/v1/website-ticket" : "/api/v1/admin-ticket", "",
                {{"Authorization", "Bearer " + token}});
  }
  static std::string ticketOf(const Answer& a) {
    return json::parse(a.body, nullptr, false).value("ticket", "");
  }

  TempDir dir_;
  FixedClock clock_;
  std::unique_ptr<index::Store> store_;
  index::Store* wrapped_ = nullptr;  // the panel's store when set: a wrapper of store_
  platform::Env* env_ = nullptr;     // the panel's Env when set
  int64_t ceiling_ = 5'000'000;
  std::string website_upstream_, website_token_file_;
  std::unique_ptr<http::Router> router_;
  std::shared_ptr<panel> panel_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace kelbrin::panel::fixture
