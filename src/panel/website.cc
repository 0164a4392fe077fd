// The website editor gateway: browser requests of people with website
// access passed to the editor service beside the server, and the two
// internal calls through which the editor reads the room's generation and
// writes website files.
#include <iostream>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/io.h"
#include "panel/handlers.h"
#include "server/website_files.h"

namespace kelbrin::panel {
namespace {

// Editor pages may load scripts, frames and connections only from this origin and may be framed
// only by it; inline styles and data: images are the only exceptions.
constexpr char kEditorCSP[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self'; frame-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'self'";
// Site content is shown only here: in a sandbox of its own, without script.
constexpr char kPreviewCSP[] =
    "sandbox allow-same-origin; default-src 'self'; script-src 'none'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data:; base-uri 'none'";

// Set by the gateway on each forwarded request from the session's role, after any copy sent by the
// browser has been dropped.
constexpr char kRoleHeader[] = "X-Kelbrin-Editor-Role";
// Carries the shared token: it is added to requests forwarded to the editor and required on the
// internal calls.
constexpr char kTokenHeader[] = "X-Kelbrin-Editor-Token";
// Matched without regard to case, so "x-kelbrin-editor-role" counts as our own and is stripped as
// well.
constexpr std::string_view kOwnHeaderPrefix = "X-Kelbrin-";
// Measured after trimming; with a shorter token startWebsite leaves the editor off.
constexpr size_t kMinToken = 32;
// 4 << 20 is 4 MiB of request body. Base64 turns a 2 MiB file into about 2.7 MiB of text, which
// fits with the JSON around it.
constexpr int64_t kMaxInternalBody = 4 << 20;
// How long the editor may take to start its answer.
constexpr auto kEditorHeaderTimeout = std::chrono::seconds(30);

// A name shorter than the prefix can never match, so the length test rules it out before any
// comparison.
bool ownHeader(std::string_view name) {
  return name.size() >= kOwnHeaderPrefix.size() &&
         EqualFoldASCII(name.substr(0, kOwnHeaderPrefix.size()), kOwnHeaderPrefix);
}

// Drops every field of our own, which only the gateway may set.
void dropOwnHeaders(http::Headers& h) {
  // Names are collected first and removed afterwards, so no field is deleted while Fields() is
  // being walked.
  std::vector<std::string> own;
  for (const auto& [name, value] : h.Fields()) {
    if (ownHeader(name)) own.push_back(name);
  }
  for (const auto& name : own) h.Del(name);
}

// The name of a cookie in a "name=value" pair, without surrounding blanks.
std::string_view cookieName(std::string_view pair) {
  // With no '=' the whole pair is the name.
  return TrimSpace(pair.substr(0, pair.find('=')));
}

// The request's cookies without the panel session's: the editor gets the
// role, never the session.
void dropSessionCookie(http::Headers& h) {
  // Each Cookie field is split on ';'. Blank pairs and the session's pair are dropped and the rest
  // are rejoined with "; ", so "a=1; ;<session>=x;b=2" becomes "a=1; b=2", and a field left with
  // nothing is not sent at all.
  std::vector<std::string> kept;
  for (const auto& value : h.Values("Cookie")) {
    std::string rest;
    std::string_view all = value;
    size_t start = 0;
    for (;;) {
      size_t semi = all.find(';', start);
      // On the last pair semi is npos, so the count is huge and substr takes the rest of the
      // field.
      std::string_view pair = all.substr(start, semi - start);
      if (!TrimSpace(pair).empty() && cookieName(pair) != kSessionCookie) {
        if (!rest.empty()) rest += "; ";
        rest += TrimSpace(pair);
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    if (!rest.empty()) kept.push_back(std::move(rest));
  }
  // All Cookie fields are replaced at once by the kept ones, in their original order.
  h.Del("Cookie");
  for (const auto& v : kept) h.Add("Cookie", v);
}

// The editor's answer without fields of our own and without a panel
// session cookie: it may neither speak for the server nor set the session.
void cleanAnswer(http::Headers& h) {
  dropOwnHeaders(h);
  std::vector<std::string> cookies;
  for (const auto& v : h.Values("Set-Cookie")) {
    // The name is read from the text before the first ';', so attributes such as Path do not hide
    // a session cookie.
    if (cookieName(v.substr(0, v.find(';'))) != kSessionCookie) cookies.push_back(v);
  }
  h.Del("Set-Cookie");
  for (const auto& v : cookies) h.Add("Set-Cookie", v);
}

// Paths only an administrator may reach, judged on the decoded path.
bool adminOnly(std::string_view path) {
  constexpr std::string_view kPublish = "/editor/publish-public";
  // "/editor/publish-public" counts alone or followed by '/', so "/editor/publish-public/x" needs
  // an administrator and "/editor/publish-publicx" does not. The index after the prefix exists
  // because the path is then longer than the prefix.
  return path.starts_with("/admin/website") || path == kPublish ||
         (path.starts_with(kPublish) && path[kPublish.size()] == '/');
}

bool sameBytes(std::string_view a, std::string_view b) {
  // Lengths are compared first. Equal-length inputs are then XORed byte by byte, visiting every
  // byte, so the time spent does not depend on where the first difference lies.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// A POST without Origin passes. Otherwise the origin must be this Host over https or http, or
// "null" when the browser also reports Sec-Fetch-Site as same-origin.
bool websitePostOriginAllowed(const http::Request& r) {
  auto origin = r.Header().Find("Origin");
  if (!origin) return true;
  if (*origin == "https://" + r.Host() || *origin == "http://" + r.Host()) return true;
  return *origin == "null" && r.Header().Get("Sec-Fetch-Site") == "same-origin";
}

void panel::startWebsite() {
  const auto& cfg = deps.Config;
  // With no upstream configured nothing is set up, and website answers 503.
  if (cfg.WebsiteUpstream.empty()) return;
  auto text = env->ReadFile(cfg.WebsiteTokenFile);
  // An unreadable file gives an empty token, which fails the length check below with the "cannot
  // be read" wording.
  std::string token(text ? TrimSpace(*text) : "");
  auto url = ParseURL(cfg.WebsiteUpstream);
  if (token.size() < kMinToken || !url) {
    std::cerr << "kelbrin: website token file " << cfg.WebsiteTokenFile
              << (text ? " holds fewer than 32 characters" : " cannot be read")
              << "; the website editor is off\n";
    return;
  }
  // Each forwarded request gets the token, and each answer passes through cleanAnswer before it
  // reaches the browser; proxy failures reach the browser as 502 with the Danish text.
  auto proxy = http::ReverseProxy::New(
      cfg.WebsiteUpstream,
      http::ReverseProxyOptions{
          .modify_request = [token](http::Headers& h) { h.Set(kTokenHeader, token); },
          .modify_response = cleanAnswer,
          .header_timeout = kEditorHeaderTimeout,
          .on_error =
              [](http::ResponseWriter& w, const http::Request&, const Error&) {
                http::PlainError(w, 502, "Website-editoren svarer ikke. Prøv igen om lidt.");
              },
      });
  if (!proxy) {
    std::cerr << "kelbrin: website_upstream " << cfg.WebsiteUpstream << ": "
              << proxy.error().message() << "; the website editor is off\n";
    return;
  }
  // The proxy and token are stored only after both checks have passed; until then websiteToken
  // stays empty and websiteInternalAllowed refuses every call.
  websiteProxy.emplace(std::move(*proxy));
  websiteToken = std::move(token);
}

void panel::website(http::ResponseWriter& w, http::Request& r) {
  auto& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Frame-Options", "SAMEORIGIN");
  // These headers are set before the session check, so even refusals carry them; paths under
  // /preview/ get the sandboxing policy.
  h.Set("Content-Security-Policy", r.Path().starts_with("/preview/") ? kPreviewCSP : kEditorCSP);
  auto a = requireWebsiteSession(w, r);
  if (!a) return;
  // Checked before the method, so a non-administrator gets 403 on these paths whatever the method.
  if (adminOnly(r.Path()) && a->role != "admin") {
    return http::PlainError(w, 403, "Administratoradgang kræves.");
  }
  const std::string& method = r.Method();
  if (method != "GET" && method != "HEAD" && method != "POST") {
    h.Set("Allow", "GET, HEAD, POST");
    return http::PlainError(w, 405, "Metoden er ikke tilladt.");
  }
  if (method == "POST" && !websitePostOriginAllowed(r)) {
    return http::PlainError(w, 403, "Ugyldig oprindelse.");
  }
  // Reached only by a permitted request, so an unconfigured editor reports 503 only to people who
  // may use it.
  if (!websiteProxy) {
    return http::PlainError(w, 503, "Website-editoren er ikke konfigureret på serveren.");
  }
  // The outgoing request loses every own field and the session cookie before the role is set;
  // setting the role first would let dropOwnHeaders remove it again.
  websiteProxy->ServeHTTP(w, r, [&](http::Headers& out) {
    dropOwnHeaders(out);
    dropSessionCookie(out);
    out.Set(kRoleHeader, a->role);
  });
}

// An empty websiteToken refuses outright, so an empty header can never match an empty token.
bool panel::websiteInternalAllowed(const http::Request& r) const {
  // Behind the reverse proxy on this machine every outside request comes
  // from 127.0.0.1 too; the proxy's forwarding fields give those away.
  if (r.RemoteIP() != "127.0.0.1" || websiteToken.empty()) return false;
  // Forwarding fields are refused whatever their value, even when they name 127.0.0.1.
  if (r.Header().Has("Forwarded") || r.Header().Has("X-Forwarded-For")) return false;
  return sameBytes(r.Header().Get(kTokenHeader), websiteToken);
}

void panel::websiteGeneration(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (!websiteInternalAllowed(r)) return http::PlainError(w, 403, "Adgang nægtet.");
  // Starts as a value so it can be assigned inside the locked block and read after the lock is
  // released.
  Result<int64_t> generation = 0;
  {
    // Read while holding the tree lock, the same lock that tree changes take.
    std::scoped_lock lock(server::treeLock());
    generation = deps.Store->Generation(r.Ctx());
  }
  if (!generation) return renderError(w, 500, "Website-kilden kunne ikke kontrolleres.");
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("{\"generation\":" + std::to_string(*generation) + "}\n");
}

void panel::websiteFile(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (!websiteInternalAllowed(r)) return http::PlainError(w, 403, "Adgang nægtet.");
  // The body is capped at 4 MiB; a larger one fails here and, through read, gives 400.
  auto body = http::ReadAll(r.Body(), kMaxInternalBody);
  std::string path, data;
  bool remove = false;
  // Read, JSON and field errors all fold into one Result, so each gives the same 400. Fields
  // absent from the object keep their defaults: an empty path, empty data and no removal.
  auto read = [&]() -> Result<void> {
    if (!body) return body.error();
    ASSIGN_OR_RETURN(json::Value v, json::ParseFirst(*body));
    json::ObjectReader fields;
    fields.String("path", &path).String("data", &data).Bool("delete", &remove);
    return fields.Read(v, "websiteWrite");
  }();
  if (!read) return http::PlainError(w, 400, "Ugyldigt indhold.");

  auto clean = server::cleanWebsitePath(path);
  if (!clean) return http::PlainError(w, 400, "Ugyldig website-sti.");
  // A removal may not carry data, while a write with empty data writes an empty file.
  if (remove && !data.empty()) return http::PlainError(w, 400, "Ugyldig handling.");
  std::optional<std::string> content;
  if (!remove) {
    auto decoded = Base64Decode(data);
    // A file that is too large is refused here, before writeWebsiteFile, so this check never waits
    // for the tree lock.
    if (!decoded || static_cast<int64_t>(decoded->size()) > server::kMaxWebsiteFile) {
      return http::PlainError(w, 400, "Filen er ugyldig eller for stor.");
    }
    // Leaving content empty is what tells writeWebsiteFile to remove the file.
    content = std::move(*decoded);
  }
  auto done = server::writeWebsiteFile(r.Ctx(), deps, *clean, content);
  if (done) {
    w.WriteHeader(204);
    return;
  }
  // Each known error from writeWebsiteFile maps to its own status; anything else is a 500, worded
  // for either the removal or the write.
  const Error& err = done.error();
  if (Is(err, server::ErrWebsiteUnsafe)) {
    return http::PlainError(w, 400, "Website-stien er ikke sikker.");
  }
  if (Is(err, server::ErrWebsiteCheck)) return renderError(w, 500, "Filen kunne ikke kontrolleres.");
  if (Is(err, server::ErrWebsiteOutsideIndex)) {
    return http::PlainError(w, 409, "Filen findes uden for indekset.");
  }
  if (Is(err, server::ErrWebsiteChanged)) {
    return http::PlainError(w, 409, "Filen er ændret uden for indekset.");
  }
  if (Is(err, server::ErrWebsiteQuota)) {
    return http::PlainError(w, 507, "Serverens diskgrænse er nået.");
  }
  if (Is(err, server::ErrWebsiteRefused)) {
    return renderError(w, 409, remove ? "Filen kunne ikke fjernes." : "Filen kunne ikke gemmes. Prøv igen.");
  }
  renderError(w, 500, remove ? "Filen kunne ikke fjernes." : "Filen kunne ikke gemmes.");
}

}  // namespace kelbrin::panel
