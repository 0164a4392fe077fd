// The Debian package as an administrator meets it: its contents and
// maintainer scripts, lintian's verdict, an install (and a second one over
// it) into a scratch root, the service's command run as the service's user
// against the installed configuration behind the deployment's nginx site,
// the systemd unit's checks, and a purge.
//
// The scratch root is an overlay of this machine's root with a tmpfs above
// it, mounted in a mount namespace of this process's own: dpkg and the
// maintainer scripts run chrooted into it, and everything they write
// vanishes with the process. Nothing outside the test's temporary folder is
// changed. Needs root (as the machine's package tools do).
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/harness.h"
#include "testutil/net.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kChroot[] = "/usr/sbin/chroot";
constexpr char kPasswordLine[] = "Kelbrin administrator password (kept in /etc/kelbrin/admin-password): ";

testutil::ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
  return testutil::RunProcess(program, args);
}

std::string describe(const testutil::ProcessResult& r) {
  return fmt::format("status {}\n--- out:\n{}\n--- err:\n{}", r.exit_status, r.out, r.err);
}

struct Owner {
  std::string user, group;
  unsigned mode = 0;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Owner& w) {
  return o << w.user << ":" << w.group << " " << std::oct << w.mode << std::dec;
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    tmp_ = new testutil::TempDir();
    root_ = tmp_->Join("scratch/root");
    setup_error_ = mountScratchRoot();
  }
  static void TearDownTestSuite() {
    // The mounts end with this process's namespace; the tmpfs is unmounted
    // first so that the temporary folder can be removed.
    if (tmp_ != nullptr) {
      (void)umount2(tmp_->Join("scratch").c_str(), MNT_DETACH);
      delete tmp_;
      tmp_ = nullptr;
    }
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing a package into a scratch root needs root";
    ASSERT_EQ(setup_error_, "");
  }

  // A private mount namespace, a tmpfs, the overlay of / with its upper
  // layer on the tmpfs, and /dev and /proc inside.
  static std::string mountScratchRoot() {
    if (unshare(CLONE_NEWNS) != 0) return fmt::format("unshare: {}", strerror(errno));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return fmt::format("make mounts private: {}", strerror(errno));
    }
    const std::string scratch = tmp_->Join("scratch");
    fs::create_directories(scratch);
    if (mount("scratch", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return fmt::format("mount tmpfs: {}", strerror(errno));
    }
    for (const char* d : {"upper", "work", "root"}) fs::create_directories(scratch + "/" + d);
    const std::string options =
        fmt::format("lowerdir=/,upperdir={0}/upper,workdir={0}/work", scratch);
    if (mount("overlay", root_.c_str(), "overlay", 0, options.c_str()) != 0) {
      return fmt::format("mount overlay: {}", strerror(errno));
    }
    if (mount("/dev", (root_ + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return fmt::format("bind /dev: {}", strerror(errno));
    }
    if (mount("proc", (root_ + "/proc").c_str(), "proc", 0, nullptr) != 0) {
      return fmt::format("mount proc: {}", strerror(errno));
    }
    return "";
  }

  // Runs args inside the scratch root.
  static testutil::ProcessResult inRoot(std::vector<std::string> args) {
    args.insert(args.begin(), root_);
    return run(kChroot, args);
  }

  // dpkg -i of the package inside the scratch root.
  static testutil::ProcessResult install() {
    fs::copy_file(KELBRIN_DEB, root_ + "/tmp/kelbrin.deb", fs::copy_options::overwrite_existing);
    return inRoot({"dpkg", "-i", "/tmp/kelbrin.deb"});
  }

  // Owner, group and permission bits of path in the scratch root.
  static Owner ownerOf(const std::string& path) {
    auto r = inRoot({"stat", "-c", "%U %G %a", path});
    Owner o;
    std::istringstream in(r.out);
    std::string mode;
    in >> o.user >> o.group >> mode;
    o.mode = mode.empty() ? 0 : std::stoul(mode, nullptr, 8);
    return o;
  }

  static std::string read(const std::string& path) { return testutil::ReadFile(root_ + path); }

  static inline testutil::TempDir* tmp_ = nullptr;
  static inline std::string root_;
  static inline std::string setup_error_;
};

TEST_F(Package, HoldsTheServerItsUnitAndItsScripts) {
  auto list = run("/usr/bin/dpkg-deb", {"-c", KELBRIN_DEB});
  ASSERT_EQ(list.exit_status, 0) << describe(list);
  // "mode owner size date time ./path" for every file, directories left out.
  std::map<std::string, std::string> files;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    if (mode[0] != 'd') files[path] = mode + " " + owner;
  }
  const std::map<std::string, std::string> want{
      {"./usr/bin/kelbrin", "-rwxr-xr-x root/root"},
      {"./usr/lib/systemd/system/kelbrin.service", "-rw-r--r-- root/root"},
      {"./usr/share/doc/kelbrin/README.md", "-rw-r--r-- root/root"},
      {"./usr/share/doc/kelbrin/changelog.gz", "-rw-r--r-- root/root"},
      {"./usr/share/doc/kelbrin/copyright", "-rw-r--r-- root/root"},
      {"./usr/share/doc/kelbrin/examples/nginx/kelbrin.conf", "-rw-r--r-- root/root"},
  };
  EXPECT_EQ(files, want);

  auto info = run("/usr/bin/dpkg-deb", {"-I", KELBRIN_DEB});
  ASSERT_EQ(info.exit_status, 0) << describe(info);
  // Computed from the executable's libraries, plus what the scripts use.
  auto depends = run("/usr/bin/dpkg-deb", {"-f", KELBRIN_DEB, "Depends"});
  for (const char* p : {"adduser", "libc6 (", "libssl3 (", "libsqlite3-0 (", "libcurl4 ("}) {
    EXPECT_NE(depends.out.find(p), std::string::npos) << p << " in " << depends.out;
  }
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_TRUE(std::regex_search(
        info.out, std::regex(fmt::format(R"(\d+ bytes,\s+\d+ lines\s+\*\s+{}\s+#!/bin/sh)", script))))
        << script << " executable in\n"
        << info.out;
  }
  EXPECT_EQ(info.out.find("conffiles"), std::string::npos) << "no configuration file is dpkg's";
}

TEST_F(Package, LintianFindsNoError) {
  auto r = run("/usr/bin/lintian", {"--fail-on", "error", KELBRIN_DEB});
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(r.out.find("E: "), std::string::npos) << r.out;
}

// One story from the first install to the purge: the steps depend on each
// other.
TEST_F(Package, InstallsRunsBehindNginxAndPurges) {
  auto first = install();
  ASSERT_EQ(first.exit_status, 0) << describe(first);

  // The service's user and its folders.
  auto user = inRoot({"getent", "passwd", "kelbrin"});
  ASSERT_EQ(user.exit_status, 0) << describe(user);
  EXPECT_TRUE(std::regex_match(user.out,
                               std::regex(R"(kelbrin:x:\d+:\d+:[^:]*:/var/lib/kelbrin:/usr/sbin/nologin\n)")))
      << user.out;
  EXPECT_EQ(ownerOf("/var/lib/kelbrin"), (Owner{"kelbrin", "kelbrin", 0750}));
  EXPECT_EQ(ownerOf("/var/lib/kelbrin/data"), (Owner{"kelbrin", "kelbrin", 0750}));

  // The password, shown once and readable by root and the service only.
  const size_t at = first.out.find(kPasswordLine);
  ASSERT_NE(at, std::string::npos) << first.out;
  const std::string password =
      first.out.substr(at + strlen(kPasswordLine), first.out.find('\n', at) - at - strlen(kPasswordLine));
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9_-]{24}"))) << password;
  EXPECT_EQ(read("/etc/kelbrin/admin-password"), password + "\n");
  EXPECT_EQ(ownerOf("/etc/kelbrin/admin-password"), (Owner{"root", "kelbrin", 0640}));

  // The configuration the first install writes.
  const std::string config = read("/etc/kelbrin/server.toml");
  for (const char* line : {"listen = \"127.0.0.1:8080\"\n", "data = \"/var/lib/kelbrin/data\"\n",
                           "admin_password_file = \"/etc/kelbrin/admin-password\"\n"}) {
    EXPECT_NE(config.find(line), std::string::npos) << line << " in\n" << config;
  }
  EXPECT_TRUE(std::regex_search(config, std::regex(R"(\ndisk_ceiling_bytes = [1-9]\d+\n)")))
      << config;
  EXPECT_EQ(ownerOf("/etc/kelbrin/server.toml"), (Owner{"root", "root", 0644}));

  // The administrator moves the server to another port; installing again
  // (as an upgrade does) keeps both files and shows no password.
  const int port = testutil::FreeLoopbackPort();
  const std::string moved = std::regex_replace(
      config, std::regex("127\\.0\\.0\\.1:8080"), fmt::format("127.0.0.1:{}", port));
  WriteFile(root_ + "/etc/kelbrin/server.toml", moved, true);
  auto again = install();
  ASSERT_EQ(again.exit_status, 0) << describe(again);
  EXPECT_EQ(again.out.find(kPasswordLine), std::string::npos) << again.out;
  EXPECT_EQ(read("/etc/kelbrin/server.toml"), moved);
  EXPECT_EQ(read("/etc/kelbrin/admin-password"), password + "\n");

  // The unit's command, as the unit's user, against the installed files.
  const std::string unit = read("/usr/lib/systemd/system/kelbrin.service");
  std::smatch exec, unit_user;
  ASSERT_TRUE(std::regex_search(unit, exec, std::regex(R"(\nExecStart=([^\n]+)\n)")));
  ASSERT_TRUE(std::regex_search(unit, unit_user, std::regex(R"(\nUser=([^\n]+)\n)")));
  EXPECT_EQ(exec[1], "/usr/bin/kelbrin serve -config /etc/kelbrin/server.toml");
  std::vector<std::string> args{root_, "setpriv", "--reuid=" + unit_user[1].str(),
                                "--regid=" + unit_user[1].str(), "--init-groups", "--"};
  std::istringstream words(exec[1].str());
  for (std::string w; words >> w;) args.push_back(w);
  testutil::BackgroundProcess server(kChroot, args);
  ASSERT_TRUE(server.Started());
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);
  ASSERT_TRUE(WaitUntil(10s, [&] { return !server.Running() || Get(origin + "/healthz"); }));
  ASSERT_TRUE(server.Running()) << server.Out() << server.Err();
  // What the server made belongs to the service.
  auto made = inRoot({"find", "/var/lib/kelbrin/data", "-mindepth", "1"});
  EXPECT_NE(made.out, "") << describe(made);
  auto foreign = inRoot({"find", "/var/lib/kelbrin/data", "-not", "-user", "kelbrin"});
  EXPECT_EQ(foreign.out, "") << describe(foreign);

  // The README's backup, as the service's user, while the server runs.
  const std::vector<std::string> as_service{
      "setpriv", "--reuid=kelbrin", "--regid=kelbrin", "--init-groups", "--", "/usr/bin/kelbrin"};
  auto asService = [&](std::vector<std::string> words) {
    words.insert(words.begin(), as_service.begin(), as_service.end());
    return inRoot(words);
  };
  auto backup = asService(
      {"backup", "-config", "/etc/kelbrin/server.toml", "-out", "/var/lib/kelbrin/backups/first"});
  ASSERT_EQ(backup.exit_status, 0) << describe(backup);
  EXPECT_EQ(ownerOf("/var/lib/kelbrin/backups/first"), (Owner{"kelbrin", "kelbrin", 0700}));
  EXPECT_EQ(ownerOf("/var/lib/kelbrin/backups/first/index.db"),
            (Owner{"kelbrin", "kelbrin", 0600}));

  auto ca = MakeTestCA(tmp_->Join("ca"));
  ASSERT_TRUE(ca) << ca.error().message();
  TlsProxy proxy(tmp_->Join("nginx"), *ca, origin);
  ASSERT_TRUE(proxy.Start());
  auto health = Get(proxy.URL() + "/healthz", ca->ca_cert);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  auto login = Get(proxy.URL() + "/admin/login", ca->ca_cert);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->status, 200);
  proxy.Stop();

  // SIGTERM, as the unit stops it, ends the server cleanly.
  server.Signal(SIGTERM);
  auto ended = server.WaitFor(15s);
  ASSERT_TRUE(ended) << "still running after SIGTERM";
  EXPECT_EQ(ended->exit_status, 0) << ended->out << ended->err;

  // The README's restore, as the service's user, with the server stopped;
  // the server then starts on what it put back.
  auto restore = asService({"restore", "-config", "/etc/kelbrin/server.toml", "-from",
                            "/var/lib/kelbrin/backups/first"});
  ASSERT_EQ(restore.exit_status, 0) << describe(restore);
  foreign = inRoot({"find", "/var/lib/kelbrin/data", "-not", "-user", "kelbrin"});
  EXPECT_EQ(foreign.out, "") << describe(foreign);
  testutil::BackgroundProcess restarted(kChroot, args);
  ASSERT_TRUE(WaitUntil(10s, [&] { return !restarted.Running() || Get(origin + "/healthz"); }));
  ASSERT_TRUE(restarted.Running()) << restarted.Out() << restarted.Err();
  restarted.Signal(SIGTERM);
  ASSERT_TRUE(restarted.WaitFor(15s));

  // A purge takes the configuration and the password; the room's data stays.
  auto purge = inRoot({"dpkg", "--purge", "kelbrin"});
  ASSERT_EQ(purge.exit_status, 0) << describe(purge);
  EXPECT_FALSE(fs::exists(root_ + "/etc/kelbrin/server.toml"));
  EXPECT_FALSE(fs::exists(root_ + "/etc/kelbrin/admin-password"));
  EXPECT_FALSE(fs::exists(root_ + "/usr/bin/kelbrin"));
  EXPECT_TRUE(fs::exists(root_ + "/var/lib/kelbrin/data"));
}

TEST_F(Package, UnitPassesSystemdChecks) {
  const std::string unit = root_ + "/usr/lib/systemd/system/kelbrin.service";
  auto installed = install();
  ASSERT_EQ(installed.exit_status, 0) << describe(installed);
  auto verify = run("/usr/bin/systemd-analyze", {"verify", "--root=" + root_, unit});
  EXPECT_EQ(verify.exit_status, 0) << describe(verify);
  EXPECT_EQ(verify.out + verify.err, "");
  auto security = run("/usr/bin/systemd-analyze",
                      {"security", "--offline=true", "--root=" + root_, unit});
  EXPECT_EQ(security.exit_status, 0) << describe(security);
  std::smatch level;
  ASSERT_TRUE(std::regex_search(security.out, level,
                                std::regex(R"(Overall exposure level for \S+: ([0-9.]+) (\w+))")))
      << security.out;
  EXPECT_TRUE(level[2] == "OK" || level[2] == "SAFE") << level[0];
}

}  // namespace
}  // namespace kelbrin::e2e
