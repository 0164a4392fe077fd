// What stands between the local dashboard and everything else on this
// computer: the request guard (fixed headers, exact Host and Origin), the
// run's access token (a cookie set through /unlock, or a header), and the
// health answer of the single-instance probe.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

namespace kelbrin::desktop {

inline constexpr char kDefaultAddress[] = "127.0.0.1:8792";
inline constexpr char kTokenHeader[] = "X-Kelbrin-Token";
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// True when a and b have the same length and bytes and are not empty; the
// time taken does not depend on where they differ.
bool tokenEqual(std::string_view a, std::string_view b);

// The name of the cookie that carries the token of the dashboard at
// address: "kelbrin_desktop_<port>", so that two dashboards keep apart.
std::string cookieName(std::string_view address);

// Wraps routes in the request guard of the dashboard at address (empty:
// kDefaultAddress): sets the fixed headers on every answer, refusals
// included, then answers 403 "Invalid host" unless Host equals address
// byte for byte, 403 "Invalid origin" for an Origin other than
// "http://" + address and for a POST without it; else calls routes.
http::Handler guard(std::string address, http::Handler routes);

// Wraps a route that reads or changes anything: it runs only for a request
// carrying token in the cookie of address or in the X-Kelbrin-Token header;
// otherwise 401 "Unauthorized".
http::Handler requireToken(std::string address, std::string token, http::Handler route);

// GET /healthz: "X-Kelbrin-Desktop: 1" always; 200 "ok" for the right
// token in the X-Kelbrin-Token header, else 401 "Unauthorized".
void health(http::ResponseWriter& w, http::Request& r, std::string_view token);

// GET /unlock?token=…: with the right token sets the cookie (HttpOnly,
// SameSite=Strict, Path=/, ending with the browser session); either way a
// 303 to "/".
void unlock(http::ResponseWriter& w, http::Request& r, std::string_view address,
            std::string_view token);

}  // namespace kelbrin::desktop
