// The update check and the package download against real update sources:
// nginx serving static sites over TLS with a certificate authority made for
// the run, manifests made and signed with update-sign under a key made for
// the run, and the dashboard host as a process.
#include "update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/hex.h"
#include "base/strings.h"
#include "e2e/harness.h"
#include "platform/env.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The version the check is told this computer runs: CheckFrom and the host's -version get it, and
// `r.Current` must equal it. It has no leading "v", while a manifest's version needs one. Against
// it v0.1.41 counts as newer, and v0.1.39 and v0.1.40 do not.
constexpr char kRunning[] = "0.1.40";
// The version the published manifests carry. It also names the downloads/v0.2.0 folder on each
// site and in the update cache.
constexpr char kLatest[] = "v0.2.0";
// Only passed through: settings() and the host get it, and a check must give it back unchanged as
// `r.Page`.
constexpr char kPage[] = "https://updates.invalid/updates/";
// The package for linux/amd64, the system and architecture that settings() and host() give, so
// this is the file a check offers and a download fetches.
constexpr char kMine[] = "kelbrin-linux-amd64.tar.gz";
// 8 << 20 = 8,388,608 bytes of random data. A check must report this as `r.Bytes`, and a
// download's progress must end on it.
constexpr int64_t kMineSize = int64_t{8} << 20;
// Prefix of a failed check's error. After it comes one "URL: reason" part per source, in the order
// the sources were given, joined by "; ".
constexpr char kCheckFailed[] = "Opdateringskilderne kunne ikke kontrolleres: ";
// Prefix of a failed download's error, followed by the same per-source "URL: reason" parts as a
// check's.
constexpr char kFetchFailed[] = "pakken kunne ikke hentes og kontrolleres: ";
// The per-source reason when fetched bytes differ from the manifest's size or hash: one byte
// short, one byte long, or one bit flipped all give it.
constexpr char kMismatch[] = "den hentede pakke passer ikke med det signerede manifest";
// The whole error when the Result handed to a download is itself inconsistent; no source is asked
// in that case.
constexpr char kBadResult[] = "ugyldige oplysninger om opdateringspakken";
// Expected body of the host's 409 answer to an install request; every dashboard test expects this
// refusal, before and after a package is ready.
constexpr char kNoInstall[] =
    "Automatisk installation kræver Kelbrins Linux-installation i ~/.local/bin. "
    "Hent den kontrollerede pakke og brug installationsvejledningen.";

// A release's packages (a manifest lists the first five) as
// SYSTEM/ARCHITECTURE and file name; this computer's comes first.
const std::pair<std::string, std::string> kPackages[] = {
    {"linux/amd64", kMine},
    {"linux/arm64", "kelbrin-linux-arm64.tar.gz"},
    {"darwin/amd64", "kelbrin-darwin-amd64.zip"},
    {"darwin/arm64", "kelbrin-darwin-arm64.zip"},
    {"windows/amd64", "kelbrin-windows-amd64.zip"},
    {"freebsd/amd64", "kelbrin-freebsd-amd64.tar.gz"},
};

// How many lines of an access log hold part.
size_t count(const std::vector<std::string>& log, std::string_view part) {
  // Counts matching lines, not occurrences, so a line holding part twice adds one.
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
    return line.find(part) != line.npos;
  }));
}

std::string joined(const std::vector<std::string>& log) {
  std::string out;
  for (const auto& line : log) out += line + "\n";
  return out;
}

// Runs update-sign to its end; its output without the final line feed.
std::string updateSign(const std::vector<std::string>& args) {
  // A non-zero exit is only an EXPECT failure, so the caller still gets the output, possibly
  // empty, and later checks such as the 64-digit key size catch it. args must not be empty, since
  // args[0] names the subcommand in the failure message.
  auto r = testutil::RunProcess(UPDATE_SIGN_EXE, args);
  EXPECT_EQ(r.exit_status, 0) << "update-sign " << args[0] << ": " << r.err;
  return std::string(TrimSpace(r.out));
}

int mode(const std::string& path) {
  struct stat st {};
  // Masks with 07777, so setuid, setgid and sticky bits would show beside the permission bits.
  // lstat reports a symlink itself rather than its target. A missing path gives -1, which no
  // expected mode matches.
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Names in dir that a download in progress or a failed one would leave.
std::vector<std::string> downloadsLeft(const std::string& dir) {
  std::vector<std::string> left;
  std::error_code ec;
  // The error_code form makes a missing folder yield an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".kelbrin-download-")) left.push_back(name);
  }
  // Sorted so the result compares equal to an exact expected vector whatever order the directory
  // listing has.
  std::sort(left.begin(), left.end());
  return left;
}

// Two update sources, each nginx serving its own folder over TLS, with the
// packages of a release made for the run and a signing key of its own.
class UpdateSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp only skips the body; UpdateDownload::SetUp checks IsSkipped itself
    // before going on.
    if (!TlsProxy::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
    auto ca = MakeTestCA(tmp_.Join("ca"));
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    key_file_ = tmp_.Join("keys/update.pem");
    fs::create_directories(tmp_.Join("keys"));
    // keygen writes the private key to key_file_ and prints 64 hex digits (32 bytes), which
    // settings() and host() pass as the key to verify with; the "key of 63 digits" case shows the
    // length is enforced.
    key_ = updateSign({"keygen", key_file_});
    ASSERT_EQ(key_.size(), 64u) << key_;
    // Only this computer's package is large and random (seed 7), so its bytes are compared exactly
    // and it is big enough for a throttled transfer to show progress. The others are short texts
    // that only have to exist and be hashed.
    WriteRandomFile(packageFile(kMine), kMineSize, 7);
    for (const auto& [target, name] : kPackages) {
      if (name != kMine) WriteFile(packageFile(name), "package for " + target, true);
    }
    // Kept in memory to compare downloads byte for byte and to make the one-byte-off variants the
    // download failures serve.
    package_ = testutil::ReadFile(packageFile(kMine));
    // a_ and b_ point into `sites_`; the unique_ptrs keep each TlsProxy at one address when later
    // site() calls grow the vector.
    a_ = &site("a");
    b_ = &site("b");
  }

  std::string packageFile(const std::string& name) const { return tmp_.Join("packages/" + name); }
  std::string root(const std::string& name) const { return tmp_.Join("site-" + name); }

  // Starts nginx serving root(name).
  TlsProxy& site(const std::string& name, StaticSite options = {}) {
    // The root always comes from the name, overriding whatever root the caller's options held.
    options.root = root(name);
    fs::create_directories(options.root);
    sites_.push_back(std::make_unique<TlsProxy>(tmp_.Join("nginx-" + name), ca_, options));
    auto up = sites_.back()->Start();
    EXPECT_TRUE(up) << up.error().message();
    return *sites_.back();
  }

  // The manifest update-sign makes for version with the first n packages.
  std::string manifest(const std::string& version, size_t n = 5) {
    // Each package is passed as "SYSTEM/ARCHITECTURE=path", taken in kPackages order. n must stay
    // at most 6, the array's size; the 4 and 6 cases rely on manifests that do not list exactly
    // five.
    std::vector<std::string> args{"manifest", version};
    for (size_t i = 0; i < n; ++i) {
      args.push_back(kPackages[i].first + "=" + packageFile(kPackages[i].second));
    }
    // Puts back the line feed updateSign trimmed, so published manifests end in "\n" and
    // signatures cover exactly these bytes.
    return updateSign(args) + "\n";
  }

  // The manifest of version with one change to its JSON.
  std::string edited(const std::string& version, const std::function<void(Json&)>& edit) {
    // Re-serialising with dump(2) changes the bytes from update-sign's output. Callers sign the
    // edited text afresh, so only the edit itself can make it wrong.
    Json j = Json::parse(manifest(version));
    edit(j);
    return j.dump(2) + "\n";
  }

  // update-sign's signature of text with key (the run's key when empty).
  std::string signature(const std::string& text, const std::string& key = "") {
    // One scratch file for every call, overwritten each time, so signatures must be taken one
    // after another.
    const std::string file = tmp_.Join("to-sign.json");
    WriteFile(file, text, true);
    // With the run's key the signature matches the key in settings(). With the other key written
    // in the wrong-key case it does not.
    return updateSign({"sign", key.empty() ? key_file_ : key, file});
  }

  // Puts text and its signature as a site's manifest; no signature file
  // when sig is nothing.
  void publish(const std::string& site_root, const std::string& text,
               const std::optional<std::string>& sig) {
    WriteFile(site_root + "/updates/stable.json", text);
    std::error_code ec;
    // Removing first means a publish without a signature really leaves none from an earlier round.
    // The "no signature" case needs this to get HTTP 404. The error_code keeps a missing file from
    // throwing.
    fs::remove(site_root + "/updates/stable.sig", ec);
    if (sig) WriteFile(site_root + "/updates/stable.sig", *sig);
  }
  void publish(const std::string& site_root, const std::string& text) {
    // The trailing "\n" makes the served file 129 bytes: 128 hex digits plus the line feed, as the
    // first check's access log expects.
    publish(site_root, text, signature(text) + "\n");
  }
  // The release's packages below a site's downloads/<version>.
  void putPackages(const std::string& site_root, const std::string& version) {
    // Copies all six packages, including the one no manifest lists. Overwriting restores files an
    // earlier step of the test replaced.
    for (const auto& [target, name] : kPackages) {
      const std::string to = site_root + "/downloads/" + version + "/" + name;
      fs::create_directories(fs::path(to).parent_path());
      fs::copy_file(packageFile(name), to, fs::copy_options::overwrite_existing);
    }
  }
  // A valid release on both sources.
  void publishBoth(const std::string& version) {
    // One manifest text for both sites, so whichever source answers, Download differs only by the
    // site's URL.
    const std::string text = manifest(version);
    for (const std::string& r : {root("a"), root("b")}) {
      publish(r, text);
      putPackages(r, version);
    }
  }

  update::Settings settings(std::vector<std::string> sources = {}) const {
    // Sources default to a then b. The tests expect the first source that answers well to win, so
    // b is asked only when a fails.
    if (sources.empty()) sources = {a_->URL(), b_->URL()};
    return update::Settings{.sources = std::move(sources),
                            .page = kPage,
                            .key = key_,
                            .system = "linux",
                            .architecture = "amd64",
                            .ca_file = ca_.ca_cert};
  }

  update::Result check(const update::Settings& s,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // A client that cannot be built leaves an empty Result after the EXPECT failure, so the
    // following field checks also fail instead of crashing.
    auto client = update::SourceClient(s, limit);
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return {};
    return update::CheckFrom(Context::Background(), kRunning, s, *client);
  }

  testutil::TempDir tmp_;
  TestCA ca_;
  std::string key_file_, key_;
  std::string package_;
  std::vector<std::unique_ptr<TlsProxy>> sites_;
  TlsProxy* a_ = nullptr;
  TlsProxy* b_ = nullptr;
};

TEST_F(UpdateSources, CheckReadsTheSignedManifestOfTheFirstSource) {
  const std::string text = manifest(kLatest);
  const std::string sig = signature(text);
  // 128 hex digits, the 64 bytes of an Ed25519 signature.
  ASSERT_EQ(sig.size(), 128u);
  // Upper-case digits with a line feed, as a publisher's editor may leave it.
  std::string upper = sig;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Published in upper case with a line feed, so the check must accept both the case and the
  // surrounding whitespace.
  publish(root("a"), text, upper + "\n");
  const update::Settings s = settings();
  const update::Result r = check(s);

  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Current, kRunning);
  EXPECT_EQ(r.Latest, kLatest);
  EXPECT_TRUE(r.Available);
  EXPECT_EQ(r.Source, a_->URL());
  EXPECT_EQ(r.Download, a_->URL() + "/downloads/v0.2.0/" + kMine);
  EXPECT_EQ(r.Filename, kMine);
  EXPECT_EQ(r.Bytes, kMineSize);
  EXPECT_EQ(r.SHA256, HashFile(packageFile(kMine)));
  EXPECT_EQ(r.Page, kPage);
  EXPECT_FALSE(r.Checked.IsZero());
  // Each access-log line is method, path, status and body size. Exactly two requests, the manifest
  // before its signature, and none at all to b because a answered.
  EXPECT_EQ(a_->AccessLog(),
            (std::vector<std::string>{"GET /updates/stable.json 200 " + std::to_string(text.size()),
                                      "GET /updates/stable.sig 200 129"}));
  EXPECT_TRUE(b_->AccessLog().empty()) << joined(b_->AccessLog());

  // The signature is plain Ed25519 over the file's bytes: openssl agrees,
  // and refuses the manifest with one byte changed.
  const std::string pub = tmp_.Join("keys/update.pub"), sig_file = tmp_.Join("stable.sig.bin");
  // Derives the public key PEM from the private key update-sign wrote, so openssl verifies with
  // the same key pair the check uses.
  ASSERT_EQ(testutil::RunProcess(OPENSSL_EXE, {"pkey", "-in", key_file_, "-pubout", "-out", pub})
                .exit_status,
            0);
  // openssl's -sigfile wants the raw 64 bytes, not the hex text the sites serve.
  auto raw = HexDecode(sig);
  ASSERT_TRUE(raw);
  WriteFile(sig_file, std::string(raw->begin(), raw->end()), true);
  auto verify = [&](const std::string& manifest_file) {
    return testutil::RunProcess(
        OPENSSL_EXE, {"pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-in", manifest_file,
                      "-sigfile", sig_file});
  };
  auto good = verify(root("a") + "/updates/stable.json");
  EXPECT_EQ(good.exit_status, 0) << good.out << good.err;
  std::string changed = text;
  // Turns the first character of the first "0.2.0" into '1'. The length stays the same, so only
  // the content differs from what was signed.
  changed[changed.find("0.2.0")] = '1';
  // tmp_.WriteFile gives the path of the file it wrote, which verify() takes.
  auto bad = verify(tmp_.WriteFile("changed.json", changed));
  EXPECT_NE(bad.exit_status, 0) << bad.out;
}

// Each way a source's manifest can be wrong: with a good second source that
// one answers; with both wrong the check says what each did.
TEST_F(UpdateSources, CheckPassesOverAWrongManifestToTheNextSource) {
  struct Case {
    std::string what;
    std::function<std::pair<std::string, std::optional<std::string>>()> make;
    std::string error;
  };
  // Signs the exact text returned, so in these cases the signature itself is good unless the case
  // changes the text later.
  auto signedText = [&](std::string text) -> std::pair<std::string, std::optional<std::string>> {
    std::string sig = signature(text);
    return {std::move(text), sig};
  };
  auto withVersion = [&](const std::string& version) {
    // version is captured by value because the returned lambda runs later, after the argument is
    // gone.
    return [&, version] { return signedText(manifest(version)); };
  };
  auto withEntry = [&](std::function<void(Json&)> edit) {
    // Edits the first entry of the manifest's "files" array, then re-signs, so only that one entry
    // is wrong.
    return [&, edit] { return signedText(edited(kLatest, [&](Json& j) { edit(j["files"][0]); })); };
  };
  const std::string other_key = tmp_.Join("keys/other.pem");
  // A second key pair; its printed public key is discarded, and only its private key file is used
  // to sign.
  updateSign({"keygen", other_key});
  const Case cases[] = {
      {"one byte changed after signing",
       [&] {
         auto [text, sig] = signedText(manifest(kLatest));
         // The text changes after signing while the signature still belongs to the original bytes.
         text[text.find("0.2.0")] = '1';
         return std::pair{text, sig};
       },
       "manifestets signatur passer ikke"},
      {"signed with another key",
       [&] {
         std::string text = manifest(kLatest);
         return std::pair<std::string, std::optional<std::string>>{text,
                                                                   signature(text, other_key)};
       },
       "manifestets signatur passer ikke"},
      {"no signature",
       [&] {
         return std::pair<std::string, std::optional<std::string>>{manifest(kLatest), {}};
       },
       "HTTP 404"},
      {"signature over 512 bytes",
       [&] {
         std::string text = manifest(kLatest);
         std::string sig = signature(text) + "\n";
         // sig plus its line feed is 129 bytes; 384 spaces bring the file to 513, one over the 512
         // the exact-limit test accepts.
         return std::pair{text, sig + std::string(513 - sig.size(), ' ')};
       },
       "filen er for stor"},
      {"manifest over 1,048,576 bytes",
       [&] {
         std::string text = manifest(kLatest);
         // Padded with spaces to one byte over kManifestLimit and then signed, so only the size is
         // wrong.
         return signedText(text + std::string(update::kManifestLimit + 1 - text.size(), ' '));
       },
       "filen er for stor"},
      {"4 packages", [&] { return signedText(manifest(kLatest, 4)); }, "ufuldstændig pakkeliste"},
      {"6 packages", [&] { return signedText(manifest(kLatest, 6)); }, "ufuldstændig pakkeliste"},
      {"version without v", withVersion("0.2.0"), "ugyldig version"},
      {"version of two numbers", withVersion("v0.2"), "ugyldig version"},
      {"version of four numbers", withVersion("v0.2.0.1"), "ugyldig version"},
      {"version over 32 bits", withVersion("v4294967296.0.0"), "ugyldig version"},
      {"version with a suffix", withVersion("v0.2.0-rc1"), "ugyldig version"},
      {"filename ..", withEntry([](Json& f) { f["filename"] = ".."; }),
       "ugyldig pakke i manifestet"},
      {"filename with a folder", withEntry([](Json& f) { f["filename"] = "bin/kelbrin"; }),
       "ugyldig pakke i manifestet"},
      {"no bytes", withEntry([](Json& f) { f["bytes"] = 0; }), "ugyldig pakke i manifestet"},
      {"hash of 63 digits",
       withEntry([](Json& f) { f["sha256"] = f["sha256"].get<std::string>().substr(1); }),
       "ugyldig pakke i manifestet"},
      {"hash not hex",
       withEntry([](Json& f) { f["sha256"] = "g" + f["sha256"].get<std::string>().substr(1); }),
       "ugyldig kontrolsum"},
  };
  const std::string good = manifest(kLatest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [text, sig] = c.make();
    // a gets the wrong manifest and b a good one, so b must answer with its own download URL.
    publish(root("a"), text, sig);
    publish(root("b"), good);
    update::Result r = check(settings());
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Source, b_->URL());
    EXPECT_EQ(r.Latest, kLatest);
    EXPECT_EQ(r.Download, b_->URL() + "/downloads/v0.2.0/" + kMine);

    // Now both are wrong in the same way: the error names a then b with the same reason, and every
    // offer field stays empty.
    publish(root("b"), text, sig);
    r = check(settings());
    EXPECT_EQ(r.Error,
              kCheckFailed + a_->URL() + ": " + c.error + "; " + b_->URL() + ": " + c.error);
    EXPECT_EQ(r.Latest, "");
    EXPECT_FALSE(r.Available);
    EXPECT_EQ(r.Source, "");
    EXPECT_EQ(r.Download, "");
  }
}

TEST_F(UpdateSources, CheckReadsAManifestAndSignatureOfExactlyTheirLimits) {
  std::string text = manifest(kLatest);
  // Pads with line feeds to exactly kManifestLimit bytes before signing, so the padding is part of
  // the signed text. The log's 1048576 ties that limit to the number.
  text += std::string(update::kManifestLimit - text.size(), '\n');
  // Leading "\n", trailing "\r\n" and spaces up to exactly kSignatureLimit (512 per the log) show
  // that whitespace around the hex digits is allowed.
  std::string sig = "\n" + signature(text) + "\r\n";
  sig += std::string(update::kSignatureLimit - sig.size(), ' ');
  publish(root("a"), text, sig);
  const update::Result r = check(settings());
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Source, a_->URL());
  EXPECT_EQ(r.Latest, kLatest);
  EXPECT_EQ(count(a_->AccessLog(), "stable.json 200 1048576"), 1u) << joined(a_->AccessLog());
  EXPECT_EQ(count(a_->AccessLog(), "stable.sig 200 512"), 1u) << joined(a_->AccessLog());
}

TEST_F(UpdateSources, CheckOffersOnlyANewerVersionWithAPackageForThisComputer) {
  struct Case {
    std::string version, architecture;
    bool available;
    std::string error;
  };
  // Same and older versions are not available. The riscv64 case is newer but has no package for
  // that architecture, so Available is true yet an error is set and nothing is offered.
  const Case cases[] = {
      {"v0.1.40", "amd64", false, ""},
      {"v0.1.39", "amd64", false, ""},
      {"v0.1.41", "amd64", true, ""},
      {"v0.1.41", "riscv64", true, "Den nyeste version har ingen pakke til denne computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " for " + c.architecture);
    publish(root("a"), manifest(c.version));
    update::Settings s = settings();
    s.architecture = c.architecture;
    const update::Result r = check(s);
    EXPECT_EQ(r.Latest, c.version);
    EXPECT_EQ(r.Source, a_->URL());
    EXPECT_EQ(r.Available, c.available);
    EXPECT_EQ(r.Error, c.error);
    // A download is offered only when the version is newer and no error came with it; otherwise
    // Download is empty and Bytes is 0.
    const bool offered = c.available && c.error.empty();
    EXPECT_EQ(r.Download, offered ? a_->URL() + "/downloads/" + c.version + "/" + kMine : "");
    EXPECT_EQ(r.Bytes, offered ? kMineSize : 0);
  }
}

TEST_F(UpdateSources, CheckAsksNothingOfAPlainHttpSourceOrWithoutAKey) {
  publishBoth(kLatest);
  // Keeps a_'s port (after the last ':') but uses plain http. The check must refuse before sending
  // anything, as the empty access logs confirm.
  const std::string plain = "http://127.0.0.1:" + a_->URL().substr(a_->URL().rfind(':') + 1);
  const std::string refused = "ugyldig opdateringskilde eller nøgle";
  struct Case {
    std::string what;
    update::Settings s;
    std::string error;
  };
  update::Settings no_key = settings(), short_key = settings(), http = settings({plain});
  no_key.key = "";
  // One hex digit short: 63 digits. Like an empty key, it is refused once per source, although the
  // key is a setting shared by all sources.
  short_key.key.pop_back();
  const Case cases[] = {
      {"http source", http, kCheckFailed + plain + ": " + refused},
      {"no key", no_key,
       kCheckFailed + a_->URL() + ": " + refused + "; " + b_->URL() + ": " + refused},
      {"key of 63 digits", short_key,
       kCheckFailed + a_->URL() + ": " + refused + "; " + b_->URL() + ": " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const update::Result r = check(c.s);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Latest, "");
  }
  EXPECT_TRUE(a_->AccessLog().empty()) << joined(a_->AccessLog());
  EXPECT_TRUE(b_->AccessLog().empty()) << joined(b_->AccessLog());
}

TEST_F(UpdateSources, CheckRefusesACertificateItDoesNotTrust) {
  publishBoth(kLatest);
  update::Settings s = settings();
  // Without the run's CA file the sites' certificates are not trusted. The exact TLS reason is not
  // checked, only the prefix and that b was tried too.
  s.ca_file = "";
  const update::Result r = check(s);
  EXPECT_TRUE(r.Error.starts_with(kCheckFailed + a_->URL() + ": ")) << r.Error;
  EXPECT_NE(r.Error.find("; " + b_->URL() + ": "), std::string::npos) << r.Error;
  EXPECT_EQ(r.Latest, "");
  EXPECT_FALSE(r.Available);
  // The handshake failed: no request reached either source.
  EXPECT_TRUE(a_->AccessLog().empty()) << joined(a_->AccessLog());
  EXPECT_TRUE(b_->AccessLog().empty()) << joined(b_->AccessLog());
}

TEST_F(UpdateSources, CheckCountsARedirectAsAFailureAndDoesNotFollowIt) {
  publishBoth(kLatest);
  // This site answers the manifest path with a redirect to b's manifest.
  TlsProxy& moved =
      site("moved",
           StaticSite{.redirects = {{"/updates/stable.json", b_->URL() + "/updates/stable.json"}}});
  update::Result r = check(settings({moved.URL()}));
  // Alone, the redirect ends the check with "HTTP 301", and b's log stays empty, so it was not
  // followed.
  EXPECT_EQ(r.Error, kCheckFailed + moved.URL() + ": HTTP 301");
  EXPECT_TRUE(b_->AccessLog().empty()) << joined(b_->AccessLog());

  r = check(settings({moved.URL(), b_->URL()}));
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Source, b_->URL());
  EXPECT_EQ(count(b_->AccessLog(), "GET /updates/stable.json"), 1u) << joined(b_->AccessLog());
  // Two 301 lines, one for each of the two checks.
  EXPECT_EQ(count(moved.AccessLog(), "GET /updates/stable.json 301"), 2u)
      << joined(moved.AccessLog());
}

TEST_F(UpdateSources, CheckGivesUpOnAStalledSourceAndAsksTheNext) {
  publishBoth(kLatest);
  TlsProxy& stalled = site("stalled", StaticSite{.limit_rate = 1});
  publish(root("stalled"), manifest(kLatest));
  // The 2-second limit replaces the default 10; b can only answer if the stalled source is
  // abandoned inside that limit.
  const update::Result r = check(settings({stalled.URL(), b_->URL()}), std::chrono::seconds(2));
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Source, b_->URL());
  EXPECT_EQ(r.Latest, kLatest);
}

// The result of a check of both sources, as the download gets it.
class UpdateDownload : public UpdateSources {
 protected:
  void SetUp() override {
    UpdateSources::SetUp();
    // An ASSERT or skip in the base SetUp only returns from it, so this SetUp must stop before
    // publishing and checking on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    publishBoth(kLatest);
    checked_ = check(settings());
    ASSERT_EQ(checked_.Error, "");
    // The check has to choose a. The download tests rely on a being the Result's source and being
    // tried first.
    ASSERT_EQ(checked_.Source, a_->URL());
    // Downloads use their own limit, kDownloadLimit, rather than the 10 seconds check() gives.
    auto client = update::SourceClient(settings(), update::kDownloadLimit);
    ASSERT_TRUE(client) << client.error().message();
    client_.emplace(std::move(*client));
  }

  // <cache>/kelbrin/updates holding the folder of v0.2.0 with a stale
  // file by the package's name and an older version's folder beside it.
  std::string updates(const std::string& cache) {
    // Each caller passes its own cache name, so no round sees files another round left.
    const std::string top = tmp_.Join(cache + "/kelbrin/updates");
    fs::create_directories(top + "/v0.0.1");
    WriteFile(top + "/v0.0.1/kelbrin-linux-amd64.tar.gz", "old", true);
    fs::create_directories(top + "/notes");
    fs::create_directories(top + "/v0.2.0");
    // A stale file under the package's name and a leftover download name stand for an earlier
    // failed run. Tests expect a verified download to replace or remove both, and a failed one to
    // leave both as they are.
    WriteFile(top + "/v0.2.0/" + kMine, "stale", true);
    WriteFile(top + "/v0.2.0/.kelbrin-download-1234", "crashed", true);
    return top;
  }

  Result<std::string> download(const std::string& dir, const update::Result& r,
                               std::vector<int64_t>* progress = nullptr) {
    return update::DownloadFrom(
        Context::Background(), *platform::Env::Default(), dir, settings(), *client_,
        [&](int64_t n) {
          // The callback is always passed, and records the byte counts only when the caller asked
          // for them.
          if (progress != nullptr) progress->push_back(n);
        },
        r);
  }

  // Counts requests for any path under /downloads/, across all versions and files.
  size_t packageRequests(TlsProxy& site) { return count(site.AccessLog(), "GET /downloads/"); }

  update::Result checked_;
  std::optional<http::Client> client_;
};

TEST_F(UpdateDownload, KeepsTheExactPackageAndClearsOtherVersions) {
  // The version folder does not exist yet; the download must create it with mode 0700.
  const std::string dir = tmp_.Join("cache/kelbrin/updates/v0.2.0");
  const std::string top = tmp_.Join("cache/kelbrin/updates");
  fs::create_directories(top + "/v0.0.1");
  fs::create_directories(top + "/notes");
  std::vector<int64_t> progress;
  auto path = download(dir, checked_, &progress);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir + "/" + kMine);
  // Compared with == inside EXPECT_TRUE so a failure does not print 8 MiB of bytes.
  EXPECT_TRUE(testutil::ReadFile(*path) == package_);
  EXPECT_EQ(mode(*path), 0600);
  EXPECT_EQ(mode(dir), 0700);
  ASSERT_FALSE(progress.empty());
  // Progress never goes back and ends on the full size.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), kMineSize);
  // The older version's folder is removed, while "notes", which is not a version name, is kept.
  EXPECT_FALSE(fs::exists(top + "/v0.0.1"));
  EXPECT_TRUE(fs::exists(top + "/notes"));
  EXPECT_EQ(packageRequests(*a_), 1u) << joined(a_->AccessLog());
  EXPECT_EQ(packageRequests(*b_), 0u) << joined(b_->AccessLog());
}

TEST_F(UpdateDownload, TakesTheNextSourceWhenThePackageIsOneByteTooLong) {
  // a serves one byte too many, so its fetch is refused and the download must go on to b. Each
  // source is asked once.
  WriteFile(root("a") + "/downloads/v0.2.0/" + kMine, package_ + "x", true);
  const std::string top = updates("cache");
  auto path = download(top + "/v0.2.0", checked_);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(testutil::ReadFile(*path) == package_);
  EXPECT_EQ(packageRequests(*a_), 1u) << joined(a_->AccessLog());
  EXPECT_EQ(packageRequests(*b_), 1u) << joined(b_->AccessLog());
  // A verified package takes what a crash left and the older version.
  EXPECT_EQ(downloadsLeft(top + "/v0.2.0"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(top + "/v0.0.1"));
}

TEST_F(UpdateDownload, FailsWhenNoSourceHasThePackageAndLeavesTheCacheAsItWas) {
  struct Case {
    std::string what;
    std::optional<std::string> served;  // nothing: no such file
    std::string error;
  };
  std::string flipped = package_;
  // Flips the lowest bit of the middle byte: same size, different SHA-256.
  flipped[flipped.size() / 2] ^= 1;
  const Case cases[] = {
      {"one byte short", package_.substr(0, package_.size() - 1), kMismatch},
      {"one byte too long", package_ + "x", kMismatch},
      {"another hash", flipped, kMismatch},
      {"missing", std::nullopt, "download svarede HTTP 404"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& r : {root("a"), root("b")}) {
      const std::string file = r + "/downloads/v0.2.0/" + kMine;
      // fs::remove does not throw for a missing file; removing first lets the "missing" case serve
      // nothing at all.
      fs::remove(file);
      if (c.served) WriteFile(file, *c.served, true);
    }
    const std::string top = updates("cache-" + std::to_string(round++));
    auto path = download(top + "/v0.2.0", checked_);
    ASSERT_FALSE(path);
    // Both sources fail with the same reason, listed a then b after kFetchFailed.
    EXPECT_EQ(path.error().message(),
              kFetchFailed + a_->URL() + ": " + c.error + "; " + b_->URL() + ": " + c.error);
    // A failed download leaves the stale file, the leftover and the older version exactly as they
    // were.
    EXPECT_EQ(testutil::ReadFile(top + "/v0.2.0/" + kMine), "stale");
    EXPECT_EQ(downloadsLeft(top + "/v0.2.0"), std::vector<std::string>{".kelbrin-download-1234"});
    EXPECT_TRUE(fs::exists(top + "/v0.0.1"));
  }
}

TEST_F(UpdateDownload, RefusesAResultThatDescribesItsPackageBadly) {
  struct Case {
    std::string what;
    std::function<void(update::Result&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"no bytes", [](update::Result& r) { r.Bytes = 0; }, kBadResult},
      {"512 MiB and one byte", [](update::Result& r) { r.Bytes = update::kPackageLimit + 1; },
       kBadResult},
      {"download from another source",
       [&](update::Result& r) { r.Download = b_->URL() + "/downloads/v0.2.0/" + kMine; },
       kBadResult},
      {"download of another file",
       [&](update::Result& r) { r.Download = a_->URL() + "/downloads/v0.2.0/other.tar.gz"; },
       kBadResult},
      {"filename ..",
       [&](update::Result& r) {
         r.Filename = "..";
         r.Download = a_->URL() + "/downloads/v0.2.0/..";
       },
       kBadResult},
      {"not newer", [](update::Result& r) { r.Available = false; }, kBadResult},
      {"hash of 63 digits", [](update::Result& r) { r.SHA256.pop_back(); }, kBadResult},
      {"hash not hex", [](update::Result& r) { r.SHA256[0] = 'g'; },
       "ugyldig kontrolsum for opdateringspakken"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case spoils its own copy of the checked Result, so checked_ stays valid for the next
    // round.
    update::Result r = checked_;
    c.spoil(r);
    const std::string top = updates("cache-" + std::to_string(round++));
    auto path = download(top + "/v0.2.0", r);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), c.error);
    EXPECT_EQ(testutil::ReadFile(top + "/v0.2.0/" + kMine), "stale");
    EXPECT_EQ(downloadsLeft(top + "/v0.2.0"), std::vector<std::string>{".kelbrin-download-1234"});
    EXPECT_TRUE(fs::exists(top + "/v0.0.1"));
  }
  // Every refusal happens before any request reaches either source.
  EXPECT_EQ(packageRequests(*a_) + packageRequests(*b_), 0u);
}

TEST_F(UpdateDownload, UsesAVerifiedPackageInTheCacheWithoutFetchingIt) {
  const std::string top = updates("cache");
  // The cache already holds the exact package under its name, replacing the "stale" file updates()
  // wrote.
  fs::copy_file(packageFile(kMine), top + "/v0.2.0/" + kMine, fs::copy_options::overwrite_existing);
  std::vector<int64_t> progress;
  auto path = download(top + "/v0.2.0", checked_, &progress);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, top + "/v0.2.0/" + kMine);
  // A cached file that verifies is reported as a single progress step of the full size, and
  // nothing is fetched.
  EXPECT_EQ(progress, std::vector<int64_t>{kMineSize});
  EXPECT_EQ(packageRequests(*a_) + packageRequests(*b_), 0u);
  EXPECT_EQ(downloadsLeft(top + "/v0.2.0"), std::vector<std::string>{});
  // Using the cached package still clears the leftover download and the older version.
  EXPECT_FALSE(fs::exists(top + "/v0.0.1"));
}

// The dashboard host as a process, with the two sources.
class UpdateDashboard : public UpdateSources {
 protected:
  // Starts update_host on sources (both sites when none) with the given
  // time between checks.
  Dashboard& host(std::vector<std::string> sources = {}, int interval_ms = 43200000) {
    // Sources are joined with ';' only between items. The default interval of 43,200,000 ms is 12
    // hours, so no periodic check repeats during a test unless a shorter interval is given.
    if (sources.empty()) sources = {a_->URL(), b_->URL()};
    std::string list;
    for (const auto& s : sources) list += (list.empty() ? "" : ";") + s;
    // Replacing host_ destroys any Dashboard an earlier call made.
    host_ = std::make_unique<Dashboard>(
        tmp_.Join("host"),
        DashboardOptions{.host = {UPDATE_HOST_EXE, "-version", kRunning, "-sources", list, "-key",
                                  key_, "-page", kPage, "-system", "linux", "-architecture",
                                  "amd64", "-ca-file", ca_.ca_cert, "-interval-ms",
                                  std::to_string(interval_ms)}});
    auto up = host_->Start();
    EXPECT_TRUE(up) << up.error().message();
    return *host_;
  }

  static Json status(Dashboard& d) {
    auto a = d.Get("/api/status");
    // Any failure (no answer, a status other than 200, or a body that is not a JSON object) gives
    // an empty object, so callers' predicates see missing keys and keep waiting.
    if (!a || a->status != 200) return Json::object();
    Json j = Json::parse(a->body, nullptr, false);
    return j.is_object() ? j : Json::object();
  }

  // Waits for the status to satisfy done; gives the last status.
  static Json waitFor(Dashboard& d, const std::function<bool(const Json&)>& done,
                      std::chrono::milliseconds limit = 60s) {
    Json last;
    // The result of WaitUntil is ignored: on timeout the last status is still returned, and
    // callers assert on its content.
    WaitUntil(
        limit, [&] { return done(last = status(d)); }, 50ms);
    return last;
  }

  // The status's "update" and "update_file" objects.
  static Json updateOf(const Json& s) { return member(s, "update"); }
  static Json fileOf(const Json& s) { return member(s, "update_file"); }
  // A missing or non-object member gives an empty object, so value() calls on it fall back to
  // their defaults.
  static Json member(const Json& s, const char* key) {
    auto it = s.find(key);
    return it != s.end() && it->is_object() ? *it : Json::object();
  }
  // The phase is "" until a download has been requested.
  static std::string phase(const Json& s) { return fileOf(s).value("phase", ""); }

  static void expectNoInstall(Dashboard& d) {
    auto a = d.Post("/api/update/install");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 409);
    EXPECT_EQ(TrimSpace(a->body), kNoInstall);
  }

  static void expectNoPackage(Dashboard& d) {
    auto a = d.Get("/api/update/package");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(TrimSpace(a->body), "Ingen kontrolleret pakke er klar");
  }

  std::unique_ptr<Dashboard> host_;
};

TEST_F(UpdateDashboard, FetchesTheVerifiedPackageOnRequestAndHandsItOver) {
  publishBoth(kLatest);
  // The first source sends packages slowly enough to watch.
  TlsProxy& slow = site("slow", StaticSite{.limit_rate = 2 << 20, .limit_path = "/downloads/"});
  publish(root("slow"), manifest(kLatest));
  putPackages(root("slow"), kLatest);
  // slow comes first, so the download goes to it and its throttled transfer can be watched.
  Dashboard& d = host({slow.URL(), b_->URL()});
  Json s = waitFor(d, [](const Json& s) { return updateOf(s).value("latest", "") == kLatest; });
  EXPECT_EQ(updateOf(s).value("download", ""), slow.URL() + "/downloads/v0.2.0/" + kMine) << s;
  EXPECT_EQ(phase(s), "");
  // The default of true means a missing key fails the expectation instead of passing.
  EXPECT_EQ(fileOf(s).value("ready", true), false);
  EXPECT_EQ(fileOf(s).value("installable", true), false);
  expectNoPackage(d);
  expectNoInstall(d);

  // A request without the page's origin starts nothing.
  http::ClientRequest bare{.method = "POST",
                           .url = "http://" + d.address() + "/api/update/download"};
  bare.header.Set("X-Kelbrin-Token", d.token());
  bare.content_length = 2;
  http::SetBody(bare, "{}");
  auto refused = Exchange(std::move(bare));
  ASSERT_TRUE(refused) << refused.error().message();
  // Even with the token, this hand-built request is refused, and the phase stays "", so no
  // download started.
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(phase(status(d)), "");

  auto started = d.Post("/api/update/download");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, 202);
  auto again = d.Post("/api/update/download");
  ASSERT_TRUE(again) << again.error().message();
  // A second request while one is running is refused with 409 and does not start another download.
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(TrimSpace(again->body), "Opdateringen er allerede i gang");
  expectNoInstall(d);

  std::vector<int64_t> seen;
  s = waitFor(d, [&](const Json& s) {
    // Records the byte count at each poll while downloading. The predicate ends the wait as soon
    // as the phase is anything else.
    if (phase(s) == "downloading") seen.push_back(fileOf(s).value("bytes", int64_t{0}));
    return phase(s) != "downloading";
  });
  EXPECT_EQ(phase(s), "ready") << s;
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // At least one sample strictly between 0 and the full size shows progress was reported during
  // the transfer, not only at its end.
  EXPECT_TRUE(
      std::any_of(seen.begin(), seen.end(), [](int64_t n) { return n > 0 && n < kMineSize; }))
      << "no progress seen between 0 and " << kMineSize;
  EXPECT_EQ(fileOf(s).value("bytes", int64_t{0}), kMineSize) << s;
  EXPECT_EQ(fileOf(s).value("total", int64_t{0}), kMineSize) << s;
  EXPECT_EQ(fileOf(s).value("ready", false), true);
  EXPECT_EQ(fileOf(s).value("installable", true), false);
  EXPECT_FALSE(fileOf(s).contains("error")) << s;
  // The host keeps the package in its cache under kelbrin/updates/v0.2.0.
  EXPECT_TRUE(testutil::ReadFile(d.cacheHome() + "/kelbrin/updates/v0.2.0/" + kMine) == package_);

  auto whole = d.Get("/api/update/package");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == package_);
  EXPECT_EQ(whole->header.Get("Content-Disposition"),
            std::string("attachment; filename=\"") + kMine + "\"");
  // A byte range of 1000-1999 is inclusive: 1000 bytes starting at offset 1000, answered with 206.
  auto part = d.Send("GET", "/api/update/package", "", true, [] {
    http::Headers h;
    h.Set("Range", "bytes=1000-1999");
    return h;
  }());
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == package_.substr(1000, 1000));
  expectNoInstall(d);
  // All the requests above were served from the single fetch of the package.
  EXPECT_EQ(count(slow.AccessLog(), "GET /downloads/"), 1u) << joined(slow.AccessLog());

  // A new run with the same cache has the package ready without fetching it.
  ASSERT_TRUE(d.Stop());
  ASSERT_TRUE(d.Start());
  // Only waits for the new run's first check; the download request that follows must find the
  // package in the same cache.
  waitFor(d, [](const Json& s) { return updateOf(s).value("latest", "") == kLatest; });
  started = d.Post("/api/update/download");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, 202);
  s = waitFor(d, [&](const Json& s) { return phase(s) != "downloading"; });
  EXPECT_EQ(phase(s), "ready") << s;
  EXPECT_EQ(fileOf(s).value("bytes", int64_t{0}), kMineSize) << s;
  // Still one package request on slow: the restarted host used its cache.
  EXPECT_EQ(count(slow.AccessLog(), "GET /downloads/"), 1u) << joined(slow.AccessLog());
  whole = d.Get("/api/update/package");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(whole->body == package_);
}

TEST_F(UpdateDashboard, AFetchThatCannotSucceedEndsFailedWithItsReason) {
  // One host serves both cases in order, started before either case publishes. Each expected
  // reason depends on what that case has just published.
  Dashboard& d = host();
  struct Case {
    std::string what;
    std::function<void()> publish;
    std::string error;
  };
  const Case cases[] = {
      {"no newer version", [&] { publishBoth("v0.1.40"); },
       "Denne computer bruger allerede den nyeste tilgængelige version."},
      {"no package on either source",
       [&] {
         publishBoth(kLatest);
         for (const std::string& r : {root("a"), root("b")}) fs::remove_all(r + "/downloads");
       },
       std::string(kFetchFailed) + a_->URL() + ": download svarede HTTP 404; " + b_->URL() +
           ": download svarede HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.publish();
    auto started = d.Post("/api/update/download");
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->status, 202);
    Json s = waitFor(d, [](const Json& s) { return phase(s) == "failed"; });
    // Checked again because waitFor returns its last status even when it times out.
    EXPECT_EQ(phase(s), "failed") << s;
    EXPECT_EQ(fileOf(s).value("error", ""), c.error);
    EXPECT_EQ(fileOf(s).value("ready", true), false);
    expectNoPackage(d);
    expectNoInstall(d);
  }
}

TEST_F(UpdateDashboard, ACheckOfTheSameVersionKeepsTheReadyPackageAndANewerOneClearsIt) {
  publishBoth(kLatest);
  // A 300 ms interval, so periodic checks follow one another quickly.
  Dashboard& d = host({}, 300);
  auto started = d.Post("/api/update/download");
  ASSERT_TRUE(started) << started.error().message();
  Json s = waitFor(d, [](const Json& s) { return phase(s) == "ready"; });
  ASSERT_EQ(phase(s), "ready") << s;

  // Several periodic checks later the package is still offered.
  const size_t checks = count(a_->AccessLog(), "GET /updates/stable.json");
  EXPECT_TRUE(WaitUntil(
      30s, [&] { return count(a_->AccessLog(), "GET /updates/stable.json") >= checks + 3; }));
  s = status(d);
  EXPECT_EQ(phase(s), "ready") << s;
  auto whole = d.Get("/api/update/package");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->status, 200);

  // Checks that reach no source change nothing of what is known.
  for (const std::string& r : {root("a"), root("b")}) fs::remove(r + "/updates/stable.sig");
  s = waitFor(d, [](const Json& s) { return !updateOf(s).value("error", "").empty(); });
  EXPECT_EQ(phase(s), "ready") << s;
  EXPECT_EQ(updateOf(s).value("latest", ""), kLatest);
  EXPECT_EQ(fileOf(s).value("total", 0), kMineSize);
  auto kept = d.Get("/api/update/package");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->header.Get("Content-Disposition"), "attachment; filename=\"" + std::string(kMine) + "\"");

  publishBoth("v0.3.0");
  // A newer version clears the ready package: the phase goes back to "" and the package endpoint
  // answers 404 again.
  s = waitFor(d, [](const Json& s) { return updateOf(s).value("latest", "") == "v0.3.0"; });
  EXPECT_EQ(updateOf(s).value("latest", ""), "v0.3.0");
  EXPECT_EQ(phase(s), "") << s;
  EXPECT_EQ(fileOf(s).value("ready", true), false);
  expectNoPackage(d);
}

}  // namespace
}  // namespace kelbrin::e2e
