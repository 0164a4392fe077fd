/*
 * Forwards a request to one fixed upstream and relays the answer. New checks the upstream URL,
 * builds one Client and fills in a default error answer. It then freezes these in a shared,
 * immutable State, so copies of the proxy and the handler from AsHandler all use it. ServeHTTP
 * builds the outgoing URL and headers, and hands the client the request body as it arrives. It
 * then copies the upstream's status, headers and body back through the ResponseWriter, and cuts
 * the answer off if the upstream fails during the body.
 */
#include "http/reverse_proxy.h"

#include <vector>

#include "http/errors.h"

namespace kelbrin::http {
namespace {

// Connection-level fields, dropped in both directions; names match case-insensitively.
constexpr const char* kHopByHop[] = {"Connection",
                                     "Proxy-Connection",
                                     "Keep-Alive",
                                     "Proxy-Authenticate",
                                     "Proxy-Authorization",
                                     "Te",
                                     "Trailer",
                                     "Transfer-Encoding",
                                     "Upgrade"};

// Headers minus the hop-by-hop fields, including those named in Connection.
Headers withoutHopByHop(const Headers& in) {
  std::vector<std::string> drop(std::begin(kHopByHop), std::end(kHopByHop));
  // Each Connection value is a comma list of further names to drop: "close, X-Hop" adds "close"
  // and "X-Hop", trimmed of spaces.
  for (const auto& v : in.Values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view name = rest.substr(0, comma);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      if (!name.empty()) drop.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  Headers out;
  for (const auto& [k, v] : in.Fields()) {
    bool hop = false;
    // A name matching any entry drops every value of that field.
    for (const auto& d : drop) hop = hop || EqualFoldASCII(k, d);
    if (!hop) out.Add(k, v);
  }
  return out;
}

// Exactly one slash at the join: "/base" and "/room" give "/base/room", as do "/base/" and
// "/room"; "" and "/x" give "/x".
std::string joinPath(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// The request body as the client reads it; the request outlives the call.
class BodyRef : public Reader {
 public:
  // Lets the request's body be handed to the client as a shared reader without giving up the
  // request's ownership of it.
  explicit BodyRef(Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }

 private:
  Reader& r_;
};

}  // namespace

struct ReverseProxy::State {
  AbsoluteURL target;
  ReverseProxyOptions options;
  Client client;
};

Result<ReverseProxy> ReverseProxy::New(std::string_view upstream, ReverseProxyOptions options) {
  ASSIGN_OR_RETURN(AbsoluteURL u, ParseAbsoluteURL(upstream));
  if (u.scheme != "http" && u.scheme != "https") {
    return Errorf("reverse proxy: unsupported scheme {:?}", u.scheme);
  }
  // Only the header timeout is taken from the proxy options; the other client options keep their
  // defaults.
  ClientOptions client_options{.header_timeout = options.header_timeout};
  ASSIGN_OR_RETURN(Client client, Client::New(client_options));
  if (!options.on_error) {
    options.on_error = [](ResponseWriter& w, const Request&, const Error&) {
      PlainError(w, 502, "bad gateway");
    };
  }
  // State is const after this point, so concurrent ServeHTTP calls only read it.
  return ReverseProxy(
      std::make_shared<const State>(State{std::move(u), std::move(options), client}));
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r,
                             const std::function<void(Headers&)>& prepare) const {
  const State& s = *s_;
  ClientRequest out;
  out.method = r.Method();
  // The upstream's own query comes first: "k=v" and a request's "x=1" give "k=v&x=1".
  std::string query = s.target.raw_query;
  if (!r.RawQuery().empty()) query += (query.empty() ? "" : "&") + r.RawQuery();
  out.url = s.target.scheme + "://" + s.target.host + joinPath(s.target.raw_path, r.RawPath()) +
            (query.empty() ? "" : "?" + query);
  out.header = withoutHopByHop(r.Header());
  // The body is framed anew for the upstream; no 100-continue is relayed.
  out.header.Del("Content-Length");
  out.header.Del("Expect");
  // Keeps the client's Host, so the upstream sees the name the client asked for.
  out.header.Set("Host", r.Host());
  std::string forwarded;
  for (const auto& v : r.Header().Values("X-Forwarded-For")) {
    forwarded += (forwarded.empty() ? "" : ", ") + v;
  }
  forwarded += (forwarded.empty() ? "" : ", ") + r.RemoteIP();
  out.header.Set("X-Forwarded-For", forwarded);
  // A declared or unknown (-1, chunked) length forwards the body with that length; 0 sends none.
  if (r.ContentLength() != 0) {
    out.body = std::make_shared<BodyRef>(r.Body());
    out.content_length = r.ContentLength();
  }
  // prepare runs before modify_request, so the proxy-wide hook can override what prepare set.
  if (prepare) prepare(out.header);
  if (s.options.modify_request) s.options.modify_request(out.header);

  // The upstream call gets the request's context, which ends when the server is forced to close
  // the connection.
  auto resp = s.client.Do(r.Ctx(), std::move(out));
  // Nothing has been written to w yet, so on_error can give a whole answer.
  if (!resp) {
    s.options.on_error(w, r, resp.error());
    return;
  }
  Headers answer = withoutHopByHop(resp->Header());
  if (s.options.modify_response) s.options.modify_response(answer);
  // Checked before copying, since it decides whether each piece is flushed.
  bool has_length = answer.Has("Content-Length");
  // Add, not Set, so headers the caller already put on w stay.
  for (const auto& [k, v] : answer.Fields()) w.Header().Add(k, v);
  w.WriteHeader(resp->Status());
  if (r.Method() == "HEAD") return;
  // One 256 KiB buffer reused for every piece of the body.
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto n = resp->Read(buf);
    if (!n) {
      w.Abort();  // the client must not take a cut-off answer for a whole one
      return;
    }
    if (*n == 0) return;
    // A failed write means the client side is gone; the rest of the upstream body is left unread.
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    // Without a length the upstream may be streaming: pass pieces on as
    // they come.
    if (!has_length && !w.Flush()) return;
  }
}

Handler ReverseProxy::AsHandler() const {
  auto s = s_;
  return [s](ResponseWriter& w, Request& r) { ReverseProxy(s).ServeHTTP(w, r); };
}

}  // namespace kelbrin::http
