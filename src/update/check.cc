/*
 * Checks update sources for a newer signed release and picks the package for this computer.
 * CheckFrom tries each configured source in order. For each source, fetch downloads the manifest
 * and its detached signature and verifies the Ed25519 signature over the raw manifest bytes before
 * parsing anything. It then checks the version and the five package entries. The first source that
 * passes decides the result; only when every source fails are all the failures joined into the
 * result's error.
 */
#include <fmt/core.h>
#include <openssl/evp.h>

#include <memory>

#include "base/hex.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/errors.h"
#include "http/io.h"
#include "http/url.h"
#include "update/internal.h"
#include "update/settings.h"
#include "update/update.h"

namespace kelbrin::update {
namespace {

// Reads a three-part version into numbers.
bool parseVersion(std::string_view v, uint32_t out[3]) {
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? v.find('.') : v.size();
    if (dot == std::string_view::npos) return false;
    std::string_view part = v.substr(0, dot);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    uint64_t n = 0;
    for (char c : part) {
      n = n * 10 + static_cast<uint64_t>(c - '0');
      // Checked after every digit, so a part like "4294967296" fails while the 64-bit value still
      // cannot overflow.
      if (n > UINT32_MAX) return false;
    }
    out[i] = static_cast<uint32_t>(n);
    v.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return v.empty();
}

// GETs source + path, reading at most limit bytes whatever is declared.
kelbrin::Result<std::string> get(const Context& ctx, const http::Client& client,
                                 const std::string& url, int64_t limit) {
  ASSIGN_OR_RETURN(auto resp, client.Do(ctx, http::ClientRequest{.url = url}));
  // Only status 200 counts; any other status becomes an error naming it.
  if (resp.Status() != 200) return Errorf("HTTP {}", resp.Status());
  // The limit bounds what is read whatever length the response declares; going over it is reported
  // with its own message.
  auto body = http::ReadAll(resp, limit);
  if (!body && Is(body.error(), http::ErrBodyTooLarge)) return Error::New("filen er for stor");
  return body;
}

struct manifest {
  std::string version;
  std::vector<packageFile> files;
};

// The signed manifest of one source.
kelbrin::Result<manifest> fetch(const Context& ctx, const http::Client& client,
                                const std::string& source, const std::string& key_hex) {
  auto key = HexDecode(key_hex);
  // The key must decode from hex to exactly 32 bytes, the size of a raw Ed25519 public key.
  if (!source.starts_with("https://") || !key || key->size() != 32) {
    return Error::New("ugyldig opdateringskilde eller nøgle");
  }
  ASSIGN_OR_RETURN(std::string text,
                   get(ctx, client, source + "/updates/stable.json", kManifestLimit));
  ASSIGN_OR_RETURN(std::string sig_text,
                   get(ctx, client, source + "/updates/stable.sig", kSignatureLimit));
  // Surrounding whitespace, such as a trailing newline, is trimmed before the hex signature is
  // decoded.
  auto signature = HexDecode(TrimSpace(sig_text));
  // The signature covers the exact manifest bytes, so verification comes before parsing and any
  // change to the text makes it fail.
  if (!signature || !verifySignature(*key, text, *signature)) {
    return Error::New("manifestets signatur passer ikke");
  }
  ASSIGN_OR_RETURN(json::Value doc, json::ParseWhole(text));
  manifest m;
  RETURN_IF_ERROR(json::ObjectReader()
                      .String("version", &m.version)
                      .Field("files",
                             [&](const json::Value& list) -> kelbrin::Result<void> {
                               return json::ReadArrayElements(
                                   list, [&](const json::Value& item) -> kelbrin::Result<void> {
                                     packageFile f;
                                     RETURN_IF_ERROR(json::ObjectReader()
                                                         .String("system", &f.system)
                                                         .String("architecture", &f.architecture)
                                                         .String("filename", &f.filename)
                                                         .Int64("bytes", &f.bytes)
                                                         .String("sha256", &f.sha256)
                                                         .Read(item, "File"));
                                     m.files.push_back(std::move(f));
                                     return Ok();
                                   });
                             })
                      .Read(doc, "Manifest"));
  // The manifest version carries a leading v, as in "v1.2.3"; the rest must parse as three
  // numbers.
  if (!m.version.starts_with('v') || !validVersion(std::string_view(m.version).substr(1))) {
    return Error::New("ugyldig version");
  }
  // A list with more or fewer than five entries is rejected, even when this computer's package is
  // among them.
  if (m.files.size() != 5) return Error::New("ufuldstændig pakkeliste");
  for (const auto& f : m.files) {
    // Each filename must be a single path segment, and each checksum must be 64 characters, the
    // hex length of a SHA-256 digest.
    if (!validFilename(f.filename) || f.bytes <= 0 || f.sha256.size() != 64) {
      return Error::New("ugyldig pakke i manifestet");
    }
    if (!HexDecode(f.sha256)) return Error::New("ugyldig kontrolsum");
  }
  return m;
}

}  // namespace

bool verifySignature(const std::vector<uint8_t>& key, std::string_view message,
                     const std::vector<uint8_t>& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !md) return false;
  // Ed25519 signs the whole message in one pass, so no digest is named and the one-shot
  // EVP_DigestVerify is used.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool validFilename(std::string_view name) {
  // Rejects anything that could leave the version's download folder: empty names, ".", "..",
  // slashes of either kind, and control characters.
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string packageURL(std::string_view source, std::string_view version,
                       std::string_view filename) {
  // Only the filename is path-escaped; the version reaching here has passed validVersion after its
  // v, so it holds only a v, digits and dots.
  return fmt::format("{}/downloads/{}/{}", source, version, http::PathEscape(filename));
}

Settings BuiltIn() {
  Settings s{.page = kPage, .key = kKey, .system = kSystem, .architecture = kArchitecture};
  for (const char* source : kSources) s.sources.emplace_back(source);
  return s;
}

kelbrin::Result<http::Client> SourceClient(const Settings& s, std::chrono::milliseconds limit) {
  // https_only makes the client refuse plain http, and limit bounds each request.
  return http::Client::New(
      http::ClientOptions{.ca_file = s.ca_file, .request_timeout = limit, .https_only = true});
}

bool validVersion(std::string_view v) {
  uint32_t n[3];
  return parseVersion(v, n);
}

bool newer(std::string_view latest, std::string_view running) {
  uint32_t l[3], r[3];
  // latest must start with v and running must not. For newer("v1.10.0", "1.9.5"), 1 equals 1, then
  // 10 > 9, so it returns true. An unparsable version on either side gives false.
  if (!latest.starts_with('v') || !parseVersion(latest.substr(1), l) || !parseVersion(running, r)) {
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (l[i] != r[i]) return l[i] > r[i];
  }
  // Equal versions are not newer.
  return false;
}

Result CheckFrom(const Context& ctx, std::string_view running, const Settings& s,
                 const http::Client& client) {
  Result r{.Current = std::string(running), .Page = s.page, .Checked = Now().UTC()};
  std::vector<std::string> failures;
  // Sources are tried in order, and the first whose manifest passes ends the loop even when it
  // offers nothing newer; later sources are not asked.
  for (const auto& source : s.sources) {
    auto m = fetch(ctx, client, source, s.key);
    if (!m) {
      failures.push_back(source + ": " + m.error().message());
      continue;
    }
    r.Latest = m->version;
    r.Source = source;
    r.Available = newer(r.Latest, running);
    if (r.Available) {
      const packageFile* mine = nullptr;
      for (const auto& f : m->files) {
        // The first entry matching both system and architecture is taken.
        if (f.system == s.system && f.architecture == s.architecture) {
          mine = &f;
          break;
        }
      }
      if (mine == nullptr) {
        // A newer version without a package for this computer still reports Available and Latest,
        // with an error in place of the download details.
        r.Error = "Den nyeste version har ingen pakke til denne computer.";
      } else {
        r.Download = packageURL(source, r.Latest, mine->filename);
        r.Filename = mine->filename;
        r.Bytes = mine->bytes;
        r.SHA256 = mine->sha256;
      }
    }
    return r;
  }
  // Reached only when every source failed or there are none; failures are joined with "; " in
  // source order.
  r.Error = "Opdateringskilderne kunne ikke kontrolleres: ";
  for (size_t i = 0; i < failures.size(); ++i) r.Error += (i > 0 ? "; " : "") + failures[i];
  return r;
}

Result Check(const Context& ctx, std::string_view running, const Settings& s) {
  auto client = SourceClient(s, kCheckLimit);
  // Without a client no source is asked; the result carries the client's error instead.
  if (!client) {
    Result r{.Current = std::string(running), .Page = s.page, .Checked = Now().UTC()};
    r.Error = "Opdateringskilderne kunne ikke kontrolleres: " + client.error().message();
    return r;
  }
  return CheckFrom(ctx, running, s, *client);
}

}  // namespace kelbrin::update
