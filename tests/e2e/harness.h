// Pieces for end-to-end runs of real processes on loopback: a room server
// (`kelbrin serve`) with its own data directory and a free port, computers
// (`kelbrin run -no-browser`) each with their own folder and state, a TLS
// reverse proxy (nginx) with a certificate authority made for the run, the
// comparison of folders, the server's tree and the server's index, and
// local dashboards (`kelbrin run -config` or `kelbrin desktop`) with fake
// desktop programs.
//
// Every object owns a directory below the one it is given and stops its
// processes when destroyed. None of it is safe for use by several threads.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/client.h"
#include "index/store.h"
#include "testutil/process.h"

namespace kelbrin::e2e {

using namespace std::chrono_literals;

// The kelbrin executable under test.
const std::string& KelbrinExe();

// Calls done every poll until it gives true or limit passes; gives its last
// answer.
bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done,
               std::chrono::milliseconds poll = 100ms);

// A content picture of a tree: relative path ("/" separated, in composed
// Unicode form) to hash text; a bundle folder is one entry with its
// manifest hash. Empty folders give no entry.
using Tree = std::map<std::string, std::string>;

// Reads the tree below root. With skip_ignored, names that never leave a
// computer (and everything below them) are passed over, as the client does.
// A name that does not clean, two names with one composed form, a link or a
// special file give an entry whose hash begins with "!" so that it never
// matches a real one.
Result<Tree> ReadTree(const std::string& root, bool skip_ignored);
// The differences between two trees, one per line ("" when equal).
std::string TreeDiff(const Tree& want, const Tree& got, const std::string& want_name,
                     const std::string& got_name);

// The hash text of a file's content.
std::string HashFile(const std::string& path);
// Writes data to path (creating its parent folders); the write lands under
// a temporary name first and is renamed into place unless direct is set.
void WriteFile(const std::string& path, std::string_view data, bool direct = false);
// Writes a file of size bytes of pseudo-random content made from seed.
void WriteRandomFile(const std::string& path, int64_t size, uint64_t seed);

// A running `kelbrin serve`.
class Room {
 public:
  // Keeps everything in dir (created when missing).
  explicit Room(std::string dir, int64_t disk_ceiling = int64_t{8} << 30);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Starts the server and waits until its health check answers. The first
  // start picks a free port (another one when the port is taken meanwhile);
  // later starts keep the port, waiting until it is free again.
  Result<void> Start();
  // Sends the termination signal and waits for a clean exit.
  Result<void> Stop();
  // Ends the server at once.
  void Kill();
  bool Running();

  // TOML lines added to the configuration from the next start on.
  void SetExtraConfig(std::string lines) { extra_config_ = std::move(lines); }
  // The administrator password (in the configuration's password file).
  static constexpr char kPassword[] = "not-used-by-these-tests";

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int port() const { return port_; }
  // The server process's id, -1 when it is not started.
  int pid() const { return proc_ ? proc_->pid() : -1; }
  const std::string& dir() const { return dir_; }
  // The shared tree on the server.
  std::string files() const { return dir_ + "/data/files"; }
  // What the server printed so far.
  std::string Log() const;

  // Runs fn with the server's store, opened from this process beside the
  // running server, and closes it afterwards.
  Result<void> WithStore(const std::function<Result<void>(index::Store&)>& fn);
  // A new one-time invitation code, stored as the administrator would.
  Result<std::string> Invite();
  // The live entries of the server's index as a tree.
  Result<Tree> IndexTree();
  // The computer enrolled under the given name.
  Result<index::Machine> MachineNamed(const std::string& computer);

 private:
  Result<void> startOnce();

  std::string dir_;
  int64_t disk_ceiling_;
  std::string extra_config_;
  int port_ = 0;
  std::unique_ptr<testutil::BackgroundProcess> proc_;
  std::string past_log_;
};

struct ComputerOptions {
  std::string computer;  // the computer's name
  std::string person = "Tester";
  std::string server;   // origin URL
  std::string invite;   // one-time code, may be empty
  std::string ca_file;  // extra certificate authorities, may be empty
  bool debug = false;   // run with -debug (request lines on stderr)
  // Run with the local dashboard: without -no-browser, so the run also
  // opens the browser (a stand-in xdg-open first on PATH keeps it shut).
  bool dashboard = false;
};

// The client's status file.
struct ClientStatus {
  std::string state, message, conflict_path;
  int64_t files_changed = 0;
};

// A computer: `kelbrin run -config <file> -no-browser` on its own folder;
// the configuration file and the dashboard's token file sit in dir.
class Computer {
 public:
  Computer(std::string dir, ComputerOptions options);
  ~Computer();
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  Result<void> Start();
  // Sends the termination signal and waits for a clean exit.
  Result<void> Stop();
  // Ends the client at once.
  void Kill();
  void Signal(int sig);
  bool Running();
  // Whether the last Stop or Kill has not been followed by a Start.
  bool stopped() const { return stopped_; }

  // The running process's id, or -1.
  int pid() const { return proc_ ? proc_->pid() : -1; }
  const std::string& name() const { return opt_.computer; }
  const std::string& folder() const { return folder_; }
  const std::string& state() const { return state_; }
  // path below the folder.
  std::string at(const std::string& rel) const { return folder_ + "/" + rel; }
  // The status file, or an empty state when it cannot be read.
  ClientStatus Status() const;
  // Standard output and standard error of every run so far.
  std::string Log() const;
  std::string Err() const;

 private:
  std::string dir_, config_, folder_, state_;
  ComputerOptions opt_;
  std::unique_ptr<testutil::BackgroundProcess> proc_;
  std::string past_out_, past_err_;
  bool stopped_ = false;
};

// Compares the server's tree with its index, then every computer's folder
// with the server's tree, and when want is given the server's tree with it.
// Gives "" when all agree, else what differs.
std::string Divergence(Room& room, const std::vector<Computer*>& computers,
                       const Tree* want = nullptr);
// Waits up to limit for Divergence to be "", gives the last difference
// otherwise (with the processes' recent output). A computer or server that
// ends meanwhile ends the wait at once.
std::string WaitConverged(Room& room, const std::vector<Computer*>& computers,
                          std::chrono::milliseconds limit, const Tree* want = nullptr);

// A certificate authority made for one run with the openssl command line,
// and a server certificate for 127.0.0.1 signed by it.
struct TestCA {
  std::string ca_cert, server_cert, server_key;
};
Result<TestCA> MakeTestCA(const std::string& dir);

// What nginx serves in place of an origin: the files below root.
struct StaticSite {
  std::string root;
  // Bytes per second of each answer below limit_path (nginx's limit_rate);
  // 0: no limit.
  int64_t limit_rate = 0;
  std::string limit_path = "/";
  // Exact paths answered with a 301 to the given address.
  std::map<std::string, std::string> redirects;
};

// nginx terminating TLS on a free loopback port: either the deployment's
// site for a room (deploy/nginx/kelbrin.conf, its placeholders filled in
// and its listeners moved to free loopback ports) in front of an HTTP
// origin, or a static site with every request logged.
class TlsProxy {
 public:
  // upstream: "http://127.0.0.1:<port>".
  TlsProxy(std::string dir, TestCA ca, std::string upstream);
  TlsProxy(std::string dir, TestCA ca, StaticSite site);
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  // Whether nginx and the openssl command can be found on this machine.
  static bool Available();
  Result<void> Start();
  void Stop();
  // "https://127.0.0.1:<port>".
  std::string URL() const;
  // "http://127.0.0.1:<port>" of the room site's plain HTTP listener.
  std::string HttpURL() const;
  // The requests a static site answered so far, one "METHOD URI STATUS
  // BODY-BYTES" line each in the order they ended (the start-up probe of
  // /healthz is left out).
  std::vector<std::string> AccessLog() const;

 private:
  Result<void> startOnce();
  Result<std::string> roomSite() const;
  std::string staticServer() const;

  std::string dir_;
  TestCA ca_;
  std::string upstream_;
  StaticSite site_;
  int port_ = 0;
  int http_port_ = 0;
  std::unique_ptr<testutil::BackgroundProcess> proc_;
};

// GETs url (trusting ca_file in addition to the system's authorities);
// gives status, body and headers. Redirects are answers.
struct Answer {
  int status = 0;
  std::string body;
  http::Headers header;
};
Result<Answer> Get(const std::string& url, const std::string& ca_file = "",
                   const std::string& token = "");
Result<Answer> PostJSON(const std::string& url, const std::string& body,
                        const std::string& ca_file = "");
// Sends req as it is and reads the whole answer within limit.
Result<Answer> Exchange(http::ClientRequest req, const std::string& ca_file = "",
                        std::chrono::milliseconds limit = 10s);

// How a dashboard run is started.
struct DashboardOptions {
  // `kelbrin desktop --no-browser` on the desktop's own configuration
  // (below the run's configuration home, served at 127.0.0.1:8792) instead
  // of `kelbrin run -config FILE` with the browser opened.
  bool desktop = false;
  // The desktop as `kelbrin` alone starts it: with the browser opened.
  bool browser = false;
  // The configuration file of a `run`; its folder and state are in the
  // run's directory. Unused for the desktop.
  ComputerOptions client;
  // Standard input: the null device, a pipe or a pseudo-terminal (both
  // written with Type).
  enum class Input { kNull, kPipe, kTerminal } input = Input::kNull;
  // Another dashboard program in kelbrin's place that takes "-config FILE"
  // as `kelbrin run` does: its path and its other arguments.
  std::vector<std::string> host;
};

// A local dashboard: `kelbrin run -config FILE`, `kelbrin desktop
// --no-browser` or another host program, with HOME, XDG_CONFIG_HOME and
// XDG_CACHE_HOME in its own directory and a search path that starts with
// fake desktop programs (xdg-open, zenity, kdialog, notify-send). Each fake
// appends its call to a record (see Calls) and exits 0 unless told
// otherwise with SetFake.
class Dashboard {
 public:
  Dashboard(std::string dir, DashboardOptions options);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Starts the run and waits for its "Kelbrin: http://..." line, then reads
  // the token file. The first start of a `run` takes another configuration
  // folder while the port derived from the file's path is held by another
  // program; the desktop waits while its port is held (by another test's
  // desktop). Later starts keep the configuration file.
  Result<void> Start();
  // Sends sig (SIGINT, SIGTERM) and waits for an exit with status 0.
  Result<void> Stop(int sig = SIGINT);
  void Kill();
  bool Running();

  // Runs the dashboard's program (kelbrin unless host names another) with
  // args to its end in this dashboard's environment (the same command as
  // Start when args is empty), standard input on the null device; gives up
  // after limit.
  Result<testutil::ProcessResult> RunOnce(std::vector<std::string> args = {},
                                          std::chrono::milliseconds limit = 60s);

  // The running process's id, or -1.
  int pid() const { return proc_ ? proc_->pid() : -1; }
  // "127.0.0.1:<port>" of the last start.
  const std::string& address() const { return address_; }
  int port() const;
  // The token of the last start.
  const std::string& token() const { return token_; }
  const std::string& configFile() const { return config_; }
  // "desktop-token" beside the desktop's configuration file; beside a
  // run's, "desktop-token-" and the first 16 hex digits of the SHA-256
  // digest of the file's path.
  const std::string& tokenFile() const { return token_file_; }
  // The user's home, configuration home and cache home.
  std::string home() const { return dir_ + "/home"; }
  std::string configHome() const { return dir_ + "/config"; }
  std::string cacheHome() const { return dir_ + "/cache"; }
  // The folder and state directory of a `run`'s configuration file.
  std::string folder() const { return dir_ + "/folder"; }
  std::string state() const { return dir_ + "/state"; }
  // Standard output and standard error of every run so far.
  std::string Out() const;
  std::string Err() const;

  // Sends text to the run's standard input (a pipe or a pseudo-terminal).
  Result<void> Type(std::string_view text);
  // The bytes sent with Type that the run has not read yet.
  size_t Unread() const;

  // Replaces what the fake program name does after recording its call
  // (shell lines, e.g. "exit 1"; "" for the plain exit 0).
  void SetFake(const std::string& name, const std::string& body);
  // Every call of the fake program name so far, each its arguments.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const;
  // The page a call of the fake xdg-open was given: an error unless the call
  // has exactly one argument, a file:// URL of a file of mode 0600 in the
  // redirect folder below the cache home.
  Result<std::string> RedirectPage(const std::vector<std::string>& call) const;

  // A request to the dashboard with the right Host and Origin and, when
  // with_token, the token header.
  Result<Answer> Send(std::string method, const std::string& path, const std::string& body = "",
                      bool with_token = true, const http::Headers& extra = {});
  Result<Answer> Get(const std::string& path) { return Send("GET", path); }
  Result<Answer> Post(const std::string& path, const std::string& body = "{}") {
    return Send("POST", path, body);
  }

 private:
  const std::string& program() const;
  std::vector<std::string> command() const;
  std::vector<std::string> environment() const;
  void writeConfig();
  Result<void> startOnce();

  std::string dir_;
  DashboardOptions opt_;
  std::string config_, token_file_;
  int config_round_ = 0;
  bool started_once_ = false;
  std::string address_, token_;
  int input_fd_ = -1;  // what Type writes to
  int child_fd_ = -1;  // the child's end of the pipe or terminal
  std::unique_ptr<testutil::BackgroundProcess> proc_;
  std::string past_out_, past_err_;
};

}  // namespace kelbrin::e2e
