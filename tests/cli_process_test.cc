// The executable's command line as a person meets it: exit status, standard
// output and standard error of the real program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testutil/net.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelbrin {
namespace {

using testutil::BackgroundProcess;
using testutil::ProcessResult;

// A listening socket on a free loopback port, closed on destruction.
class Listener {
 public:
  // The address is zeroed, so port 0 lets the kernel pick a free loopback port, and getsockname
  // reads it back. None of these calls is checked.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A connection to a loopback address that sent text; -1 when connecting or
// sending failed.
int connectAndSend(const std::string& address, const std::string& text) {
  // Only the digits after the last ':' are used, and the host is always loopback. On success the
  // caller owns the returned descriptor and must close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// A GET over a fresh connection; the raw answer, or "" when none came
// within five seconds.
std::string get(const std::string& address, const std::string& path) {
  // "Connection: close" asks the server to end the connection after its answer, so the read loop
  // ends at end of file and does not wait for the timeout.
  int fd =
      connectAndSend(address, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  if (fd < 0) return "";
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  // With SO_RCVTIMEO, a read blocked for 5 seconds returns -1. That ends the loop and returns
  // whatever arrived, possibly "".
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
  close(fd);
  return answer;
}

// Runs the executable named by the KELBRIN_EXE compile definition, feeding input on standard
// input.
ProcessResult kelbrin(const std::vector<std::string>& args, const std::string& input = "") {
  return testutil::RunProcess(KELBRIN_EXE, args, input);
}

// The exact text expected for every form of help. Any change to the program's usage output must be
// mirrored here.
const char kUsage[] =
    "Kelbrin 0.1.40\n"
    "\n"
    "Brug:\n"
    "  kelbrin                         Åbn klienten i browseren\n"
    "  kelbrin desktop                 Åbn klienten i browseren\n"
    "  kelbrin desktop --no-browser    Kør klienten i baggrunden\n"
    "  kelbrin run -config FIL         Åbn klienten med denne opsætning\n"
    "  kelbrin serve -config FIL       Kør synkroniseringsserveren\n"
    "  kelbrin backup ...              Tag en sikkerhedskopi af det kørende rum\n"
    "  kelbrin restore ...             Læg en sikkerhedskopi tilbage (serveren stoppet)\n"
    "  kelbrin website build ...       Byg en lokal Quillo-hjemmeside\n"
    "  kelbrin version                 Vis version\n"
    "  kelbrin help                    Vis denne hjælp\n"
    "\n"
    "Brug kelbrin KOMMANDO --help for kommandoens valgmuligheder.\n";

const char kServeHelp[] =
    "Usage of serve:\n"
    "  -config string\n"
    "    \tserver TOML file\n";

const char kRunHelp[] =
    "Usage of run:\n"
    "  -config string\n"
    "    \tclient TOML file\n"
    "  -debug\n"
    "    \tprint HTTP requests and responses without credentials\n"
    "  -invite string\n"
    "    \tone-time invite code\n"
    "  -no-browser\n"
    "    \trun without a local browser window\n";

const char kWebsiteBuildHelp[] =
    "Usage of website build:\n"
    "  -output string\n"
    "    \tdirectory for generated HTML, outside the source\n"
    "  -renderer string\n"
    "    \tQuillo renderer executable (default \"quillo\")\n"
    "  -source string\n"
    "    \tfolder containing model.site-model\n";

class CommandLine : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    return tmp_.WriteFile(name, text);
  }
  // Writes the admin password file next to the configuration. Every path points inside the
  // fixture's temporary folder, so runs do not touch each other.
  std::string serverConfig(const std::string& listen = "127.0.0.1:8080") {
    write("pw", "hemmelig\n");
    return write("server.toml", "listen = \"" + listen + "\"\ndata = \"" + dir_ +
                                    "/data\"\nadmin_password_file = \"" + dir_ +
                                    "/pw\"\ndisk_ceiling_bytes = 1000000\n");
  }
  // The server address defaults to plain HTTP on loopback, which the client accepts. Run state
  // goes to dir_/s, where status.json is polled.
  std::string clientConfig(const std::string& server = "http://127.0.0.1:8080") {
    return write("client.toml", "server = \"" + server + "\"\nfolder = \"" + dir_ +
                                    "/f\"\nperson = \"Ann\"\ncomputer = \"pc\"\nstate = \"" + dir_ +
                                    "/s\"\n");
  }
  testutil::TempDir tmp_;
  // Relies on tmp_ being declared above it, because members are initialised in declaration order.
  const std::string dir_ = tmp_.path();
};

struct Expect {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Each argument is wrapped in brackets, so empty arguments stay visible in the trace. For example,
// {"serve", ""} shows as [serve][]. Status, standard output and standard error must all match
// exactly.
void check(const Expect& e, const std::string& input = "") {
  std::string joined;
  for (const auto& a : e.args) joined += "[" + a + "]";
  SCOPED_TRACE(joined);
  ProcessResult r = kelbrin(e.args, input);
  EXPECT_EQ(r.exit_status, e.status);
  EXPECT_EQ(r.out, e.out);
  EXPECT_EQ(r.err, e.err);
}

TEST_F(CommandLine, InformationalCommands) {
  for (const char* v : {"version", "-version", "--version"}) {
    // The version forms ignore whatever arguments follow them.
    check({{v, "anything", "--else"}, 0, "Kelbrin 0.1.40\n", ""});
  }
  for (const char* h : {"help", "-help", "--help", "-h"}) check({{h}, 0, kUsage, ""});
  check({{"Run"}, 1, "", "kelbrin: unknown command Run\n"});
  // An empty argument is reported as an unknown command, with nothing after "command ".
  check({{""}, 1, "", "kelbrin: unknown command \n"});
  check({{"--config"}, 1, "", "kelbrin: unknown command --config\n"});
}

TEST_F(CommandLine, OptionHelpAndComplaints) {
  check({{"serve", "-h"}, 0, kServeHelp, ""});
  check({{"run", "--help"}, 0, kRunHelp, ""});
  check({{"website", "build", "-help"}, 0, kWebsiteBuildHelp, ""});
  check({{"desktop", "-h"},
         0,
         "Usage of desktop:\n  -no-browser\n    \tstart in the background without opening a "
         "window\n",
         ""});
  // A missing option value or an unknown option prints the complaint plus the help on standard
  // output, and the prefixed complaint on standard error.
  check({{"serve", "-config"},
         1,
         std::string("flag needs an argument: -config\n") + kServeHelp,
         "kelbrin: flag needs an argument: -config\n"});
  check({{"run", "-verbose"},
         1,
         std::string("flag provided but not defined: -verbose\n") + kRunHelp,
         "kelbrin: flag provided but not defined: -verbose\n"});
  check({{"serve"}, 1, "", "kelbrin: serve needs -config\n"});
  // An empty value after '=' counts as no -config at all.
  check({{"serve", "-config="}, 1, "", "kelbrin: serve needs -config\n"});
  // When a stray word comes first, the -config after it does not count.
  check({{"run", "stray", "-config", "x"}, 1, "", "kelbrin: run needs -config\n"});
}

TEST_F(CommandLine, ServeLoadsItsConfiguration) {
  // A stray word after the options is ignored; the configuration is read and
  // checked, and a port that is taken ends the command with the listener's error.
  Listener taken;
  // The port is still held by taken, so the server cannot listen there. Only the "kelbrin: "
  // prefix is checked, since the listener's wording comes from the system.
  ProcessResult busy = kelbrin({"serve", "-config", serverConfig(taken.Address()), "stray"});
  EXPECT_EQ(busy.exit_status, 1);
  EXPECT_TRUE(busy.err.starts_with("kelbrin: ")) << busy.err;
  EXPECT_TRUE(busy.out.empty());
  check({{"serve", "--config=" + serverConfig("localhost:8080")},
         1,
         "",
         "kelbrin: server listen must use 127.0.0.1 or [::1]\n"});
  std::string unknown = write("unknown.toml", "listen = \"127.0.0.1:1\"\ndebug = true\n");
  // The error names the line and column of the first unknown key.
  check({{"serve", "-config", unknown},
         1,
         "",
         "kelbrin: toml: line 2, column 1: unknown key \"debug\"\n"});
  ProcessResult missing = kelbrin({"serve", "-config", dir_ + "/missing.toml"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err, "kelbrin: open " + dir_ + "/missing.toml: No such file or directory\n");
}

TEST_F(CommandLine, BackupAndRestoreComplaints) {
  check({{"backup", "-h"},
         0,
         "Usage of backup:\n  -config string\n    \tserver TOML file\n  -out string\n"
         "    \tnew folder for the backup, outside the data directory\n",
         ""});
  check({{"backup", "-out", dir_ + "/b"}, 1, "", "kelbrin: backup needs -config\n"});
  check({{"restore", "-from", dir_ + "/b"}, 1, "", "kelbrin: restore needs -config\n"});
  // No server runs on this port, so backup reports that nobody answers.
  const int port = testutil::FreeLoopbackPort();
  const std::string config = serverConfig("127.0.0.1:" + std::to_string(port));
  check({{"backup", "-config", config}, 1, "", "kelbrin: backup needs -out\n"});
  check({{"restore", "-config", config}, 1, "", "kelbrin: restore needs -from\n"});
  // An output folder under the data directory is refused before any contact with a server.
  check(
      {{"backup", "-config", config, "-out", dir_ + "/data/b"},
       1,
       "",
       "kelbrin: backup: " + dir_ + "/data/b lies inside the data directory " + dir_ + "/data\n"});
  ProcessResult nobody = kelbrin({"backup", "-config", config, "-out", dir_ + "/b"});
  EXPECT_EQ(nobody.exit_status, 1);
  EXPECT_TRUE(nobody.err.starts_with(
      "kelbrin: backup: no server answers at 127.0.0.1:" + std::to_string(port) + " ("))
      << nobody.err;
  // A failed backup leaves no output folder behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/b"));
  // Restoring from dir_ is refused because the data directory dir_/data lies inside it.
  check({{"restore", "-config", config, "-from", dir_},
         1,
         "",
         "kelbrin: restore: the data directory " + dir_ + "/data lies inside " + dir_ + "\n"});
  ProcessResult empty = kelbrin({"restore", "-config", config, "-from", dir_ + "/b"});
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_TRUE(empty.err.starts_with("kelbrin: restore: " + dir_ + "/b holds no complete backup"))
      << empty.err;
}

TEST_F(CommandLine, ServeRunsUntilTerminated) {
  std::string address;
  {
    // The listener closes at the end of this scope, freeing its port for the server to bind.
    Listener probe;
    address = probe.Address();
  }
  BackgroundProcess server(KELBRIN_EXE, {"serve", "-config", serverConfig(address)});
  ASSERT_TRUE(server.Started());
  std::string answer;
  // Polls /healthz every 50 ms, up to 200 times (about 10 seconds), until a body of "ok\n" follows
  // the end of the headers.
  for (int i = 0; i < 200 && answer.find("\r\n\r\nok\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = get(address, "/healthz");
  }
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nok\n"), std::string::npos);
  // A successful start creates the files folder under the configured data directory.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/data/files"));
  // SIGTERM must end the server with status 0 and nothing on standard error.
  server.Signal(SIGTERM);
  ProcessResult r = server.Wait();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, ServeAnswersWhileHalfSentRequestsTakeEveryPlace) {
  std::string address;
  {
    Listener probe;
    address = probe.Address();
  }
  BackgroundProcess server(KELBRIN_EXE, {"serve", "-config", serverConfig(address)});
  ASSERT_TRUE(server.Started());
  std::string answer;
  for (int i = 0; i < 200 && answer.find("\r\n\r\nok\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = get(address, "/healthz");
  }
  ASSERT_NE(answer.find("\r\n\r\nok\n"), std::string::npos) << answer;
  // As many connections as the server serves at once, each stopped in the
  // middle of its request head, do not keep a new client out.
  std::vector<int> held;
  // Each request head lacks its closing blank line, so the server is left waiting on all 256
  // connections.
  for (int i = 0; i < 256; ++i) {
    held.push_back(connectAndSend(address, "GET /healthz HTTP/1.1\r\nHost: x\r\n"));
    ASSERT_GE(held.back(), 0);
  }
  // This fresh request must still be answered within get's 5-second limit.
  answer = get(address, "/healthz");
  EXPECT_NE(answer.find("\r\n\r\nok\n"), std::string::npos) << answer;
  for (int fd : held) close(fd);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait().exit_status, 0);
}

// A configuration that loads starts the dashboard: tests/e2e/dashboard_test.
TEST_F(CommandLine, RunLoadsItsConfiguration) {
  check({{"run", "-config", clientConfig("http://localhost:8080")},
         1,
         "",
         "kelbrin: client server must use HTTPS outside loopback\n"});
}

// A real server for the client runs below, stopped with the test.
class ClientRun : public CommandLine {
 protected:
  // Each test gets its own server on a fresh loopback port and starts only after /healthz answers
  // "ok".
  void SetUp() override {
    {
      Listener probe;
      address_ = probe.Address();
    }
    server_ = std::make_unique<BackgroundProcess>(
        KELBRIN_EXE, std::vector<std::string>{"serve", "-config", serverConfig(address_)});
    ASSERT_TRUE(server_->Started());
    std::string answer;
    for (int i = 0; i < 200 && answer.find("\r\n\r\nok\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answer = get(address_, "/healthz");
    }
    ASSERT_NE(answer.find("\r\n\r\nok\n"), std::string::npos) << answer;
  }
  // If SetUp failed before creating server_, there is nothing to signal.
  void TearDown() override {
    if (server_) server_->Signal(SIGTERM);
  }
  std::string url() const { return "http://" + address_; }

  std::string address_;
  std::unique_ptr<BackgroundProcess> server_;
};

TEST_F(ClientRun, RejectedInvitationEndsTheRun) {
  const std::string invite_error =
      "invitation code is invalid, expired, or already used; request a new code from the "
      "administrator";
  const std::string config = clientConfig(url());
  // The same client configuration with an invite line added, used by the case where the -invite
  // option is empty.
  const std::string with_invite =
      write("invite.toml", testutil::ReadFile(config) + "invite = \"bad-code\"\n");
  // The option's code, or the file's own when the option is empty. A code
  // is at hand, so standard input is neither prompted for nor read.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "-config", config, "-no-browser", "-invite", "bad-code"},
           {"run", "-config", with_invite, "-no-browser", "-invite", ""}}) {
    // Standard input holds a code that must not be used. Both runs print the connecting and
    // offline status lines, exit 1, and report the invitation error on standard error.
    check({args, 1,
           "status connecting - Contacting server " + url() + "...\nstatus offline - " +
               invite_error + "\n",
           "kelbrin: " + invite_error + "\n"},
          "a-code-on-stdin\n");
  }
}

TEST_F(ClientRun, WaitsForApprovalUntilStopped) {
  const std::string prompt =
      "Har du en engangskode? Indsæt den og tryk Enter. Du kan også vente på administratorens "
      "godkendelse.\n";
  const std::string code_file = write("stdin.txt", "a-code-on-stdin\n");
  const struct {
    int sig;
    std::string stdin_path;
  } cases[] = {
      // Neither the null device (as under a service manager) nor a file is
      // a terminal: no prompt, nothing read.
      {SIGTERM, "/dev/null"},
      {SIGINT, code_file},
  };
  const std::string config = clientConfig(url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stdin_path);
    // Removes the previous case's status file, so the poll sees only this run's state.
    std::filesystem::remove(dir_ + "/s/status.json");
    // The shell redirects standard input from the case's path. exec replaces the shell with the
    // client, so the signal sent later reaches the client itself. $0, $1 and $2 are the
    // executable, the configuration and that path.
    BackgroundProcess client("/bin/sh", {"-c",
                                         std::string("exec \"$0\" run -config \"$1\" "
                                                     "-no-browser < \"$2\""),
                                         KELBRIN_EXE, config, c.stdin_path});
    ASSERT_TRUE(client.Started());
    std::string status;
    // Up to 1200 polls 50 ms apart, about a minute, for the client to record the pending state.
    for (int i = 0; i < 1200 && status.find("\"pending\"") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = testutil::ReadFile(dir_ + "/s/status.json");
    }
    EXPECT_NE(status.find("\"state\": \"pending\""), std::string::npos) << status;
    // SIGTERM and SIGINT alike must end a pending client with status 0 and no error output.
    client.Signal(c.sig);
    ProcessResult r = client.Wait();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(prompt), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status connecting - Contacting server " + url() + "...\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("status pending - Connected. Waiting for approval. Contact the "
                         "administrator of " +
                         url() + ".\n"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(CommandLine, WebsiteCommands) {
  const std::string usage =
      "Brug: kelbrin website build -source MAPPE -output MAPPE [-renderer STI]\n";
  check({{"website"}, 0, usage, ""});
  check({{"website", "--help"}, 0, usage, ""});
  check({{"website", "help"}, 0, usage, ""});
  check({{"website", "publish"}, 1, "", "kelbrin: unknown website command publish\n"});
  // A word after the options is refused here, unlike serve, which ignores one.
  check({{"website", "build", "-source", "s", "-output", "o", "extra"},
         1,
         "",
         "kelbrin: website build has unexpected arguments\n"});
  // A relative source is resolved against the test's working directory, and the resolving error is
  // passed through.
  check({{"website", "build", "-source", "s", "-output", "o"},
         1,
         "",
         "kelbrin: website source: realpath " + std::filesystem::current_path().string() +
             "/s: No such file or directory\n"});
}

// A site built with the real renderer, found on the search path.
TEST_F(CommandLine, WebsiteBuildWithTheRenderer) {
  // A model of two pages with one image asset.
  write("site/model.site-model",
        R"({"title":"Foreningen","pages":[{"path":"index.html","title":"Forside","blocks":[)"
        R"({"type":"image","src":"assets/a.png","alt":"A"},)"
        R"({"type":"link","text":"Om","href":"om.html"}]},)"
        R"({"path":"om.html","title":"Om os","blocks":[]}]})");
  write("site/assets/a.png", "png");
  // PATH holds only the renderer's folder and the system folders, so the default renderer name
  // resolves to that executable.
  const std::string quillo_dir = std::filesystem::path(QUILLO_EXE).parent_path();
  auto build = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "PATH=" + quillo_dir + ":/usr/bin:/bin", KELBRIN_EXE});
    return testutil::RunProcess("/usr/bin/env", args);
  };
  // The output path ends in '/', and the success message shows it without the slash.
  auto r = build({"website", "build", "-source", dir_ + "/site", "-output", dir_ + "/www/"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Quillo 1.0.0: 2 sider og 3 filer bygget i " + dir_ + "/www\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(tmp_.Read("www/om.html").find("<h1>Om os</h1>"), std::string::npos);
  EXPECT_EQ(tmp_.Read("www/assets/a.png"), "png");

  // Output inside the source tree is refused before the folder is created.
  auto inside =
      build({"website", "build", "-source", dir_ + "/site", "-output", dir_ + "/site/www"});
  EXPECT_EQ(inside.exit_status, 1);
  EXPECT_EQ(inside.err,
            "kelbrin: website output must be outside the source tree and cannot contain it\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/site/www"));

  // The renderer's own refusal reaches the person.
  write("mine/notes.txt", "keep");
  // A folder holding files no earlier build made is left intact, and the renderer's message is
  // passed on after the program's own prefix.
  auto foreign = build({"website", "build", "-source", dir_ + "/site", "-output", dir_ + "/mine"});
  EXPECT_EQ(foreign.exit_status, 1);
  EXPECT_EQ(foreign.err, "kelbrin: Quillo build failed: quillo: output " + dir_ +
                             "/mine holds files that no earlier build made; it is not replaced\n");
  EXPECT_EQ(tmp_.Read("mine/notes.txt"), "keep");

  // A renderer name not on PATH fails with a not-found message whose detail is not checked.
  auto none = build({"website", "build", "-source", dir_ + "/site", "-output", dir_ + "/o",
                     "-renderer", "no-such-renderer"});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_TRUE(none.err.starts_with("kelbrin: Quillo renderer not found: ")) << none.err;
}

// The desktop's runs themselves: tests/e2e/dashboard_desktop_test.
TEST_F(CommandLine, DesktopModes) {
  // An invalid boolean value is handled like other option errors: the complaint and the help go on
  // standard output, the prefixed complaint on standard error, with status 1.
  check({{"desktop", "-no-browser=maybe"},
         1,
         "invalid boolean value \"maybe\" for -no-browser: parse error\nUsage of desktop:\n"
         "  -no-browser\n    \tstart in the background without opening a window\n",
         "kelbrin: invalid boolean value \"maybe\" for -no-browser: parse error\n"});
}

}  // namespace
}  // namespace kelbrin
