/*
 * Routes requests by matching an optional method and a slash-separated path against registered
 * patterns, and picks the most specific match. parsePattern turns pattern text into a list of
 * Segments. compare, built from compareMethods, comparePaths, compareSegments and combine, ranks
 * two patterns by the sets of requests they match. Add uses that ranking to refuse equivalent or
 * overlapping patterns, and match uses it to choose a winner. Lookup checks and splits the escaped
 * request path, redirects on repeated slashes or a missing trailing slash, and falls back to a 405
 * list of methods. ServeHTTP turns the resulting Route into a handler call or an answer of its
 * own.
 */
#include "http/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "http/url.h"

namespace kelbrin::http {
namespace {

// How the requests matched by a first pattern relate to those of a second: the same set, a strict
// superset, a strict subset, no common request, or some shared and some not.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

// Reverses the direction of a relation for the two patterns taken in the opposite order; the three
// symmetric values stay as they are.
Rel inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Folds the relation of one part of two patterns (the method, then each segment) into the relation
// found so far. A disjoint part makes the whole disjoint, and opposite directions make an overlap.
// Example: "GET /a/{x}" against "/a/b" gives kMoreSpecific for the methods and kMoreGeneral for
// the last segment, so the result is kOverlaps, which Add refuses.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  // Reached only for a value outside the enumerators, since every case above returns.
  return Rel::kDisjoint;
}

// One parsed path segment: a literal, a one-segment wildcard, a rest-of-path wildcard, or the {$}
// end marker.
struct Segment {
  enum class Kind { kLiteral, kWild, kMulti, kDollar };
  Kind kind;
  std::string text;  // literal text (decoded) or wildcard name ("" for an anonymous multi)
};

// A parsed pattern. Every successful parse pushes at least one segment, so segs is never empty,
// which multi() relies on when it reads back().
struct Pattern {
  std::string text;
  std::string method;  // "" for any
  std::vector<Segment> segs;
  bool multi() const { return segs.back().kind == Segment::Kind::kMulti; }
};

// First character a letter or underscore, digits allowed after it, so "{1x}" and "{}" are refused.
bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Splits an optional method from the path at the first space or tab, then walks the path one
// slash-separated segment at a time. A trailing slash becomes an anonymous kMulti segment, so
// "/room/" parses as [literal "room", multi] and "/" as a lone multi that matches every path.
Result<Pattern> parsePattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest.remove_prefix(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Only A to Z are accepted, so "get /x" is refused.
    for (char c : p.method) {
      if (c < 'A' || c > 'Z') return Errorf("pattern {:?}: invalid method", p.text);
    }
  }
  if (rest.empty() || rest.front() != '/') {
    return Errorf("pattern {:?}: path must begin with \"/\"", p.text);
  }
  rest.remove_prefix(1);
  std::set<std::string, std::less<>> names;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // An empty segment is allowed only in last place, where it marks a prefix pattern; "/a//b"
    // fails here.
    if (seg.empty()) {
      if (!last) return Errorf("pattern {:?}: empty segment", p.text);
      p.segs.push_back({Segment::Kind::kMulti, ""});
      break;
    }
    if (seg == "." || seg == "..") return Errorf("pattern {:?}: unclean path", p.text);
    // Segments without braces are literals, stored percent-decoded, so "logo%2Esvg" and "logo.svg"
    // name the same literal.
    if (seg.find('{') == std::string_view::npos && seg.find('}') == std::string_view::npos) {
      auto lit = PercentDecode(seg);
      if (!lit) return Errorf("pattern {:?}: bad escape", p.text);
      p.segs.push_back({Segment::Kind::kLiteral, *lit});
    } else {
      if (seg.front() != '{' || seg.back() != '}') {
        return Errorf("pattern {:?}: a wildcard must be a whole segment", p.text);
      }
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) return Errorf("pattern {:?}: {{$}} not at the end", p.text);
        p.segs.push_back({Segment::Kind::kDollar, ""});
        break;
      }
      // The size check needs at least one character before the dots, so "{...}" keeps the name
      // "...", which validName then refuses.
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) name.remove_suffix(3);
      if (!validName(name)) return Errorf("pattern {:?}: bad wildcard name", p.text);
      // Names are unique per pattern; "/a/{x}/{x}" fails here.
      if (!names.insert(std::string(name)).second) {
        return Errorf("pattern {:?}: duplicate wildcard name", p.text);
      }
      if (multi && !last) return Errorf("pattern {:?}: {{...}} wildcard not at the end", p.text);
      p.segs.push_back({multi ? Segment::Kind::kMulti : Segment::Kind::kWild, std::string(name)});
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  return p;
}

// Multi is checked first because at its position it covers every other kind, plus anything that
// follows. {$} never shares a request with a literal, and neither do two different literals.
Rel compareSegments(const Segment& a, const Segment& b) {
  using K = Segment::Kind;
  if (a.kind == K::kMulti && b.kind == K::kMulti) return Rel::kEquivalent;
  if (a.kind == K::kMulti) return Rel::kMoreGeneral;
  if (b.kind == K::kMulti) return Rel::kMoreSpecific;
  if (a.kind == K::kWild && b.kind == K::kWild) return Rel::kEquivalent;
  // A single wildcard never matches the empty segment that {$} stands for.
  if (a.kind == K::kWild) return b.kind == K::kDollar ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.kind == K::kWild) return a.kind == K::kDollar ? Rel::kDisjoint : Rel::kMoreSpecific;
  if (a.kind == K::kDollar && b.kind == K::kDollar) return Rel::kEquivalent;
  if (a.kind == K::kDollar || b.kind == K::kDollar) return Rel::kDisjoint;
  return a.text == b.text ? Rel::kEquivalent : Rel::kDisjoint;
}

// Combines relations over the common prefix of segments and stops at the first disjoint one.
// Patterns of different lengths can only share requests when the shorter one ends in a multi
// wildcard.
Rel comparePaths(const Pattern& a, const Pattern& b) {
  if (a.segs.size() != b.segs.size() && !a.multi() && !b.multi()) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegments(a.segs[i], b.segs[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (a.segs.size() == b.segs.size()) return rel;
  // The shorter one must end in a multi wildcard (already compared above
  // against the other's segment at the same place).
  if (a.segs.size() < b.segs.size() && a.multi()) return combine(rel, Rel::kMoreGeneral);
  if (b.segs.size() < a.segs.size() && b.multi()) return combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

// GET counts as covering HEAD, as in methodMatches, so "GET /x" and "HEAD /x" are ordered and do
// not conflict.
Rel compareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::kEquivalent;
  if (a.method.empty()) return Rel::kMoreGeneral;
  if (b.method.empty()) return Rel::kMoreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Rel::kMoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

// A disjoint method ends the comparison before the paths are examined.
Rel compare(const Pattern& a, const Pattern& b) {
  Rel m = compareMethods(a, b);
  if (m == Rel::kDisjoint) return m;
  return combine(m, comparePaths(a, b));
}

bool methodMatches(const std::string& pattern_method, std::string_view method) {
  return pattern_method.empty() || pattern_method == method ||
         (pattern_method == "GET" && method == "HEAD");
}

// Matches decoded request segments against a pattern and appends wildcard values when values is
// non-null. A multi needs at least one request segment left, even an empty one: "/room/" matches
// {"room", ""} but not {"room"}. The multi value joins the remaining decoded segments with '/', so
// a "%2F" inside a segment becomes indistinguishable from a separator.
bool matchPath(const Pattern& p, const std::vector<std::string>& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  using K = Segment::Kind;
  for (size_t k = 0; k < p.segs.size(); ++k) {
    const Segment& ps = p.segs[k];
    if (ps.kind == K::kMulti) {
      if (k >= segs.size()) return false;
      if (values != nullptr && !ps.text.empty()) {
        std::string rest;
        for (size_t i = k; i < segs.size(); ++i) {
          if (i > k) rest.push_back('/');
          rest += segs[i];
        }
        values->emplace_back(ps.text, std::move(rest));
      }
      return true;
    }
    if (k >= segs.size()) return false;
    switch (ps.kind) {
      case K::kLiteral:
        if (segs[k] != ps.text) return false;
        break;
      case K::kWild:
        if (segs[k].empty()) return false;
        if (values != nullptr) values->emplace_back(ps.text, segs[k]);
        break;
      case K::kDollar:
        // {$} matches only the empty segment that follows a trailing slash.
        if (!segs[k].empty()) return false;
        break;
      case K::kMulti:
        break;
    }
  }
  // Without a multi, the lengths must agree exactly.
  return p.segs.size() == segs.size();
}

// A match that used no part of the path beyond the pattern: not a prefix
// pattern that swallowed more than a trailing slash.
bool exactMatch(const Pattern& p, const std::vector<std::string>& segs) {
  // "/admin/" is an exact match for the pattern "/admin/", but "/admin/x" is not.
  if (!p.multi()) return true;
  return segs.size() == p.segs.size() && segs.back().empty();
}

// The decoded segments of an escaped path ("/a/b" gives {"a", "b"}, "/" gives
// {""}); nullopt on a bad escape.
std::optional<std::vector<std::string>> splitPath(std::string_view raw) {
  std::vector<std::string> segs;
  // The leading slash is dropped so that the first element is the first segment. Decoding happens
  // after splitting, so "%2F" stays inside one segment.
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  for (;;) {
    size_t slash = raw.find('/');
    auto seg = PercentDecode(raw.substr(0, slash));
    if (!seg) return std::nullopt;
    segs.push_back(std::move(*seg));
    if (slash == std::string_view::npos) return segs;
    raw.remove_prefix(slash + 1);
  }
}

}  // namespace

struct Router::Entry {
  Pattern pattern;
  Handler handler;
};

Router::Router() = default;
Router::~Router() = default;

// Compares the new pattern with every registered one. Identical text parses to an equivalent
// pattern, so the pattern texts in entries_ are unique. Entries are held by unique_ptr, so the
// pointers that match returns stay valid while the vector grows.
Result<void> Router::Add(std::string_view text, Handler handler) {
  ASSIGN_OR_RETURN(Pattern p, parsePattern(text));
  for (const auto& e : entries_) {
    Rel rel = compare(p, e->pattern);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      return Errorf("pattern {:?} conflicts with pattern {:?}", p.text, e->pattern.text);
    }
  }
  entries_.push_back(std::make_unique<Entry>(Entry{std::move(p), std::move(handler)}));
  return Ok();
}

void Router::Handle(std::string_view pattern, Handler handler) {
  auto r = Add(pattern, std::move(handler));
  if (!r) {
    std::fprintf(stderr, "http: %s\n", r.error().message().c_str());
    std::abort();
  }
}

// Scans every entry and keeps the candidate whose method and path match and that is more specific
// than the current best. Values are collected only once, for the winner, by a second matchPath, so
// losing candidates add nothing.
const Router::Entry* Router::match(std::string_view method, const std::vector<std::string>& segs,
                                   std::vector<std::pair<std::string, std::string>>* values) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    if (!methodMatches(e->pattern.method, method) || !matchPath(e->pattern, segs, nullptr)) {
      continue;
    }
    // Add refuses equivalent and overlapping pairs, so a later candidate replaces best only when
    // it matches a strict subset of best's requests.
    if (best == nullptr || compare(e->pattern, best->pattern) == Rel::kMoreSpecific) {
      best = e.get();
    }
  }
  if (best != nullptr && values != nullptr) matchPath(best->pattern, segs, values);
  return best;
}

Router::Route Router::Lookup(std::string_view method, std::string_view raw_path) const {
  Route route;
  // Patterns all start at the root, so a path without a leading '/' cannot line up with their
  // segments.
  if (raw_path.empty() || raw_path.front() != '/') {
    route.kind = Route::Kind::kBadRequest;
    return route;
  }
  // Repeated slashes are merged on the still-escaped path and answered with a redirect before any
  // decoding or matching; "/share//x" becomes "/share/x".
  if (raw_path.find("//") != std::string_view::npos) {
    std::string clean;
    for (char c : raw_path) {
      if (c == '/' && !clean.empty() && clean.back() == '/') continue;
      clean.push_back(c);
    }
    route.kind = Route::Kind::kRedirect;
    route.location = std::move(clean);
    return route;
  }
  auto segs = splitPath(raw_path);
  if (!segs) {
    route.kind = Route::Kind::kBadRequest;
    return route;
  }
  // Checked after decoding, so "%2e%2E" is refused just like "..", and so is a decoded NUL.
  for (const auto& s : *segs) {
    if (s == "." || s == ".." || s.find('\0') != std::string::npos) {
      route.kind = Route::Kind::kBadRequest;
      return route;
    }
  }
  const Entry* found = match(method, *segs, &route.values);
  // When nothing matched, or only a prefix pattern matched more than a trailing slash, the path
  // with "/" added is tried, and an exact match of that earns a redirect. "/room" redirects to
  // "/room/", while "/admin/other/page" stays with "/admin/" because the slashed path still
  // matches only as a prefix.
  if ((found == nullptr || !exactMatch(found->pattern, *segs)) && !segs->back().empty()) {
    std::vector<std::string> with_slash = *segs;
    with_slash.emplace_back();
    const Entry* e = match(method, with_slash, nullptr);
    if (e != nullptr && exactMatch(e->pattern, with_slash)) {
      route.kind = Route::Kind::kRedirect;
      route.location = std::string(raw_path) + "/";
      // The values filled by the first match belong to the abandoned route.
      route.values.clear();
      return route;
    }
  }
  if (found != nullptr) {
    route.kind = Route::Kind::kFound;
    route.pattern = found->pattern.text;
    return route;
  }
  // Collects the methods of the patterns whose path matches, sorted by std::set. A method-less
  // pattern whose path matched would already have been found above, so no empty name is added.
  // When no pattern matches, the default kNotFound stands.
  std::set<std::string> allow;
  for (const auto& e : entries_) {
    if (matchPath(e->pattern, *segs, nullptr)) {
      allow.insert(e->pattern.method);
      if (e->pattern.method == "GET") allow.insert("HEAD");
    }
  }
  if (!allow.empty()) {
    route.kind = Route::Kind::kMethodNotAllowed;
    route.allow.assign(allow.begin(), allow.end());
  }
  return route;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  Route route = Lookup(r.Method(), r.RawPath());
  switch (route.kind) {
    case Route::Kind::kFound: {
      const Entry* e = nullptr;
      // Pattern texts are unique among entries, so this finds the one entry that Lookup chose.
      for (const auto& entry : entries_) {
        if (entry->pattern.text == route.pattern) e = entry.get();
      }
      for (auto& [k, v] : route.values) r.SetPathValue(k, v);
      r.SetPattern(route.pattern);
      e->handler(w, r);
      return;
    }
    case Route::Kind::kRedirect: {
      std::string location = route.location;
      // Lookup sees the path alone, so the query is re-attached to the redirect target here.
      if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
      Redirect(w, r, location, 301);
      return;
    }
    case Route::Kind::kMethodNotAllowed: {
      std::string allow;
      for (const auto& m : route.allow) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Header().Set("Allow", allow);
      PlainError(w, 405, "Method Not Allowed");
      return;
    }
    case Route::Kind::kNotFound:
      NotFound(w);
      return;
    case Route::Kind::kBadRequest:
      PlainError(w, 400, "400 Bad Request");
      return;
  }
}

// The lambda holds only this, hence the requirement that the router outlive the handler.
Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace kelbrin::http
