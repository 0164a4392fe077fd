#include "e2e/harness.h"

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "base/hex.h"
#include "base/time.h"
#include "http/client.h"
#include "protocol/hash.h"
#include "protocol/paths.h"
#include "testutil/net.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string& KelbrinExe() {
  static const std::string exe = KELBRIN_EXE;
  return exe;
}

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done,
               std::chrono::milliseconds poll) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
}

// --- Trees ---

std::string HashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "!unreadable";
  protocol::Sha256 sha;
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return sha.Finish();
}

namespace {

// "/"-separated path of p below root.
std::string relativeTo(const fs::path& root, const fs::path& p) {
  return p.lexically_relative(root).generic_string();
}

std::string bundleHash(const fs::path& dir) {
  std::vector<protocol::ManifestFile> members;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = relativeTo(dir, it->path());
    if (protocol::Ignored(rel)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    auto st = it->symlink_status();
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return "!special member " + rel;
    auto clean = protocol::CleanPath(rel);
    if (!clean) return "!bad member name " + rel;
    members.push_back({*clean, HashFile(it->path().string())});
  }
  if (ec) return "!unreadable bundle: " + ec.message();
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.Path < b.Path; });
  auto hash = protocol::ManifestHash(members);
  return hash ? *hash : "!" + hash.error().message();
}

}  // namespace

Result<Tree> ReadTree(const std::string& root, bool skip_ignored) {
  Tree tree;
  std::error_code ec;
  if (!fs::exists(root, ec)) return Errorf("tree {} is missing", root);
  auto put = [&](const std::string& key, std::string hash) {
    auto [it, fresh] = tree.emplace(key, std::move(hash));
    if (!fresh) it->second = "!two names for " + key;
  };
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = relativeTo(root, it->path());
    auto st = it->symlink_status();
    if (skip_ignored && protocol::Ignored(rel)) {
      if (fs::is_directory(st)) it.disable_recursion_pending();
      continue;
    }
    auto clean = protocol::CleanPath(rel);
    std::string key = clean ? *clean : rel;
    if (!clean) {
      put(key, "!name does not clean");
      continue;
    }
    if (fs::is_symlink(st)) {
      put(key, "!link");
    } else if (fs::is_directory(st)) {
      if (protocol::IsQuilloPath(key)) {
        it.disable_recursion_pending();
        put(key, bundleHash(it->path()));
      }
    } else if (fs::is_regular_file(st)) {
      put(key, HashFile(it->path().string()));
    } else {
      put(key, "!special file");
    }
  }
  if (ec) return Errorf("read tree {}: {}", root, ec.message());
  return tree;
}

std::string TreeDiff(const Tree& want, const Tree& got, const std::string& want_name,
                     const std::string& got_name) {
  std::string out;
  for (const auto& [path, hash] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      out += fmt::format("  {:?} only in {}\n", path, want_name);
    } else if (it->second != hash) {
      out += fmt::format("  {:?} differs: {} {} / {} {}\n", path, want_name, hash.substr(0, 12),
                         got_name, it->second.substr(0, 12));
    }
  }
  for (const auto& [path, hash] : got) {
    if (!want.contains(path)) out += fmt::format("  {:?} only in {}\n", path, got_name);
  }
  return out;
}

void WriteFile(const std::string& path, std::string_view data, bool direct) {
  fs::path p(path);
  fs::create_directories(p.parent_path());
  // The content goes in under a name that the client ignores (an office
  // lock file) and is renamed into place, as editors save.
  std::string target = direct ? path : (p.parent_path() / ("~$" + p.filename().string())).string();
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  if (!direct) fs::rename(target, path);
}

void WriteRandomFile(const std::string& path, int64_t size, uint64_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::string block(1 << 20, '\0');
  for (int64_t left = size; left > 0;) {
    for (size_t j = 0; j + 8 <= block.size(); j += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + j, &v, 8);
    }
    auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= static_cast<int64_t>(n);
  }
}

// --- HTTP ---

namespace {

Result<Answer> exchange(http::ClientRequest req, const std::string& ca_file) {
  ASSIGN_OR_RETURN(auto client, http::Client::New({.ca_file = ca_file,
                                                   .request_timeout = std::chrono::seconds(10)}));
  ASSIGN_OR_RETURN(auto resp, client.Do(Context::Background(), std::move(req)));
  Answer answer;
  answer.status = resp.Status();
  RETURN_IF_ERROR(resp.Copy([&](std::string_view piece) -> Result<void> {
    answer.body.append(piece);
    return Ok();
  }));
  return answer;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::string tail(const std::string& text, size_t n = 3000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Sends the termination signal and waits up to limit for exit status 0.
Result<void> stopProcess(testutil::BackgroundProcess& proc, const std::string& what,
                         std::chrono::milliseconds limit = 15s) {
  proc.Signal(SIGTERM);
  auto r = proc.WaitFor(limit);
  if (!r) {
    proc.Signal(SIGKILL);
    (void)proc.Wait();
    return Errorf("{} did not stop within {} ms", what, limit.count());
  }
  if (r->exit_status != 0) {
    return Errorf("{} stopped with status {}: {}", what, r->exit_status, tail(r->err));
  }
  return Ok();
}

std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::string raw(bytes, '\0');
  for (auto& c : raw) c = static_cast<char>(rd() & 0xff);
  return HexEncode(std::string_view(raw));
}

}  // namespace

Result<Answer> Get(const std::string& url, const std::string& ca_file, const std::string& token) {
  http::ClientRequest req;
  req.url = url;
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  return exchange(std::move(req), ca_file);
}

Result<Answer> PostJSON(const std::string& url, const std::string& body,
                        const std::string& ca_file) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.content_length = static_cast<int64_t>(body.size());
  http::SetBody(req, body);
  return exchange(std::move(req), ca_file);
}

// --- Room ---

Room::Room(std::string dir, int64_t disk_ceiling)
    : dir_(std::move(dir)), disk_ceiling_(disk_ceiling) {
  fs::create_directories(dir_ + "/data");
  WriteFile(dir_ + "/admin-password", "not-used-by-these-tests\n", true);
}

Room::~Room() {
  if (proc_) Kill();
}

std::string Room::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string Room::Log() const { return past_log_ + (proc_ ? proc_->Out() + proc_->Err() : ""); }

bool Room::Running() { return proc_ && proc_->Running(); }

Result<void> Room::startOnce() {
  WriteFile(dir_ + "/server.toml",
            fmt::format("listen = \"127.0.0.1:{}\"\ndata = \"{}/data\"\n"
                        "admin_password_file = \"{}/admin-password\"\n"
                        "disk_ceiling_bytes = {}\n",
                        port_, dir_, dir_, disk_ceiling_),
            true);
  if (proc_) past_log_ += proc_->Out() + proc_->Err();
  proc_ = std::make_unique<testutil::BackgroundProcess>(
      KelbrinExe(), std::vector<std::string>{"serve", "-config", dir_ + "/server.toml"});
  if (!proc_->Started()) return Error::New("serve did not start");
  bool up = WaitUntil(
      15s,
      [&] {
        if (!proc_->Running()) return true;
        auto a = Get(URL() + "/healthz");
        return a && a->status == 200;
      },
      20ms);
  if (!proc_->Running()) {
    std::string err = proc_->Err();
    if (contains(err, "in use")) return Errorf("port taken: {}", err);
    return Errorf("serve ended at start: {}", tail(err));
  }
  if (!up) return Error::New("serve did not answer its health check within 15 s");
  return Ok();
}

Result<void> Room::Start() {
  if (Running()) return Ok();
  const bool keep_port = port_ != 0;
  Result<void> last = Ok();
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!keep_port) port_ = testutil::FreeLoopbackPort();
    last = startOnce();
    if (last || !contains(last.error().message(), "port taken")) return last;
    std::this_thread::sleep_for(keep_port ? 200ms : 10ms);
  }
  return last;
}

Result<void> Room::Stop() {
  if (!Running()) return Ok();
  return stopProcess(*proc_, "serve");
}

void Room::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  (void)proc_->Wait();
}

Result<void> Room::WithStore(const std::function<Result<void>(index::Store&)>& fn) {
  ASSIGN_OR_RETURN(auto store, index::Open(dir_ + "/data"));
  auto result = fn(*store);
  auto closed = store->Close();
  RETURN_IF_ERROR(result);
  return closed;
}

Result<std::string> Room::Invite() {
  std::string code = randomHex(16);
  RETURN_IF_ERROR(WithStore([&](index::Store& store) {
    return store.CreateInvite(Context::Background(), index::HashSecret(code),
                              Now().Add(std::chrono::hours(1)));
  }));
  return code;
}

Result<Tree> Room::IndexTree() {
  Tree tree;
  RETURN_IF_ERROR(WithStore([&](index::Store& store) -> Result<void> {
    ASSIGN_OR_RETURN(auto entries, store.ListSince(Context::Background(), 0));
    for (const auto& e : entries) {
      if (e.Deleted) {
        tree.erase(e.Path);
      } else {
        tree[e.Path] = e.SHA256;
      }
    }
    return Ok();
  }));
  return tree;
}

Result<index::Machine> Room::MachineNamed(const std::string& computer) {
  index::Machine found;
  RETURN_IF_ERROR(WithStore([&](index::Store& store) -> Result<void> {
    ASSIGN_OR_RETURN(auto machines, store.ListMachines(Context::Background()));
    for (auto& m : machines) {
      if (m.Computer == computer) {
        found = std::move(m);
        return Ok();
      }
    }
    return Errorf("no computer named {}", computer);
  }));
  return found;
}

// --- Computer ---

Computer::Computer(std::string dir, ComputerOptions options)
    : dir_(std::move(dir)),
      config_(dir_ + "/client.toml"),
      folder_(dir_ + "/folder"),
      state_(dir_ + "/state"),
      opt_(std::move(options)) {
  fs::create_directories(folder_);
  WriteFile(config_,
            fmt::format("server = \"{}\"\nfolder = \"{}\"\nperson = \"{}\"\ncomputer = \"{}\"\n"
                        "state = \"{}\"\nca_file = \"{}\"\ninvite = \"{}\"\n",
                        opt_.server, folder_, opt_.person, opt_.computer, state_, opt_.ca_file,
                        opt_.invite),
            true);
}

Computer::~Computer() {
  if (proc_) Kill();
}

Result<void> Computer::Start() {
  if (Running()) return Ok();
  if (proc_) {
    past_out_ += proc_->Out();
    past_err_ += proc_->Err();
  }
  stopped_ = false;
  std::vector<std::string> args{"run", "-config", config_};
  if (!opt_.dashboard) args.push_back("-no-browser");
  if (opt_.debug) args.push_back("-debug");
  proc_ = std::make_unique<testutil::BackgroundProcess>(KelbrinExe(), args);
  if (!proc_->Started()) return Error::New("run did not start");
  return Ok();
}

Result<void> Computer::Stop() {
  stopped_ = true;
  if (!Running()) return Ok();
  return stopProcess(*proc_, "run " + opt_.computer);
}

void Computer::Kill() {
  stopped_ = true;
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  (void)proc_->Wait();
}

void Computer::Signal(int sig) {
  if (proc_) proc_->Signal(sig);
}

bool Computer::Running() { return proc_ && proc_->Running(); }

std::string Computer::Log() const {
  return past_out_ + past_err_ + (proc_ ? proc_->Out() + proc_->Err() : "");
}

std::string Computer::Err() const { return past_err_ + (proc_ ? proc_->Err() : ""); }

ClientStatus Computer::Status() const {
  ClientStatus s;
  auto v = nlohmann::json::parse(testutil::ReadFile(state_ + "/status.json"), nullptr, false);
  if (!v.is_object()) return s;
  auto text = [&](const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.state = text("state");
  s.message = text("message");
  s.conflict_path = text("conflict_path");
  if (auto it = v.find("files_changed"); it != v.end() && it->is_number_integer()) {
    s.files_changed = it->get<int64_t>();
  }
  return s;
}

// --- Convergence ---

std::string Divergence(Room& room, const std::vector<Computer*>& computers, const Tree* want) {
  auto index = room.IndexTree();
  if (!index) return "server index: " + index.error().message();
  auto server = ReadTree(room.files(), false);
  if (!server) return "server tree: " + server.error().message();
  std::string out;
  if (std::string d = TreeDiff(*index, *server, "index", "server tree"); !d.empty()) {
    out += "server tree against its index:\n" + d;
  }
  if (want != nullptr) {
    if (std::string d = TreeDiff(*want, *server, "expected", "server"); !d.empty()) {
      out += "server against the expected tree:\n" + d;
    }
  }
  for (Computer* c : computers) {
    auto local = ReadTree(c->folder(), true);
    if (!local) {
      out += c->name() + ": " + local.error().message() + "\n";
    } else if (std::string d = TreeDiff(*server, *local, "server", c->name()); !d.empty()) {
      out += c->name() + " against the server:\n" + d;
    }
  }
  return out;
}

std::string WaitConverged(Room& room, const std::vector<Computer*>& computers,
                          std::chrono::milliseconds limit, const Tree* want) {
  std::string last, ended;
  auto done = [&] {
    for (Computer* c : computers) {
      if (!c->Running()) ended += c->name() + " is not running\n";
    }
    if (!room.Running()) ended += "the server is not running\n";
    return !ended.empty() || (last = Divergence(room, computers, want)).empty();
  };
  if (WaitUntil(limit, done, 200ms) && ended.empty()) return "";
  std::string out = ended.empty()
                        ? fmt::format("not converged within {} ms:\n{}", limit.count(), last)
                        : ended + last;
  for (Computer* c : computers) {
    auto s = c->Status();
    out += fmt::format("--- {} (status {} - {}):\n{}\n", c->name(), s.state, s.message,
                       tail(c->Log(), 1500));
  }
  out += "--- server:\n" + tail(room.Log(), 1500) + "\n";
  return out;
}

// --- TLS ---

namespace {

Result<void> openssl(const std::vector<std::string>& args) {
  auto r = testutil::RunProcess(OPENSSL_EXE, args);
  if (r.exit_status != 0) {
    return Errorf("openssl {}: status {}: {}", args.empty() ? "" : args[0], r.exit_status, r.err);
  }
  return Ok();
}

}  // namespace

Result<TestCA> MakeTestCA(const std::string& dir) {
  fs::create_directories(dir);
  const std::string conf = dir + "/openssl.cnf";
  WriteFile(conf,
            "[req]\n"
            "distinguished_name = dn\n"
            "prompt = no\n"
            "[dn]\n"
            "CN = Kelbrin end-to-end test CA\n"
            "[ca_ext]\n"
            "basicConstraints = critical,CA:TRUE\n"
            "keyUsage = critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier = hash\n"
            "[server_ext]\n"
            "basicConstraints = critical,CA:FALSE\n"
            "keyUsage = critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage = serverAuth\n"
            "subjectAltName = IP:127.0.0.1\n"
            "subjectKeyIdentifier = hash\n"
            "authorityKeyIdentifier = keyid\n",
            true);
  TestCA ca{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr";
  RETURN_IF_ERROR(openssl({"req", "-x509", "-config", conf, "-extensions", "ca_ext", "-newkey",
                           "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                           ca_key, "-out", ca.ca_cert, "-days", "2"}));
  RETURN_IF_ERROR(openssl({"req", "-new", "-config", conf, "-subj", "/CN=127.0.0.1", "-newkey",
                           "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                           ca.server_key, "-out", csr}));
  RETURN_IF_ERROR(openssl({"x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca_key,
                           "-set_serial", "2", "-days", "2", "-extfile", conf, "-extensions",
                           "server_ext", "-out", ca.server_cert}));
  return ca;
}

TlsProxy::TlsProxy(std::string dir, TestCA ca, std::string upstream)
    : dir_(std::move(dir)), ca_(std::move(ca)), upstream_(std::move(upstream)) {
  fs::create_directories(dir_);
}

TlsProxy::~TlsProxy() { Stop(); }

bool TlsProxy::Available() {
  std::error_code ec;
  return fs::exists(NGINX_EXE, ec) && fs::exists(OPENSSL_EXE, ec);
}

std::string TlsProxy::URL() const { return fmt::format("https://127.0.0.1:{}", port_); }

Result<void> TlsProxy::startOnce() {
  const std::string d = dir_;
  // As the super-user nginx hands its workers to an unprivileged user, who
  // could not enter the test's private directories.
  std::string user = geteuid() == 0 ? "user root;\n" : "";
  WriteFile(d + "/nginx.conf",
            fmt::format(R"({user}daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    client_max_body_size 0;
    location / {{
      proxy_pass {upstream};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-Proto https;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_read_timeout 300s;
      proxy_send_timeout 300s;
    }}
  }}
}}
)",
                        fmt::arg("user", user), fmt::arg("d", d), fmt::arg("port", port_),
                        fmt::arg("cert", ca_.server_cert), fmt::arg("key", ca_.server_key),
                        fmt::arg("upstream", upstream_)),
            true);
  fs::remove(d + "/error.log");
  proc_ = std::make_unique<testutil::BackgroundProcess>(
      NGINX_EXE,
      std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
  if (!proc_->Started()) return Error::New("nginx did not start");
  bool up = WaitUntil(
      10s,
      [&] {
        if (!proc_->Running()) return true;
        auto a = Get(URL() + "/healthz", ca_.ca_cert);
        return a.has_value();
      },
      20ms);
  std::string log = testutil::ReadFile(d + "/error.log") + proc_->Err();
  if (!proc_->Running()) {
    if (contains(log, "in use")) return Errorf("port taken: {}", log);
    return Errorf("nginx ended at start: {}", tail(log));
  }
  if (!up) return Errorf("nginx did not answer within 10 s: {}", tail(log));
  return Ok();
}

Result<void> TlsProxy::Start() {
  Result<void> last = Ok();
  for (int attempt = 0; attempt < 20; ++attempt) {
    port_ = testutil::FreeLoopbackPort();
    last = startOnce();
    if (last || !contains(last.error().message(), "port taken")) return last;
  }
  return last;
}

void TlsProxy::Stop() {
  if (!proc_ || !proc_->Running()) return;
  // nginx ends quickly on the termination signal; the kill is a last resort.
  proc_->Signal(SIGTERM);
  if (!proc_->WaitFor(10s)) {
    proc_->Signal(SIGKILL);
    (void)proc_->Wait();
  }
}

}  // namespace kelbrin::e2e
