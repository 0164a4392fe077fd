/*
 * Serves the website editor's HTML pages and form posts through http::Router, keeping each site in
 * a SiteStore and copying its model and published pages into the room through Room. AsHandler
 * checks the shared token and role headers, refuses admin-only paths to clients and caps the body
 * before any route runs; each route then gets a Call bundling writer, request and role. Editing
 * round-trips through SiteForm: formOf turns a model into text fields, editBody renders them under
 * indexed names, saveSite reads those names back, and modelOf rebuilds and validates the model.
 * Creation, deletion and publishing order their store and room steps so a failure part-way does
 * not lose track of files in the room.
 */
#include "website-editor/editor.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "assetFiles.h"
#include "base/strings.h"
#include "http/request.h"
#include "website-editor/blocks.h"

namespace kelbrin::editor {
namespace {

// Both headers come from the gateway; AsHandler reads them for the access check, and add reads the
// role again to build each Call.
constexpr char kRoleHeader[] = "X-Kelbrin-Editor-Role";
constexpr char kTokenHeader[] = "X-Kelbrin-Editor-Token";
constexpr char kModelName[] = "model.site-model";
constexpr char kDesktop[] = "/client/website/desktop";
constexpr char kSites[] = "/admin/website/sites";

// The loop visits every byte wherever the first difference lies, so the time taken depends on the
// length only, not on how many leading bytes match the token.
bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Example: "/editor/publish-public/x" is admin-only and "/editor/publish-publicx" is not. The
// index is in range because the equality test has already taken the exact path.
bool adminOnly(std::string_view path) {
  constexpr std::string_view kPublish = "/editor/publish-public";
  return path.starts_with("/admin/website") || path == kPublish ||
         (path.starts_with(kPublish) && path[kPublish.size()] == '/');
}

// A site id of the room: a-z, 0-9 and single inner hyphens.
bool validID(std::string_view id) {
  // Examples: "min-side" and "a1" pass, while "-a", "a--b", "Side" and any 65-character id fail.
  // The 64 matches the create form's maxlength and pattern.
  if (id.empty() || id.front() == '-' || id.back() == '-' || id.size() > 64) return false;
  if (id.find("--") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Example: id "min-side" gives "Websites/min-side/model.site-model", and page "om.html" gives
// "Websites/min-side/public/om.html".
std::string modelPath(const std::string& id) { return "Websites/" + id + "/" + kModelName; }
std::string publicPath(const std::string& id, const std::string& page) {
  return "Websites/" + id + "/public/" + page;
}

// A page of the edit form as typed.
struct PageForm {
  // blocks holds the text form that BlocksText writes and ParseBlocksText reads.
  std::string path, title, blocks;
};

struct SiteForm {
  std::string title;
  std::vector<PageForm> pages;
  // formOf leaves it empty. saveSite fills it from the *_new fields, and modelOf adds it only when
  // its path is not blank.
  PageForm fresh;  // the row for a new page
};

SiteForm formOf(const quillo::Model& m) {
  SiteForm f{.title = m.title};
  for (const auto& p : m.pages) f.pages.push_back({p.path, p.title, BlocksText(p.blocks)});
  return f;
}

// A new site starts with one index.html page whose heading repeats the site title.
quillo::Model defaultModel(const std::string& title) {
  return {.title = title,
          .pages = {{.path = "index.html",
                     .title = "Forside",
                     .blocks = {{.type = "heading", .text = title},
                                {.type = "paragraph", .text = "Velkommen."}}}}};
}

// "Websites" and what the person sees of the editor around every page.
std::string frame(std::string_view title, bool admin, std::string_view current,
                  const std::string& body) {
  // The link matching current gets aria-current; edit pages pass an empty current, so none does.
  // Only title is escaped here, so the caller must escape body.
  std::string nav;
  auto link = [&](std::string_view href, std::string_view label) {
    nav += fmt::format("<a href=\"{}\"{}>{}</a>", href,
                       href == current ? " aria-current=\"page\"" : "", label);
  };
  link(kDesktop, "Websites");
  if (admin) {
    link(kSites, "Administrer");
    link("/admin", "Panelet");
  }
  return fmt::format(
      "<!doctype html>\n<html lang=\"da\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{} - Website-editor</title>\n<link rel=\"icon\" href=\"/admin/logo.svg\">\n"
      "<link rel=\"stylesheet\" href=\"/assets/editor.css\">\n"
      "<script src=\"/assets/editor.js\" defer></script>\n</head>\n<body>\n"
      "<header class=\"top\"><a class=\"brand\" href=\"{}\">Website-editor</a>"
      "<span class=\"role\">{}</span><nav>{}</nav></header>\n<main>\n{}</main>\n</body>\n</html>\n",
      HTMLEscape(title), kDesktop, admin ? "Administrator" : "Redaktør", nav, body);
}

// Empty text gives an empty string, so callers can append the result unconditionally.
std::string alert(std::string_view text) {
  return text.empty() ? "" : "<p class=\"alert\" role=\"alert\">" + HTMLEscape(text) + "</p>\n";
}
std::string note(std::string_view text) {
  return text.empty() ? "" : "<p class=\"note\" role=\"status\">" + HTMLEscape(text) + "</p>\n";
}

void writePage(http::ResponseWriter& w, int status, const std::string& page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(page);
}

}  // namespace

// The per-request bundle each route receives; role is the header value that AsHandler has already
// limited to "admin" or "client".
struct Editor::Call {
  http::ResponseWriter& w;
  http::Request& r;
  std::string role;
  bool admin() const { return role == "admin"; }
  void page(int status, std::string_view title, std::string_view current, const std::string& body) {
    writePage(w, status, frame(title, admin(), current, body));
  }
  // 303 makes the browser follow a form POST with a GET, so reloading the result page does not
  // resubmit.
  void redirect(const std::string& to) { http::Redirect(w, r, to, 303); }
};

Editor::Editor(SiteStore& store, Room room, std::string token)
    : store_(store),
      room_(std::move(room)),
      token_(std::move(token)),
      router_(std::make_shared<http::Router>()) {
  // The bare /client and /admin/website entry paths only redirect to the desktop and the site
  // list.
  add("GET /client", &Editor::toDesktop);
  add("GET /client/{$}", &Editor::toDesktop);
  add("GET /client/website", &Editor::toDesktop);
  add("GET /client/website/{$}", &Editor::toDesktop);
  add("GET /client/website/desktop", &Editor::desktop);
  add("GET /admin/website", &Editor::toSites);
  add("GET /admin/website/{$}", &Editor::toSites);
  add("GET /admin/website/sites", &Editor::sites);
  add("POST /admin/website/sites", &Editor::createSite);
  add("POST /admin/website/sites/{id}/delete", &Editor::deleteSite);
  add("GET /editor/sites/{id}", &Editor::editSite);
  add("POST /editor/sites/{id}", &Editor::saveSite);
  add("POST /editor/publish-public", &Editor::publish);
  add("GET /preview/{id}/{page...}", &Editor::preview);
  add("GET /source/{id}/model.site-model", &Editor::source);
  add("GET /assets/{name}", &Editor::asset);
}

// The lambda captures this, so the Editor must outlive the router and any handler from AsHandler.
// A fresh Call is built for each request.
void Editor::add(std::string_view pattern, Route route) {
  router_->Handle(pattern, [this, route](http::ResponseWriter& w, http::Request& r) {
    Call c{w, r, r.Header().Get(kRoleHeader)};
    (this->*route)(c);
  });
}

http::Handler Editor::AsHandler() {
  return [this](http::ResponseWriter& w, http::Request& r) {
    // These headers are set before the checks, so refusals carry them too.
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    const std::string role = r.Header().Get(kRoleHeader);
    // A correct token with any role other than the two known ones is still refused.
    if (!sameBytes(r.Header().Get(kTokenHeader), token_) || (role != "admin" && role != "client")) {
      return http::PlainError(w, 403, "Adgang nægtet.");
    }
    if (adminOnly(r.Path()) && role != "admin") {
      return http::PlainError(w, 403, "Administratoradgang kræves.");
    }
    // The cap applies before routing, so every form parse is bounded by kMaxBody (1 MiB).
    r.LimitBody(kMaxBody);
    router_->ServeHTTP(w, r);
  };
}

// There are three outcomes: a malformed id gets 404 without touching the store, a store error gets
// 500, and an absent site gets 404.
std::optional<Site> Editor::find(Call& c, const std::string& id) {
  if (!validID(id)) {
    http::NotFound(c.w);
    return std::nullopt;
  }
  auto site = store_.Get(id);
  if (!site) {
    http::PlainError(c.w, 500, "Websitet kunne ikke læses.");
    return std::nullopt;
  }
  if (!*site) http::NotFound(c.w);
  // Returns the inner optional, which is empty when the site was not found, so the caller simply
  // returns.
  return std::move(*site);
}

void Editor::toDesktop(Call& c) { c.redirect(kDesktop); }
void Editor::toSites(Call& c) { c.redirect(kSites); }

void Editor::desktop(Call& c) {
  auto sites = store_.List();
  if (!sites) return c.page(500, "Websites", kDesktop, alert("Websites kunne ikke læses."));
  std::string body = "<h1>Websites</h1>\n";
  if (sites->empty()) {
    body += "<p>Der er ingen websites endnu.</p>\n";
    // Only administrators are offered the create link, since creating lives on an admin path.
    if (c.admin()) body += fmt::format("<p><a href=\"{}\">Opret et website</a></p>\n", kSites);
  } else {
    body += "<p>Vælg et website at redigere.</p>\n<ul class=\"sites\">\n";
    for (const auto& s : *sites) {
      body += fmt::format(
          "<li><div><strong>{}</strong> <code>{}</code></div><div class=\"actions\">"
          "<a class=\"button\" href=\"/editor/sites/{}\">Rediger</a>"
          "<a href=\"/preview/{}/{}\">Forhåndsvis</a></div></li>\n",
          HTMLEscape(s.model.title), s.id, s.id, s.id, HTMLEscape(s.model.pages.front().path));
    }
    body += "</ul>\n";
  }
  c.page(200, "Websites", kDesktop, body);
}

void Editor::sites(Call& c) {
  std::string message;
  // A created or deleted id from the redirect is shown only when it passes validID. The else
  // branch reuses the same id variable.
  if (std::string id = c.r.QueryValue("oprettet"); validID(id)) {
    message = "Websitet " + id + " er oprettet.";
  } else if (id = c.r.QueryValue("slettet"); validID(id)) {
    message = "Websitet " + id + " er slettet.";
  }
  auto sites = store_.List();
  // A failed generation read only adds an alert; the rest of the page still renders.
  auto generation = room_.Generation(c.r.Ctx());
  std::string body = "<h1>Administrer websites</h1>\n" + note(message);
  body += generation
              ? fmt::format("<p class=\"meta\">Rummets generation: {}</p>\n", *generation)
              : alert("Rummets generation kunne ikke læses: " + generation.error().message());
  body += fmt::format(
      "<section class=\"card\"><h2>Opret website</h2>\n"
      "<form method=\"post\" action=\"{}\" class=\"fields\">\n"
      "<label>Site-id <input name=\"id\" required maxlength=\"64\" "
      "pattern=\"[a-z0-9]+(-[a-z0-9]+)*\" autocomplete=\"off\"></label>\n"
      "<label>Titel <input name=\"title\" required maxlength=\"200\"></label>\n"
      "<p class=\"hint\">Site-id: små bogstaver a-z, tal og enkelte bindestreger.</p>\n"
      "<button type=\"submit\">Opret website</button>\n</form></section>\n",
      kSites);
  body += "<section class=\"card\"><h2>Websites</h2>\n";
  if (!sites) {
    body += alert("Websites kunne ikke læses.");
  } else if (sites->empty()) {
    body += "<p>Der er ingen websites endnu.</p>\n";
  } else {
    body += "<ul class=\"sites\">\n";
    for (const auto& s : *sites) {
      body += fmt::format(
          "<li><div><strong>{}</strong> <code>{}</code></div><div class=\"actions\">"
          "<a class=\"button\" href=\"/editor/sites/{}\">Rediger</a>"
          "<form method=\"post\" action=\"{}/{}/delete\" data-confirm=\"Slet websitet {} og "
          "dets filer i rummet?\"><button type=\"submit\" class=\"danger\">Slet</button></form>"
          "</div></li>\n",
          HTMLEscape(s.model.title), s.id, s.id, kSites, s.id, s.id);
    }
    body += "</ul>\n";
  }
  body += "</section>\n";
  c.page(200, "Administrer websites", kSites, body);
}

// The steps run in order: validate, create in the store, then write the model to the room. If the
// room write fails, the store entry is deleted again so no site exists only in the store.
void Editor::createSite(Call& c) {
  if (!c.r.ParseForm(kMaxBody)) return http::PlainError(c.w, 400, "Formularen kunne ikke læses.");
  const std::string id = c.r.PostFormValue("id");
  const std::string title(TrimSpace(c.r.PostFormValue("title")));
  auto refuse = [&](int status, const std::string& text) {
    c.page(status, "Administrer websites", kSites,
           "<h1>Administrer websites</h1>\n" + alert(text) +
               fmt::format("<p><a href=\"{}\">Tilbage</a></p>\n", kSites));
  };
  if (!validID(id)) return refuse(400, "Ugyldigt site-id: brug a-z, 0-9 og enkelte bindestreger.");
  // 200 matches the form's maxlength. The title was trimmed first, so blank input counts as empty.
  if (title.empty() || title.size() > 200) return refuse(400, "Websitet skal have en titel.");
  Site site{.id = id, .model = defaultModel(title)};
  auto created = store_.Create(site);
  if (!created) return refuse(500, "Websitet kunne ikke gemmes.");
  // Create yields false when the id is taken, which gives 409.
  if (!*created) return refuse(409, "Der findes allerede et website med det site-id.");
  if (auto written = room_.Write(c.r.Ctx(), modelPath(id), quillo::ModelJSON(site.model));
      !written) {
    (void)store_.Delete(id);
    return refuse(502, "Websitet kunne ikke gemmes i rummet: " + written.error().message());
  }
  c.redirect(std::string(kSites) + "?oprettet=" + id);
}

void Editor::deleteSite(Call& c) {
  const std::string id = c.r.PathValue("id");
  auto site = find(c, id);
  if (!site) return;
  // The room's files go first: a site whose files remain stays listed.
  std::vector<std::string> paths = {modelPath(id)};
  // Each published page's public file is removed too, not just the model.
  for (const auto& page : site->published) paths.push_back(publicPath(id, page));
  for (const auto& path : paths) {
    if (auto removed = room_.Remove(c.r.Ctx(), path); !removed) {
      return c.page(502, "Administrer websites", kSites,
                    "<h1>Administrer websites</h1>\n" +
                        alert(path + " kunne ikke slettes: " + removed.error().message()));
    }
  }
  // Reached only after every room removal succeeded.
  if (!store_.Delete(id)) return http::PlainError(c.w, 500, "Websitet kunne ikke slettes.");
  c.redirect(std::string(kSites) + "?slettet=" + id);
}

namespace {

// The edit page of a site with the form's values, messages and status.
std::string editBody(const std::string& id, const SiteForm& f, bool admin, std::string_view message,
                     std::string_view error) {
  // Existing pages get fields named path0, title0, blocks0, path1 and so on, plus a hidden count;
  // the new-page row uses the suffix _new. saveSite reads exactly these names back, so renaming
  // one side breaks saving.
  std::string body = fmt::format(
      "<h1>{}</h1>\n<p class=\"meta\">Site-id <code>{}</code> · "
      "<a href=\"/source/{}/{}\">Hent model</a></p>\n{}{}",
      HTMLEscape(f.title), id, id, kModelName, note(message), alert(error));
  body += fmt::format(
      "<form method=\"post\" action=\"/editor/sites/{}\" class=\"card fields\">\n"
      "<label>Websitets titel <input name=\"title\" required maxlength=\"200\" "
      "value=\"{}\"></label>\n<input type=\"hidden\" name=\"count\" value=\"{}\">\n",
      id, HTMLEscape(f.title), f.pages.size());
  auto row = [&](const std::string& suffix, const PageForm& p, std::string_view legend,
                 bool existing) {
    body += fmt::format(
        "<fieldset class=\"page\"><legend>{}</legend>\n<div class=\"row\">"
        "<label>Sti <input name=\"path{}\" value=\"{}\" placeholder=\"side.html\"></label>"
        "<label>Titel <input name=\"title{}\" value=\"{}\"></label></div>\n"
        "<label>Indhold <textarea name=\"blocks{}\" rows=\"8\">{}</textarea></label>\n",
        legend, suffix, HTMLEscape(p.path), suffix, HTMLEscape(p.title), suffix, HTMLEscape(p.blocks));
    // Only existing pages offer preview and removal; the new-page row has nothing to preview yet.
    if (existing) {
      body += fmt::format(
          "<div class=\"row\"><a href=\"/preview/{}/{}\">Forhåndsvis</a>"
          "<label class=\"check\"><input type=\"checkbox\" name=\"remove{}\" value=\"1\"> "
          "Fjern siden</label></div>\n",
          id, HTMLEscape(p.path), suffix);
    }
    body += "</fieldset>\n";
  };
  for (size_t i = 0; i < f.pages.size(); ++i) {
    row(std::to_string(i), f.pages[i], fmt::format("Side {}", i + 1), true);
  }
  row("_new", f.fresh, "Ny side", false);
  body +=
      "<p class=\"hint\">Én blok pr. afsnit. <code># Tekst</code> giver en overskrift, "
      "<code>[Tekst](side.html)</code> eller <code>[Tekst](https://…)</code> et link, "
      "<code>![Beskrivelse](assets/billede.png)</code> et billede; en tom linje adskiller "
      "afsnit.</p>\n<button type=\"submit\">Gem</button>\n</form>\n";
  // The publish form is shown only to administrators, matching the admin-only check on its path.
  if (admin) {
    body += fmt::format(
        "<form method=\"post\" action=\"/editor/publish-public\" class=\"card\">\n"
        "<h2>Udgiv</h2>\n<p>Siderne skrives til <code>Websites/{}/public/</code> i rummet; "
        "sider, der ikke findes mere, fjernes.</p>\n"
        "<input type=\"hidden\" name=\"site\" value=\"{}\">\n"
        "<button type=\"submit\">Udgiv offentligt</button>\n</form>\n",
        id, id);
  }
  return body;
}

// The model the form describes, or what is wrong with it.
Result<quillo::Model> modelOf(const SiteForm& f) {
  // Paths and titles are trimmed, and blocks go through ParseBlocksText, so the stored text may
  // differ from what was typed.
  quillo::Model m{.title = f.title};
  auto add = [&](const PageForm& p) {
    m.pages.push_back({.path = std::string(TrimSpace(p.path)),
                       .title = std::string(TrimSpace(p.title)),
                       .blocks = ParseBlocksText(p.blocks)});
  };
  for (const auto& p : f.pages) add(p);
  // A new-page row with a blank path is ignored even if a title or content was typed.
  if (!TrimSpace(f.fresh.path).empty()) add(f.fresh);
  // Serialising and parsing back lets ParseModel do the validation. kMaxModel is 2 << 20, that is
  // 2 MiB, matching the message.
  std::string text = quillo::ModelJSON(m);
  if (text.size() > kMaxModel) return Error::New("Modellen er større end 2 MiB.");
  auto checked = quillo::ParseModel(text);
  if (!checked) return Error::New("Modellen er ugyldig: " + checked.error().message());
  return checked;
}

}  // namespace

void Editor::editSite(Call& c) {
  const std::string id = c.r.PathValue("id");
  auto site = find(c, id);
  if (!site) return;
  std::string message;
  if (c.r.QueryValue("gemt") == "1") message = "Websitet er gemt i rummet.";
  // The published count is echoed only as one to five digits, so no other query text reaches the
  // page.
  if (std::string n = c.r.QueryValue("udgivet");
      !n.empty() && n.size() < 6 && std::all_of(n.begin(), n.end(), ::isdigit)) {
    message = n + " sider er udgivet.";
  }
  const SiteForm form = formOf(site->model);
  c.page(200, form.title, "", editBody(id, form, c.admin(), message, ""));
}

void Editor::saveSite(Call& c) {
  const std::string id = c.r.PathValue("id");
  auto site = find(c, id);
  if (!site) return;
  if (!c.r.ParseForm(kMaxBody)) return http::PlainError(c.w, 400, "Formularen kunne ikke læses.");
  SiteForm form{.title = std::string(TrimSpace(c.r.PostFormValue("title")))};
  // A missing or non-numeric count parses as 0, so no existing page is read; values above 1000 are
  // capped. Example: count 3 with remove1=1 keeps pages 0 and 2.
  const size_t count =
      std::min<size_t>(std::strtoul(c.r.PostFormValue("count").c_str(), nullptr, 10), 1000);
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (c.r.PostFormValue("remove" + n) == "1") continue;
    form.pages.push_back({c.r.PostFormValue("path" + n), c.r.PostFormValue("title" + n),
                          c.r.PostFormValue("blocks" + n)});
  }
  form.fresh = {c.r.PostFormValue("path_new"), c.r.PostFormValue("title_new"),
                c.r.PostFormValue("blocks_new")};
  auto model = modelOf(form);
  if (!model) {
    // The page is redrawn from the submitted form, not the stored model, so the typed values are
    // kept beside the error.
    return c.page(400, form.title, "", editBody(id, form, c.admin(), "", model.error().message()));
  }
  site->model = std::move(*model);
  // The store is written before the room. If the room write then fails, the store keeps the new
  // model and the page says so.
  if (!store_.Put(*site)) return http::PlainError(c.w, 500, "Websitet kunne ikke gemmes.");
  auto written = room_.Write(c.r.Ctx(), modelPath(id), quillo::ModelJSON(site->model));
  if (!written) {
    return c.page(502, form.title, "",
                  editBody(id, formOf(site->model), c.admin(), "",
                           "Kladden er gemt, men ikke i rummet: " + written.error().message()));
  }
  c.redirect("/editor/sites/" + id + "?gemt=1");
}

void Editor::publish(Call& c) {
  if (!c.r.ParseForm(kMaxBody)) return http::PlainError(c.w, 400, "Formularen kunne ikke læses.");
  // The site id comes from the form body, not the path, so find validates it here.
  const std::string id = c.r.PostFormValue("site");
  auto site = find(c, id);
  if (!site) return;
  Site& s = *site;
  // What is in the public folder now: kept up to date as the writes go, so
  // a publication cut short still knows what to remove next time.
  std::set<std::string> live(s.published.begin(), s.published.end());
  // Records what is live as the new published list and saves it, ignoring a save failure, before
  // showing the error.
  auto fail = [&](const std::string& path, const Error& err) {
    s.published.assign(live.begin(), live.end());
    (void)store_.Put(s);
    c.page(502, s.model.title, "",
           editBody(id, formOf(s.model), true, "", path + " kunne ikke udgives: " + err.message()));
  };
  std::set<std::string> produced;
  // Example: published {a.html, old.html} and pages {a.html, b.html}. a.html and b.html are
  // written, old.html is removed, and published becomes {a.html, b.html}. If writing b.html fails,
  // published is saved as {a.html, old.html}.
  for (const auto& page : s.model.pages) {
    const std::string path = publicPath(id, page.path);
    if (auto written = room_.Write(c.r.Ctx(), path, quillo::RenderPage(s.model, page)); !written) {
      return fail(path, written.error());
    }
    produced.insert(page.path);
    live.insert(page.path);
  }
  for (const auto& old : s.published) {
    // Pages still in the model were just rewritten, so only paths no longer produced are removed.
    if (produced.contains(old)) continue;
    const std::string path = publicPath(id, old);
    if (auto removed = room_.Remove(c.r.Ctx(), path); !removed) return fail(path, removed.error());
    live.erase(old);
  }
  // published comes out sorted and free of duplicates because it is copied from a set.
  s.published.assign(produced.begin(), produced.end());
  if (!store_.Put(s)) return http::PlainError(c.w, 500, "Websitet kunne ikke gemmes.");
  c.redirect(fmt::format("/editor/sites/{}?udgivet={}", id, produced.size()));
}

void Editor::preview(Call& c) {
  const std::string id = c.r.PathValue("id");
  auto site = find(c, id);
  if (!site) return;
  const std::string page = c.r.PathValue("page");
  for (const auto& p : site->model.pages) {
    // Preview renders the current draft model, published or not. The page must match a model path
    // exactly.
    if (p.path == page) return writePage(c.w, 200, quillo::RenderPage(site->model, p));
  }
  http::NotFound(c.w);
}

void Editor::source(Call& c) {
  const std::string id = c.r.PathValue("id");
  auto site = find(c, id);
  if (!site) return;
  c.w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // attachment makes browsers save the model JSON as a file rather than display it.
  c.w.Header().Set("Content-Disposition", "attachment; filename=\"model.site-model\"");
  c.w.WriteHeader(200);
  (void)c.w.Write(quillo::ModelJSON(site->model));
}

void Editor::asset(Call& c) {
  const std::string name = c.r.PathValue("name");
  // name is only compared against the entries of assetFiles(), never used to build a path.
  for (const auto& f : assetFiles()) {
    if (f.name != name) continue;
    // Any asset whose name does not end in .css is served as JavaScript.
    c.w.Header().Set("Content-Type", name.ends_with(".css") ? "text/css; charset=utf-8"
                                                            : "text/javascript; charset=utf-8");
    c.w.WriteHeader(200);
    (void)c.w.Write(f.data);
    return;
  }
  http::NotFound(c.w);
}

}  // namespace kelbrin::editor
