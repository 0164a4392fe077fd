/*
 * Drives the program under test as separate processes, each in its own directory: a server (Room),
 * sync clients (Computer), a local dashboard (Dashboard), and an nginx TLS front (TlsProxy) signed
 * by a throwaway openssl CA. Each class writes its config file, starts its executable as a
 * BackgroundProcess and, where it waits at all, polls until the process answers or prints its
 * address. Start methods retry when the error text shows a port collision. Folder contents are
 * compared as Trees mapping cleaned relative paths to file hashes or "!"-prefixed problem markers.
 * Divergence and WaitConverged use these to check the server's index, the server's files and every
 * client folder against one another.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "base/strings.h"
#include "base/time.h"
#include "http/client.h"
#include "protocol/hash.h"
#include "protocol/paths.h"
#include "testutil/net.h"
#include "testutil/temp_dir.h"

// Declared here so Dashboard::environment can copy the parent's environment entry by entry.
extern char** environ;

namespace kelbrin::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The path comes from a build-time macro and is built once, on first use.
const std::string& KelbrinExe() {
  static const std::string exe = KELBRIN_EXE;
  return exe;
}

// done runs before the deadline is checked, so it runs at least once even with a zero or negative
// limit, and once more after the last sleep. For example, a 100 ms limit with a 20 ms poll gives
// about six calls. done may have side effects, and WaitConverged relies on this.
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
  // A file that cannot be opened becomes the marker "!unreadable" instead of an error, so it shows
  // up as a differing hash in TreeDiff.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "!unreadable";
  protocol::Sha256 sha;
  std::string buf(1 << 20, '\0');
  // The last read sets failbit but still reports its partial count through gcount, so the file's
  // tail is hashed; an empty file hashes zero bytes.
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

// Hashes a directory that IsQuilloPath marks as one unit, as a sorted manifest of its member
// files. Ignored members are skipped and subdirectories are entered. Any failure returns a "!"
// marker string instead of an error, so the bundle simply compares unequal.
std::string bundleHash(const fs::path& dir) {
  std::vector<protocol::ManifestFile> members;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = relativeTo(dir, it->path());
    if (protocol::Ignored(rel)) {
      // Stops the iterator from descending into an ignored directory, so none of its contents are
      // visited.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // symlink_status does not follow links, so a link inside a bundle is reported as a special
    // member.
    auto st = it->symlink_status();
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return "!special member " + rel;
    auto clean = protocol::CleanPath(rel);
    if (!clean) return "!bad member name " + rel;
    members.push_back({*clean, HashFile(it->path().string())});
  }
  if (ec) return "!unreadable bundle: " + ec.message();
  // Sorting by path makes the hash independent of the order in which the directory is listed.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.Path < b.Path; });
  auto hash = protocol::ManifestHash(members);
  return hash ? *hash : "!" + hash.error().message();
}

}  // namespace

// Directories other than bundles get no entry of their own, so an empty directory is invisible.
// skip_ignored leaves out names that protocol::Ignored matches, and also their subtrees.
Result<Tree> ReadTree(const std::string& root, bool skip_ignored) {
  Tree tree;
  std::error_code ec;
  // A missing root is an error, not an empty tree, so a wrong path cannot pass as "nothing
  // synced".
  if (!fs::exists(root, ec)) return Errorf("tree {} is missing", root);
  // If two raw names clean to the same key, that key gets a "!two names for" marker instead of
  // either hash.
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
    // A name that does not clean is still recorded, under its raw relative path, so the diff shows
    // it.
    std::string key = clean ? *clean : rel;
    if (!clean) {
      put(key, "!name does not clean");
      continue;
    }
    if (fs::is_symlink(st)) {
      put(key, "!link");
    } else if (fs::is_directory(st)) {
      // A bundle becomes one entry hashed by bundleHash, and its members are not listed
      // separately.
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

// Returns one line per path that is missing on one side or whose hash differs; an empty result
// means the trees match. Hashes are cut to 12 characters, and {:?} prints the path quoted and
// escaped, so odd names stay readable.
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

// With direct set, the data is written straight to path. Otherwise it is written to "~$<name>" in
// the same directory and renamed over path, so a watcher only sees the finished file appear.
// create_directories and rename throw filesystem_error on failure.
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

// The bytes depend only on seed, size and host byte order, and a shorter file is a prefix of a
// longer one with the same seed. Size 0 produces an empty file.
void WriteRandomFile(const std::string& path, int64_t size, uint64_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  // Rounded up to whole words of the generator; only what is written is
  // generated (a small file costs a small block).
  std::string block(static_cast<size_t>(std::min<int64_t>(size, 1 << 20) + 7) / 8 * 8, '\0');
  for (int64_t left = size; left > 0;) {
    auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    for (size_t j = 0; j < n; j += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + j, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= static_cast<int64_t>(n);
  }
}

// --- HTTP ---

namespace {

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Keeps the last n characters behind "...". For example, a 5000-character log becomes "..."
// followed by its final 3000 characters, which is the most recent output.
std::string tail(const std::string& text, size_t n = 3000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Sends the termination signal and waits up to limit for exit status 0.
Result<void> stopProcess(testutil::BackgroundProcess& proc, const std::string& what,
                         std::chrono::milliseconds limit = 15s) {
  // A process that does not stop in time is killed and reaped, so nothing outlives the test, and
  // this is still reported as an error. Any nonzero exit status is also an error and quotes the
  // end of stderr.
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

// Draws each byte from std::random_device and hex-encodes the result. For example, 16 bytes give a
// 32-character code.
std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::string raw(bytes, '\0');
  for (auto& c : raw) c = static_cast<char>(rd() & 0xff);
  return HexEncode(std::string_view(raw));
}

}  // namespace

// Builds a fresh client for every call, so no connection is reused. An HTTP error status is not an
// error here: it is returned in Answer.status. Only transport failures and body read failures
// fail. The whole body is buffered.
Result<Answer> Exchange(http::ClientRequest req, const std::string& ca_file,
                        std::chrono::milliseconds limit) {
  ASSIGN_OR_RETURN(auto client, http::Client::New({.ca_file = ca_file, .request_timeout = limit}));
  ASSIGN_OR_RETURN(auto resp, client.Do(Context::Background(), std::move(req)));
  Answer answer;
  answer.status = resp.Status();
  answer.header = resp.Header();
  RETURN_IF_ERROR(resp.Copy([&](std::string_view piece) -> Result<void> {
    answer.body.append(piece);
    return Ok();
  }));
  return answer;
}

// With an empty token, no Authorization header is sent.
Result<Answer> Get(const std::string& url, const std::string& ca_file, const std::string& token) {
  http::ClientRequest req;
  req.url = url;
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  return Exchange(std::move(req), ca_file);
}

Result<Answer> PostJSON(const std::string& url, const std::string& body,
                        const std::string& ca_file) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  // The body length is declared explicitly before the body is attached.
  req.content_length = static_cast<int64_t>(body.size());
  http::SetBody(req, body);
  return Exchange(std::move(req), ca_file);
}

// --- Room ---

Room::Room(std::string dir, int64_t disk_ceiling)
    : dir_(std::move(dir)), disk_ceiling_(disk_ceiling) {
  // The password file is written in place, since no watcher cares how it appears.
  fs::create_directories(dir_ + "/data");
  WriteFile(dir_ + "/admin-password", std::string(kPassword) + "\n", true);
}

// Kill, not Stop: a destructor neither waits for a clean exit nor reports a status.
Room::~Room() {
  if (proc_) Kill();
}

// port_ stays 0 until Start has chosen a port.
std::string Room::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Output from earlier runs is kept, so a restart does not lose the log.
std::string Room::Log() const { return past_log_ + (proc_ ? proc_->Out() + proc_->Err() : ""); }

bool Room::Running() { return proc_ && proc_->Running(); }

Result<void> Room::startOnce() {
  // The config is rewritten on every start, so a new port or a change to extra_config_ takes
  // effect. extra_config_ is appended verbatim after the fixed keys.
  WriteFile(dir_ + "/server.toml",
            fmt::format("listen = \"127.0.0.1:{}\"\ndata = \"{}/data\"\n"
                        "admin_password_file = \"{}/admin-password\"\n"
                        "disk_ceiling_bytes = {}\n{}",
                        port_, dir_, dir_, disk_ceiling_, extra_config_),
            true);
  // Saves the previous process's output before proc_ is replaced.
  if (proc_) past_log_ += proc_->Out() + proc_->Err();
  proc_ = std::make_unique<testutil::BackgroundProcess>(
      KelbrinExe(), std::vector<std::string>{"serve", "-config", dir_ + "/server.toml"});
  if (!proc_->Started()) return Error::New("serve did not start");
  bool up = WaitUntil(
      15s,
      [&] {
        // An exited process ends the wait early; the checks below tell that case apart from a
        // healthy start.
        if (!proc_->Running()) return true;
        auto a = Get(URL() + "/healthz");
        return a && a->status == 200;
      },
      20ms);
  if (!proc_->Running()) {
    std::string err = proc_->Err();
    // The message starts with "port taken", which is the phrase Start looks for before it retries.
    if (contains(err, "in use")) return Errorf("port taken: {}", err);
    return Errorf("serve ended at start: {}", tail(err));
  }
  if (!up) return Error::New("serve did not answer its health check within 15 s");
  return Ok();
}

// With no port yet, each attempt takes a fresh free loopback port, because another process may
// grab it before serve binds. Once a port is set, a restart keeps it, so clients configured with
// URL() still reach the server. Those retries wait 200 ms for the old socket to be released. Any
// error other than a port collision is returned at once.
Result<void> Room::Start() {
  if (Running()) return Ok();
  // Computed before the loop, so after a failed first attempt port_ is nonzero but later attempts
  // still pick new ports.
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
  // A server that has already exited counts as stopped, and its exit status is not examined here.
  if (!Running()) return Ok();
  return stopProcess(*proc_, "serve");
}

void Room::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  (void)proc_->Wait();
}

// Opens the server's index directly from its data directory and closes it even when fn fails. fn's
// error takes precedence over an error from closing.
Result<void> Room::WithStore(const std::function<Result<void>(index::Store&)>& fn) {
  ASSIGN_OR_RETURN(auto store, index::Open(dir_ + "/data"));
  auto result = fn(*store);
  auto closed = store->Close();
  RETURN_IF_ERROR(result);
  return closed;
}

// Only a hash of the code is stored, with a one-hour expiry. The plain code is returned so it can
// be passed to a Computer as its invite.
Result<std::string> Room::Invite() {
  std::string code = randomHex(16);
  RETURN_IF_ERROR(WithStore([&](index::Store& store) {
    return store.CreateInvite(Context::Background(), index::HashSecret(code),
                              Now().Add(std::chrono::hours(1)));
  }));
  return code;
}

// Replays the full history from 0 in the order ListSince returns it. A later entry for a path
// replaces the earlier one, and a deletion removes the path, so the result holds each path's final
// state.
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

// Returns the first machine whose Computer field matches; if none matches, the result is an error.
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
  // Only the folder is created here; the state directory is left to the client.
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

// Unlike Room::Start, this only checks that the process launched and does not wait for it to be
// ready. Output from a previous run is kept in past_out_ and past_err_.
Result<void> Computer::Start() {
  if (Running()) return Ok();
  if (proc_) {
    past_out_ += proc_->Out();
    past_err_ += proc_->Err();
  }
  // Resets the flag that Stop and Kill set, since the client is meant to run again.
  stopped_ = false;
  std::vector<std::string> args{"run", "-config", config_};
  // Unless the dashboard is wanted, -no-browser is passed on the command line.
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

// Sends any signal without waiting for its effect; before the first Start it does nothing.
void Computer::Signal(int sig) {
  if (proc_) proc_->Signal(sig);
}

bool Computer::Running() { return proc_ && proc_->Running(); }

std::string Computer::Log() const {
  return past_out_ + past_err_ + (proc_ ? proc_->Out() + proc_->Err() : "");
}

std::string Computer::Err() const { return past_err_ + (proc_ ? proc_->Err() : ""); }

// Parses with exceptions disabled, so unreadable or malformed content gives a discarded value.
// That fails is_object, and a default ClientStatus is returned. A key with the wrong type leaves
// its field empty or at its default.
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
  // An empty result means everything agrees. The server's files, read without skipping ignored
  // names, are checked against its index and, if want is given, against want. Each client folder,
  // with ignored names skipped, is then checked against the server's files. If the index or the
  // server tree cannot be read, that message is returned alone.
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
  // Any exited process ends the wait at once instead of letting it run out the limit. last is
  // assigned only while every process is still running, because || short-circuits.
  auto done = [&] {
    for (Computer* c : computers) {
      if (!c->Running()) ended += c->name() + " is not running\n";
    }
    if (!room.Running()) ended += "the server is not running\n";
    return !ended.empty() || (last = Divergence(room, computers, want)).empty();
  };
  // A true result with ended set means a process died; that is still a failure.
  if (WaitUntil(limit, done, 200ms) && ended.empty()) return "";
  std::string out = ended.empty()
                        ? fmt::format("not converged within {} ms:\n{}", limit.count(), last)
                        : ended + last;
  // Each report ends with every client's status file and the last 1500 characters of every log,
  // the server's included.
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

// Runs openssl to completion. A failure names the subcommand, the exit status and stderr.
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
  // The CA key and the request stay in dir but are not part of TestCA.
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

// The upstream form puts the deployed site in front of a running server; startOnce takes this path
// when upstream_ is not empty.
TlsProxy::TlsProxy(std::string dir, TestCA ca, std::string upstream)
    : dir_(std::move(dir)), ca_(std::move(ca)), upstream_(std::move(upstream)) {
  fs::create_directories(dir_);
}

// The static form serves site.root directly, with optional rate limits and redirects.
TlsProxy::TlsProxy(std::string dir, TestCA ca, StaticSite site)
    : dir_(std::move(dir)), ca_(std::move(ca)), site_(std::move(site)) {
  fs::create_directories(dir_);
}

TlsProxy::~TlsProxy() { Stop(); }

// Checks only that both executables exist, not that they run.
bool TlsProxy::Available() {
  std::error_code ec;
  return fs::exists(NGINX_EXE, ec) && fs::exists(OPENSSL_EXE, ec);
}

std::string TlsProxy::URL() const { return fmt::format("https://127.0.0.1:{}", port_); }

// One string per line of access.log, in the "kelbrin" log_format defined in nginx.conf: method,
// URI, status and body bytes. The static server block writes there.
std::vector<std::string> TlsProxy::AccessLog() const {
  std::vector<std::string> lines;
  std::istringstream in(testutil::ReadFile(dir_ + "/access.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The plain-HTTP port that replaces the deployed site's "listen 80;".
std::string TlsProxy::HttpURL() const { return fmt::format("http://127.0.0.1:{}", http_port_); }

namespace {

// Replaces every occurrence of from in text; false when there is none.
bool replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains from cannot loop.
  // For example, from "a" and to "aa" in "a" gives "aa", and the next search starts at 2.
  bool found = false;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    found = true;
  }
  return found;
}

}  // namespace

// The deployment's site with its placeholders filled in, listening on
// 127.0.0.1 only (its IPv6 listeners left out).
Result<std::string> TlsProxy::roomSite() const {
  // Every placeholder must occur at least once, so if the deployed site changes, the start fails
  // instead of running a half-filled config.
  std::string text = testutil::ReadFile(KELBRIN_NGINX_SITE);
  if (text.empty()) return Errorf("cannot read {}", KELBRIN_NGINX_SITE);
  const std::string upstream_port = upstream_.substr(upstream_.rfind(':') + 1);
  const std::pair<std::string, std::string> fills[] = {
      {"@SERVER_NAME@", "127.0.0.1"},
      {"@SSL_CERTIFICATE@", ca_.server_cert},
      {"@SSL_CERTIFICATE_KEY@", ca_.server_key},
      {"@UPSTREAM_PORT@", upstream_port},
      {"listen 80;", fmt::format("listen 127.0.0.1:{};", http_port_)},
      {"listen 443 ssl;", fmt::format("listen 127.0.0.1:{} ssl;", port_)},
  };
  for (const auto& [from, to] : fills) {
    if (!replaceAll(text, from, to)) return Errorf("{} has no \"{}\"", KELBRIN_NGINX_SITE, from);
  }
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Whole lines are dropped, not just the directive.
    if (!contains(line, "listen [::]")) out += line + "\n";
  }
  return out;
}

// The static site's server block, with its own access log.
std::string TlsProxy::staticServer() const {
  // /healthz answers 204 without logging, so the start-up polling does not fill access.log.
  // Doubled braces are fmt escapes for literal braces. client_max_body_size 0 turns off nginx's
  // body size check.
  std::string out = fmt::format(
      R"(  server {{
    listen 127.0.0.1:{} ssl;
    ssl_certificate {};
    ssl_certificate_key {};
    ssl_protocols TLSv1.2 TLSv1.3;
    client_max_body_size 0;
    access_log {}/access.log kelbrin;
    root {};
    location = /healthz {{ access_log off; return 204; }}
)",
      port_, ca_.server_cert, ca_.server_key, dir_, site_.root);
  if (site_.limit_rate > 0) {
    out +=
        fmt::format("    location {} {{ limit_rate {}; }}\n", site_.limit_path, site_.limit_rate);
  }
  // The plain "location /" is left out only when the rate-limited location is "/" itself, because
  // nginx rejects two identical locations. For example, limit_path "/big" gets both blocks.
  if (site_.limit_rate <= 0 || site_.limit_path != "/") out += "    location / { }\n";
  for (const auto& [path, to] : site_.redirects) {
    // Each redirect matches its path exactly and answers 301.
    out += fmt::format("    location = {} {{ return 301 {}; }}\n", path, to);
  }
  return out + "  }\n";
}

Result<void> TlsProxy::startOnce() {
  const std::string d = dir_;
  // The room's site comes as it is deployed, included into the run's own
  // frame: what nginx needs to run from a private directory.
  std::string servers;
  // The room's site is written out and included; with no upstream, the static server block is
  // inlined.
  if (!upstream_.empty()) {
    ASSIGN_OR_RETURN(std::string site, roomSite());
    WriteFile(d + "/kelbrin.conf", site, true);
    servers = fmt::format("  include {}/kelbrin.conf;\n", d);
  } else {
    servers = staticServer();
  }
  // As the super-user nginx hands its workers to an unprivileged user, who
  // could not enter the test's private directories.
  std::string user = geteuid() == 0 ? "user root;\n" : "";
  // daemon off keeps nginx in the foreground as the tracked child. The temp paths, pid file and
  // logs all live under d, so nothing touches system directories.
  WriteFile(d + "/nginx.conf",
            fmt::format(R"({user}daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  log_format kelbrin '$request_method $request_uri $status $body_bytes_sent';
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
{servers}}}
)",
                        fmt::arg("user", user), fmt::arg("d", d), fmt::arg("servers", servers)),
            true);
  // Old logs are removed so that the error text and AccessLog cover only this run.
  fs::remove(d + "/error.log");
  fs::remove(d + "/access.log");
  proc_ = std::make_unique<testutil::BackgroundProcess>(
      NGINX_EXE,
      std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
  if (!proc_->Started()) return Error::New("nginx did not start");
  bool up = WaitUntil(
      10s,
      [&] {
        if (!proc_->Running()) return true;
        auto a = Get(URL() + "/healthz", ca_.ca_cert);
        // Any HTTP answer counts as up, since on the room site /healthz goes to the upstream
        // server.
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

// Both ports are chosen afresh on each of up to 20 attempts, so a restart always gets new URLs.
// Only a port collision leads to another try.
Result<void> TlsProxy::Start() {
  Result<void> last = Ok();
  for (int attempt = 0; attempt < 20; ++attempt) {
    port_ = testutil::FreeLoopbackPort();
    http_port_ = testutil::FreeLoopbackPort();
    last = startOnce();
    if (last || !contains(last.error().message(), "port taken")) return last;
  }
  return last;
}

void TlsProxy::Stop() {
  // Does nothing if nginx already ended, and reports nothing.
  if (!proc_ || !proc_->Running()) return;
  // nginx ends quickly on the termination signal; the kill is a last resort.
  proc_->Signal(SIGTERM);
  if (!proc_->WaitFor(10s)) {
    proc_->Signal(SIGKILL);
    (void)proc_->Wait();
  }
}

// --- Dashboard ---

namespace {

// The single fixed port of desktop mode, which Dashboard::Start waits on.
constexpr int kDesktopPort = 8792;
// Prefix of the line in which the dashboard prints its address on stdout.
constexpr char kAddressLine[] = "Kelbrin: http://";
// Helper programs replaced by recording scripts in the private bin directory, which comes first on
// PATH.
constexpr const char* kFakes[] = {"xdg-open", "zenity", "kdialog", "notify-send"};

// Whether a listener could take port on 127.0.0.1 now.
bool portFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // SO_REUSEADDR keeps a socket still in TIME_WAIT from counting as taken. If the socket cannot be
  // created at all, the port is reported as taken. The answer is only a snapshot, since the socket
  // is closed at once.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The address of the "Kelbrin: http://<address>/" line in out, or "".
std::string addressIn(const std::string& out) {
  size_t at = out.find(kAddressLine);
  if (at == std::string::npos) return "";
  at += std::strlen(kAddressLine);
  size_t end = out.find("/\n", at);
  return end == std::string::npos ? "" : out.substr(at, end - at);
}

}  // namespace

Dashboard::Dashboard(std::string dir, DashboardOptions options)
    : dir_(std::move(dir)), opt_(std::move(options)) {
  for (const std::string& d :
       {home(), configHome(), cacheHome(), folder(), dir_ + "/bin", dir_ + "/calls"}) {
    fs::create_directories(d);
  }
  // Each fake starts out as a recorder with an empty body, so nothing the dashboard launches
  // reaches the real desktop.
  for (const char* fake : kFakes) SetFake(fake, "");
  // Desktop mode uses the fixed config location under the private config home, and nothing is
  // written there yet. Other modes write run-0.
  if (opt_.desktop) {
    config_ = configHome() + "/kelbrin/client.toml";
    token_file_ = configHome() + "/kelbrin/desktop-token";
  } else {
    writeConfig();
  }
  // With a pipe, the child reads the read end and Type writes the other. With a terminal, the
  // child gets the pseudo-terminal's slave side as stdin, so it sees a terminal, and Type writes
  // to the master.
  if (opt_.input == DashboardOptions::Input::kPipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      child_fd_ = fds[0];
      input_fd_ = fds[1];
    }
  } else if (opt_.input == DashboardOptions::Input::kTerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
        ptsname_r(master, name, sizeof name) == 0) {
      input_fd_ = master;
      child_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else if (master >= 0) {
      close(master);
    }
  }
}

Dashboard::~Dashboard() {
  // Kills the child before closing its input, so it cannot block on a closed pipe.
  Kill();
  if (input_fd_ >= 0) close(input_fd_);
  if (child_fd_ >= 0) close(child_fd_);
}

void Dashboard::writeConfig() {
  // A new folder gives a new path, and so another derived port.
  const std::string config_dir = fmt::format("{}/run-{}", dir_, config_round_);
  config_ = config_dir + "/client.toml";
  // The token file is expected beside the config, named by the first 16 characters of the hash of
  // the config path; startOnce reads it from there.
  const std::string digest = protocol::HashBytes(config_);
  token_file_ = config_dir + "/desktop-token-" + digest.substr(0, 16);
  const ComputerOptions& c = opt_.client;
  WriteFile(config_,
            fmt::format("server = \"{}\"\nfolder = \"{}\"\nperson = \"{}\"\ncomputer = \"{}\"\n"
                        "state = \"{}\"\nca_file = \"{}\"\ninvite = \"{}\"\n",
                        c.server, folder(), c.person, c.computer, state(), c.ca_file, c.invite),
            true);
}

const std::string& Dashboard::program() const {
  // host[0] is run in place of the program, and the rest of host becomes the leading arguments in
  // command().
  return opt_.host.empty() ? KelbrinExe() : opt_.host[0];
}

std::vector<std::string> Dashboard::command() const {
  if (!opt_.host.empty()) {
    std::vector<std::string> args(opt_.host.begin() + 1, opt_.host.end());
    args.insert(args.end(), {"-config", config_});
    return args;
  }
  // Desktop mode with a browser runs the program with no arguments at all.
  if (opt_.desktop && opt_.browser) return {};
  if (opt_.desktop) return {"desktop", "--no-browser"};
  std::vector<std::string> args{"run", "-config", config_};
  if (opt_.client.debug) args.push_back("-debug");
  return args;
}

std::vector<std::string> Dashboard::environment() const {
  std::vector<std::string> env;
  // HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and PATH are dropped and added back pointing into dir_.
  // An entry without '=' counts wholly as its name.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name != "HOME" && name != "XDG_CONFIG_HOME" && name != "XDG_CACHE_HOME" && name != "PATH") {
      env.emplace_back(entry);
    }
  }
  const char* path = std::getenv("PATH");
  // The fakes' directory comes first, so they shadow the real helpers. If the parent has no PATH,
  // /usr/bin:/bin is used instead.
  env.push_back("PATH=" + dir_ + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + home());
  env.push_back("XDG_CONFIG_HOME=" + configHome());
  env.push_back("XDG_CACHE_HOME=" + cacheHome());
  return env;
}

Result<void> Dashboard::startOnce() {
  if (proc_) {
    past_out_ += proc_->Out();
    past_err_ += proc_->Err();
  }
  // Cleared so that a failed start leaves no stale address or token behind.
  address_.clear();
  token_.clear();
  proc_ = std::make_unique<testutil::BackgroundProcess>(
      program(), command(), testutil::ProcessOptions{.env = environment(), .stdin_fd = child_fd_});
  if (!proc_->Started()) return Error::New("the dashboard did not start");
  std::string address;
  // Stops as soon as the address line appears or the process ends.
  WaitUntil(30s, [&] { return !(address = addressIn(proc_->Out())).empty() || !proc_->Running(); });
  if (address.empty()) {
    if (proc_->Running()) {
      return Errorf("no address line within 30 s: {}", tail(proc_->Out() + proc_->Err()));
    }
    // Wait reaps the exited process to learn its status.
    return Errorf("the dashboard ended with status {}: {}", proc_->Wait().exit_status,
                  tail(proc_->Out() + proc_->Err()));
  }
  address_ = address;
  // The token file is read only after the address line, by which time the dashboard has written
  // it. Surrounding whitespace is trimmed.
  token_ = std::string(TrimSpace(testutil::ReadFile(token_file_)));
  if (token_.empty()) return Errorf("no token in {}", token_file_);
  return Ok();
}

Result<void> Dashboard::Start() {
  if (Running()) return Ok();
  Result<void> last = Ok();
  // Each round waits until the port can be bound, then starts. If the program reports the ports
  // occupied, the round repeats within a shared 120 s. Once the time is used up, WaitUntil gets a
  // non-positive limit, checks once and may fail.
  if (opt_.desktop) {
    // Another desktop run on this machine may hold the one port for a
    // while; it is taken in turns.
    const auto end = Clock::now() + 120s;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (!WaitUntil(left, [] { return portFree(kDesktopPort); })) break;
      last = startOnce();
      if (last || !contains(last.error().message(), "local dashboard ports are occupied")) {
        return last;
      }
    } while (Clock::now() < end);
    return Errorf("port {} stayed taken for 120 s", kDesktopPort);
  }
  // After a first success, restarts reuse the same config and therefore the same derived port,
  // with a single try.
  if (started_once_) return startOnce();
  // The first start may try 8 config rounds. Each new config directory gives another derived port.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt > 0) {
      ++config_round_;
      writeConfig();
    }
    last = startOnce();
    if (last || !contains(last.error().message(), "local dashboard ports are occupied")) break;
  }
  if (last) started_once_ = true;
  return last;
}

// The caller chooses the signal. A timeout means the process is killed and an error returned, and
// a nonzero exit status is also an error.
Result<void> Dashboard::Stop(int sig) {
  if (!Running()) return Ok();
  proc_->Signal(sig);
  auto r = proc_->WaitFor(30s);
  if (!r) {
    proc_->Signal(SIGKILL);
    (void)proc_->Wait();
    return Error::New("the dashboard did not stop within 30 s");
  }
  if (r->exit_status != 0) {
    return Errorf("the dashboard stopped with status {}: {}", r->exit_status, tail(r->err));
  }
  return Ok();
}

void Dashboard::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  (void)proc_->Wait();
}

bool Dashboard::Running() { return proc_ && proc_->Running(); }

Result<testutil::ProcessResult> Dashboard::RunOnce(std::vector<std::string> args,
                                                   std::chrono::milliseconds limit) {
  // Runs a separate process with the same environment. It does not touch proc_ and gets no input
  // descriptor. With no args, it uses the normal command line.
  if (args.empty()) args = command();
  testutil::BackgroundProcess proc(program(), args, testutil::ProcessOptions{.env = environment()});
  if (!proc.Started()) return Errorf("{} did not start", program());
  auto r = proc.WaitFor(limit);
  if (!r) {
    return Errorf("{} did not end within {} ms: {}", program(), limit.count(), tail(proc.Out()));
  }
  return *r;
}

int Dashboard::port() const {
  return address_.empty() ? 0 : std::stoi(address_.substr(address_.rfind(':') + 1));
}

std::string Dashboard::Out() const { return past_out_ + (proc_ ? proc_->Out() : ""); }
std::string Dashboard::Err() const { return past_err_ + (proc_ ? proc_->Err() : ""); }

Result<void> Dashboard::Type(std::string_view text) {
  if (input_fd_ < 0) return Error::New("the dashboard has no input to type into");
  // Keeps writing after partial writes, and retries a write interrupted by a signal.
  while (!text.empty()) {
    ssize_t n = write(input_fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write input: {}", std::strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

size_t Dashboard::Unread() const {
  int n = 0;
  // FIONREAD on the child's end counts bytes typed but not yet read by the child. With no input
  // descriptor, or if the ioctl fails, it returns 0.
  if (child_fd_ < 0 || ioctl(child_fd_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

void Dashboard::SetFake(const std::string& name, const std::string& body) {
  const std::string path = dir_ + "/bin/" + name;
  // Written beside and renamed into place: a call running now keeps the
  // old script whole.
  const std::string fresh = path + ".new";
  // The script appends its argument count, then each argument on its own line, to calls/<name>. It
  // then runs body and exits 0, unless body exits first.
  WriteFile(fresh,
            fmt::format("#!/bin/sh\n{{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                        "done; }} >> '{}/calls/{}'\n{}\nexit 0\n",
                        dir_, name, body),
            true);
  // owner_all (0700) makes the script executable.
  fs::permissions(fresh, fs::perms::owner_all);
  fs::rename(fresh, path);
}

std::vector<std::vector<std::string>> Dashboard::Calls(const std::string& name) const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(testutil::ReadFile(dir_ + "/calls/" + name));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args(std::stoul(line));
    for (auto& a : args) std::getline(in, a);
    calls.push_back(std::move(args));
  }
  return calls;
}

Result<std::string> Dashboard::RedirectPage(const std::vector<std::string>& call) const {
  if (call.size() != 1) return Errorf("{} arguments", call.size());
  constexpr std::string_view kScheme = "file://";
  if (!call[0].starts_with(kScheme)) return Errorf("{:?} is no file URL", call[0]);
  std::string path;
  const std::string_view encoded = std::string_view(call[0]).substr(kScheme.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // Decodes %XX escapes in base 16, so "%20" becomes a space. A '%' without two characters after
    // it is kept literally.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      path += static_cast<char>(std::stoi(std::string(encoded.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      path += encoded[i];
    }
  }
  const std::string dir = cacheHome() + "/kelbrin/open";
  // Compares paths as text, so the page must sit directly in the cache's open directory, not below
  // it.
  if (fs::path(path).parent_path() != dir) return Errorf("{} is not in {}", path, dir);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Errorf("{} is missing", path);
  // lstat rejects a link, and the mask includes the setuid, setgid and sticky bits, so the mode
  // must be exactly 0600.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) {
    return Errorf("{} has mode {:o}", path, st.st_mode);
  }
  return testutil::ReadFile(path);
}

Result<Answer> Dashboard::Send(std::string method, const std::string& path, const std::string& body,
                               bool with_token, const http::Headers& extra) {
  http::ClientRequest req;
  // address_ is empty until startOnce has read the address line.
  req.url = "http://" + address_ + path;
  if (method != "GET" && method != "HEAD") {
    // As a browser on the page sends it.
    req.header.Set("Origin", "http://" + address_);
    req.header.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(body.size());
    http::SetBody(req, body);
  }
  req.method = std::move(method);
  // With with_token false, no token header is sent at all.
  if (with_token) req.header.Set("X-Kelbrin-Token", token_);
  // Extra fields are applied after the fixed ones.
  for (const auto& [k, v] : extra.Fields()) req.header.Set(k, v);
  // A setup waits for the engine to stop; a ticket for the server.
  return Exchange(std::move(req), "", 60s);
}

}  // namespace kelbrin::e2e
