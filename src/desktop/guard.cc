/*
 * Protects the dashboard's HTTP surface. guard wraps the whole router, sets fixed security
 * headers, and refuses any request whose Host or Origin is not exactly this dashboard.
 * requireToken wraps single routes inside it and accepts the run's token from a cookie or a
 * header. unlock is how a browser gets that cookie, under the name cookieName derives from the
 * port, which requireToken then reads. health checks the header token alone. Every token
 * comparison goes through tokenEqual.
 */
#include "desktop/guard.h"

#include "http/cookie.h"
#include "http/request.h"

namespace kelbrin::desktop {

// Every byte pair is XORed and ORed into diff with no early exit, so one wrong byte at the end
// takes as long as one at the start. For "ab" against "ac", diff ends as 'b'^'c' = 1, which gives
// false. Empty inputs never match, so a missing header can't pass against an empty token.
bool tokenEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookieName(std::string_view address) {
  size_t colon = address.rfind(':');
  return "kelbrin_desktop_" +
         std::string(colon == std::string_view::npos ? "" : address.substr(colon + 1));
}

http::Handler guard(std::string address, http::Handler routes) {
  if (address.empty()) address = kDefaultAddress;
  return [address = std::move(address), routes = std::move(routes)](http::ResponseWriter& w,
                                                                    http::Request& r) {
    // The headers are set before any check, so 403 refusals carry them too.
    auto& h = w.Header();
    h.Set("Cache-Control", "no-store");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Content-Security-Policy", kContentSecurityPolicy);
    // An exact byte compare. "localhost" with the same port, or a request with no Host at all, is
    // refused.
    if (r.Host() != address) return http::PlainError(w, 403, "Invalid host");
    const bool has_origin = r.Header().Has("Origin");
    // A GET without Origin passes, since browsers may omit it there. A POST must carry the
    // dashboard's own origin.
    if ((has_origin && r.Header().Get("Origin") != "http://" + address) ||
        (!has_origin && r.Method() == "POST")) {
      return http::PlainError(w, 403, "Invalid origin");
    }
    routes(w, r);
  };
}

http::Handler requireToken(std::string address, std::string token, http::Handler route) {
  return [cookie = cookieName(address), token = std::move(token), route = std::move(route)](
             http::ResponseWriter& w, http::Request& r) {
    // The cookie is tried first and the header second. Either one matching is enough.
    auto jar = r.Cookie(cookie);
    const bool ok =
        (jar && tokenEqual(*jar, token)) ||
        (r.Header().Has(kTokenHeader) && tokenEqual(r.Header().Get(kTokenHeader), token));
    if (!ok) return http::PlainError(w, 401, "Unauthorized");
    route(w, r);
  };
}

void health(http::ResponseWriter& w, http::Request& r, std::string_view token) {
  w.Header().Set("X-Kelbrin-Desktop", "1");
  if (!tokenEqual(r.Header().Get(kTokenHeader), token)) {
    return http::PlainError(w, 401, "Unauthorized");
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("ok\n");
}

void unlock(http::ResponseWriter& w, http::Request& r, std::string_view address,
            std::string_view token) {
  // A wrong or missing token still redirects, only without setting a cookie.
  if (tokenEqual(r.QueryValue("token"), token)) {
    http::SetCookie(w, http::Cookie{.name = cookieName(address),
                                    .value = std::string(token),
                                    .path = "/",
                                    .http_only = true,
                                    .same_site = http::SameSite::kStrict});
  }
  http::Redirect(w, r, "/", 303);
}

}  // namespace kelbrin::desktop
