/*
 * Talks to the room server's internal website endpoints over HTTP, and every request carries the
 * editor token in kTokenHeader. Generation asks for the tree's generation and reads it from a JSON
 * reply. Write and Remove each build a JSON body and hand it to send, which posts it and expects
 * 204. Every reply body is read by readBody up to kMaxAnswer, and a failed status becomes an error
 * whose text comes from said.
 */
#include "website-editor/room.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"

namespace kelbrin::editor {
namespace {

using json = nlohmann::json;

// Limit on any reply body: 1 << 20 is 1048576 bytes, passed to Copy.
constexpr int64_t kMaxAnswer = 1 << 20;
constexpr char kTokenHeader[] = "X-Kelbrin-Editor-Token";

// Decodes only the five listed entities and copies any other '&' as it is, so "a &lt;b&gt; &x"
// becomes "a <b> &x".
std::string unescapeHTML(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
      bool found = false;
      for (const auto& [entity, c] : kEntities) {
        if (s.substr(i).starts_with(entity)) {
          out += c;
          // Minus one because the loop's ++i then steps past the entity's last character; for
          // "&amp;" i moves 4 here and 1 more in the loop.
          i += entity.size() - 1;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    out += s[i];
  }
  return out;
}

// What a refusal says: plain text as it is, the alert of an error page.
std::string said(const http::ClientResponse& resp, const std::string& body) {
  std::string_view text = body;
  // For `<p role="alert">Path &amp; name</p>` with status 403, this yields "Path &amp; name (HTTP
  // 403)".
  if (resp.Header().Get("Content-Type").starts_with("text/html")) {
    constexpr std::string_view kAlert = "role=\"alert\">";
    size_t at = text.find(kAlert);
    // When the marker is missing, end stays npos, so find is never called from npos.
    size_t end = at == std::string_view::npos ? at : text.find("</p>", at);
    if (end == std::string_view::npos) return fmt::format("HTTP {}", resp.Status());
    text = text.substr(at + kAlert.size(), end - at - kAlert.size());
    return fmt::format("{} (HTTP {})", unescapeHTML(TrimSpace(text)), resp.Status());
  }
  return fmt::format("{} (HTTP {})", TrimSpace(text), resp.Status());
}

Result<std::string> readBody(http::ClientResponse& resp) {
  std::string body;
  RETURN_IF_ERROR(resp.Copy(
      [&](std::string_view piece) -> Result<void> {
        body.append(piece);
        return Ok();
      },
      kMaxAnswer));
  return body;
}

}  // namespace

Result<int64_t> Room::Generation(const Context& ctx) const {
  http::ClientRequest req{.url = server_ + "/internal/website/generation"};
  req.header.Set(kTokenHeader, token_);
  ASSIGN_OR_RETURN(auto resp, client_.Do(ctx, std::move(req)));
  ASSIGN_OR_RETURN(std::string body, readBody(resp));
  // The body is read before the status check so the error can quote what the server said.
  if (resp.Status() != 200) return Error::New(said(resp, body));
  // Parsing without exceptions gives a discarded value on bad JSON, which then fails is_object
  // below.
  json v = json::parse(body, nullptr, false);
  if (!v.is_object() || !v["generation"].is_number_integer()) {
    return Error::New("the server's answer holds no generation");
  }
  return v["generation"].get<int64_t>();
}

Result<void> Room::send(const Context& ctx, const std::string& body) const {
  http::ClientRequest req{.method = "POST", .url = server_ + "/internal/website/file"};
  req.header.Set(kTokenHeader, token_);
  req.header.Set("Content-Type", "application/json");
  http::SetBody(req, body);
  ASSIGN_OR_RETURN(auto resp, client_.Do(ctx, std::move(req)));
  ASSIGN_OR_RETURN(std::string answer, readBody(resp));
  // Only 204 counts as success; even a 200 is an error here.
  if (resp.Status() != 204) return Error::New(said(resp, answer));
  return Ok();
}

Result<void> Room::Write(const Context& ctx, const std::string& path,
                         std::string_view content) const {
  // Base64 lets any bytes of content travel inside a JSON string.
  return send(ctx, json{{"path", path}, {"data", Base64Encode(content)}}.dump());
}

Result<void> Room::Remove(const Context& ctx, const std::string& path) const {
  return send(ctx, json{{"path", path}, {"delete", true}}.dump());
}

}  // namespace kelbrin::editor
