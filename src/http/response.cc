/*
 * Writes small, complete answers: a plain-text error, a 404, and a redirect with an HTML note for
 * browsers.
 */
#include "http/response.h"

#include <string>

#include "base/strings.h"
#include "http/request.h"
#include "http/status.h"

namespace kelbrin::http {
void PlainError(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.Header();
  // Drops any Content-Length set earlier, because it would not match the text written here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) { PlainError(w, 404, "404 page not found"); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  Headers& h = w.Header();
  h.Set("Location", location);
  // The note is added only when the handler set no Content-Type, and only GET gets its body, since
  // a HEAD answer has none.
  bool note = (r.Method() == "GET" || r.Method() == "HEAD") && !h.Has("Content-Type");
  if (note) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (note && r.Method() == "GET") {
    (void)w.Write("<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(status)) +
                  "</a>.\n\n");
  }
}

}  // namespace kelbrin::http
