// The settings page: the room's name and logo, the colours and style sheet
// of the public link pages, and the linked services. Each form has its
// own handler; a refused form shows the page again with that form's
// values and message, the others as saved.
#include "base/strings.h"
#include "http/multipart.h"
#include "identity/identity.h"
#include "identity/share_theme.h"
#include "panel/dictionary.h"
#include "panel/handlers.h"
#include "services/services.h"

namespace kelbrin::panel {
namespace {

// The identity form's body, cropped square and file included. All of it
// may sit in memory: the crop tool's square of up to 4 MiB is a field,
// not a file.
constexpr int64_t kMaxIdentityForm = 8 << 20;
// Body limit for the colour form and the service delete form.
constexpr int64_t kMaxSmallForm = 4096;
// Body limit for the style sheet and service forms.
constexpr int64_t kMaxTextForm = 8192;

// What the page shows; the names are those of the page's fields.
struct settingsData {
  std::string CSRF;
  std::string Name, Error, Notice;
  std::string Primary, Accent, ThemeError, ThemeNotice;
  std::string ShareCSS, CSSError, CSSNotice;
  std::string ServiceError, ServiceNotice;
  std::vector<protocol::ServiceLink> Services;
  bool CustomLogo = false;
  bool CustomCSS = false;  // a style sheet is saved
};

// The names of the style sheet's tables as one line for people.
std::string joined(const auto& names) {
  std::string out;
  // The separator is added only once out holds text, so {"a", "b"} gives "a, b".
  for (std::string_view n : names) out.append(out.empty() ? "" : ", ").append(n);
  return out;
}

void setMessage(ctemplate::TemplateDictionary& dict, const char* name, const std::string& text) {
  // The section shares the value's name, so the message's markup appears only when text is set.
  if (!text.empty()) dict.SetValueAndShowSection(name, text, name);
}

// Everything as saved in the data directory.
settingsData settingsValues(panel& p, const access& a) {
  platform::Env& env = *p.env;
  const std::string& data = p.deps.Config.Data;
  settingsData d;
  d.CSRF = a.csrf;
  d.Name = identity::Name(env, data);
  const identity::ShareTheme theme = identity::ShareThemeFor(env, data);
  d.Primary = theme.Primary;
  d.Accent = theme.Accent;
  d.ShareCSS = identity::ShareCSSFor(env, data);
  d.CustomCSS = !d.ShareCSS.empty();
  // A services file that cannot be loaded leaves Services empty, so the page lists no rows and
  // shows the error instead.
  if (auto links = services::Load(env, data)) {
    d.Services = std::move(*links);
  } else {
    d.ServiceError = "Tilknyttede tjenester kunne ikke læses.";
  }
  d.CustomLogo = static_cast<bool>(identity::Logo(env, data));
  return d;
}

void renderSettings(panel& p, http::ResponseWriter& w, int status, const settingsData& d) {
  ctemplate::TemplateDictionary dict("settings");
  p.frame(dict, {.title = "Indstillinger",
                 .nav = "/admin/settings",
                 .scripts = {"/admin/crop.js", "/admin/share-theme.js"}});
  dict.SetValue("CSRF", d.CSRF);
  dict.SetValue("NAME", d.Name);
  setMessage(dict, "NOTICE", d.Notice);
  setMessage(dict, "ERROR", d.Error);
  if (d.CustomLogo) dict.ShowSection("CUSTOM_LOGO");
  dict.SetValue("PRIMARY", d.Primary);
  dict.SetValue("ACCENT", d.Accent);
  setMessage(dict, "THEME_NOTICE", d.ThemeNotice);
  setMessage(dict, "THEME_ERROR", d.ThemeError);
  dict.SetValue("SHARE_CSS", d.ShareCSS);
  if (d.CustomCSS) dict.ShowSection("CUSTOM_CSS");
  setMessage(dict, "CSS_NOTICE", d.CSSNotice);
  setMessage(dict, "CSS_ERROR", d.CSSError);
  dict.SetValue("SELECTORS", joined(identity::kShareSelectors));
  std::vector<std::string_view> properties;
  for (const auto& property : identity::kShareProperties) properties.push_back(property.name);
  dict.SetValue("PROPERTIES", joined(properties));
  setMessage(dict, "SERVICE_NOTICE", d.ServiceNotice);
  setMessage(dict, "SERVICE_ERROR", d.ServiceError);
  // Rows are numbered from 1 in the order the services were loaded.
  int n = 0;
  for (const auto& link : d.Services) {
    auto* row = dict.AddSectionDictionary("SERVICE");
    row->SetIntValue("N", ++n);
    row->SetValue("ID", link.ID);
    row->SetValue("NAME", link.Name);
    row->SetValue("URL", link.URL);
    // Only "admin" selects the administrators' choice; any other audience shows as for all.
    row->ShowSection(link.Audience == "admin" ? "FOR_ADMIN" : "FOR_ALL");
  }
  p.render(w, status, "settings.html", dict);
}

// A reset form: back to the built-in setting, then to target.
void resetSetting(panel& p, http::ResponseWriter& w, http::Request& r,
                  Result<void> (*reset)(platform::Env&, const std::string&), const char* failed,
                  const char* target) {
  auto a = p.requireSession(w, r);
  if (!a) return;
  if (!p.csrfOK(r, *a)) return p.renderError(w, 400, kFormExpired);
  // The error page is used here, not the settings page: a failed CSRF check answers 400 and a
  // failed reset answers 500.
  if (!reset(*p.env, p.deps.Config.Data)) return p.renderError(w, 500, failed);
  http::Redirect(w, r, target, 303);
}

}  // namespace

void panel::settings(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  settingsData d = settingsValues(*this, *a);
  // Only the first "saved" value counts, so "?saved=theme&saved=css" shows the colour notice. An
  // unknown non-empty value gets the general notice, and an empty one gets none.
  const std::string saved = r.QueryValue("saved");
  if (saved == "theme") {
    d.ThemeNotice = "Farverne er gemt. De vises straks på aktive delinger.";
  } else if (saved == "css") {
    d.CSSNotice = "CSS er gemt og vises straks på aktive downloadlinks.";
  } else if (saved == "service") {
    d.ServiceNotice = "Tjenesterne er opdateret.";
  } else if (!saved.empty()) {
    d.Notice = "Ændringerne er gemt.";
  }
  renderSettings(*this, w, 200, d);
}

void panel::saveSettings(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  // The page again with the form's name (nullopt: the saved one) and error.
  auto refuse = [&](int status, const char* error, const std::optional<std::string>& name) {
    settingsData d = settingsValues(*this, *a);
    if (name) d.Name = *name;
    d.Error = error;
    renderSettings(*this, w, status, d);
  };
  // The memory limit equals the body limit, so a form that passes the limit is held whole in
  // memory. A larger body, chunked or not, fails the parse.
  r.LimitBody(kMaxIdentityForm);
  // A parse failure and a token mismatch give the same message, with the saved name.
  if (!r.ParseMultipartForm(http::MultipartLimits{.max_memory = kMaxIdentityForm, .env = env}) ||
      !csrfOK(r, *a)) {
    return refuse(400, kFormUnreadable, std::nullopt);
  }
  // Trimmed before the check, so "  Fest & Co  " is saved as "Fest & Co", and a name of spaces is
  // refused with an empty field.
  const std::string name(TrimSpace(r.PostFormValue("name")));
  if (!identity::ValidName(name)) return refuse(400, "Navnet skal være mellem 1 og 60 tegn.", name);
  // The outer result is false when an image was sent but could not be read. The inner one is empty
  // when no image was sent, which keeps the saved logo.
  auto image = uploadImage(*env, r);
  if (!image) {
    return refuse(400, "Billedet kunne ikke læses. Vælg JPEG eller PNG på højst 3 MB.", name);
  }
  // A readable upload that is no acceptable logo, such as a GIF or a picture 4097 pixels tall, is
  // refused here.
  if (*image && !identity::SaveLogo(*env, deps.Config.Data, **image)) {
    return refuse(400, "Logoet skal være JPEG eller PNG på højst 4096 x 4096 pixels.", name);
  }
  // A logo saved above stays when the name cannot be: each file stands on
  // its own.
  if (!identity::SaveName(*env, deps.Config.Data, name)) {
    return refuse(500, "Identiteten kunne ikke gemmes.", name);
  }
  // "saved=1" falls through to the general notice on the page.
  http::Redirect(w, r, "/admin/settings?saved=1", 303);
}

void panel::resetLogo(http::ResponseWriter& w, http::Request& r) {
  resetSetting(*this, w, r, identity::ResetLogo, "Standardlogoet kunne ikke gendannes.",
               "/admin/settings?saved=1");
}

void panel::saveShareTheme(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  // Loaded before the form is read, so every other form shows its saved values whatever happens
  // next, and a refused token leaves the colours as saved.
  settingsData d = settingsValues(*this, *a);
  r.LimitBody(kMaxSmallForm);
  // An over-limit body makes this check fail too, so it also ends with the unreadable-form
  // message.
  if (!csrfOK(r, *a)) {
    d.ThemeError = kFormUnreadable;
    return renderSettings(*this, w, 400, d);
  }
  // Only the colour fields take the typed values, so a refusal shows them as typed.
  d.Primary = r.PostFormValue("primary");
  d.Accent = r.PostFormValue("accent");
  if (!identity::ValidShareTheme(d.Primary, d.Accent)) {
    d.ThemeError =
        "Vælg farver i formatet #RRGGBB. Linkfarven skal kunne læses tydeligt på hvid baggrund.";
    return renderSettings(*this, w, 400, d);
  }
  if (!identity::SaveShareTheme(*env, deps.Config.Data, d.Primary, d.Accent)) {
    d.ThemeError = "Farverne kunne ikke gemmes.";
    return renderSettings(*this, w, 500, d);
  }
  // The fragment brings the browser back to the colour section.
  http::Redirect(w, r, "/admin/settings?saved=theme#sharing-title", 303);
}

void panel::resetShareTheme(http::ResponseWriter& w, http::Request& r) {
  resetSetting(*this, w, r, identity::ResetShareTheme, "Standardfarverne kunne ikke gendannes.",
               "/admin/settings?saved=theme#sharing-title");
}

void panel::saveShareCSS(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  // As for the colours, the saved values are loaded first so the other forms stay as saved.
  settingsData d = settingsValues(*this, *a);
  r.LimitBody(kMaxTextForm);
  if (!csrfOK(r, *a)) {
    d.CSSError = kFormUnreadable;
    return renderSettings(*this, w, 400, d);
  }
  d.ShareCSS = r.PostFormValue("css");
  // Normalises d.ShareCSS in place, so on success the normalised text is what gets saved.
  if (!identity::NormalizeShareCSS(d.ShareCSS)) {
    d.CSSError =
        "CSS kan kun bruge de viste selektorer, egenskaber og enkle værdier. Kontrollér koden og "
        "prøv igen.";
    return renderSettings(*this, w, 400, d);
  }
  // The saved text is the normalised form, not what was typed.
  if (!identity::SaveShareCSS(*env, deps.Config.Data, d.ShareCSS)) {
    d.CSSError = "CSS kunne ikke gemmes.";
    return renderSettings(*this, w, 500, d);
  }
  http::Redirect(w, r, "/admin/settings?saved=css#sharing-css-title", 303);
}

void panel::resetShareCSS(http::ResponseWriter& w, http::Request& r) {
  resetSetting(*this, w, r, identity::ResetShareCSS, "Standardvisningen kunne ikke gendannes.",
               "/admin/settings?saved=css#sharing-css-title");
}

void panel::saveService(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  r.LimitBody(kMaxTextForm);
  // Unlike the other forms, a failed token or over-limit body here answers the error page, not the
  // settings page.
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  const std::string id = r.PostFormValue("id");
  const std::string name(TrimSpace(r.PostFormValue("name")));
  const std::string url(TrimSpace(r.PostFormValue("url")));
  const std::string audience = r.PostFormValue("audience");
  // Empty means accepted. Validation and saving each set their own message.
  std::string refused;
  if (!services::Valid(id, name, url, audience)) {
    refused = "Skriv et navn og en HTTPS-adresse uden adgangskode eller fragment.";
  } else if (!services::Save(*env, deps.Config.Data, id, name, url, audience)) {
    refused = "Tjenesten kunne ikke gemmes. Der kan højst være 12 links.";
  }
  if (!refused.empty()) {
    // Loaded only on refusal. The page lists the saved services, not the typed one.
    settingsData d = settingsValues(*this, *a);
    d.ServiceError = refused;
    return renderSettings(*this, w, 400, d);
  }
  http::Redirect(w, r, "/admin/settings?saved=service#services-title", 303);
}

void panel::deleteService(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  r.LimitBody(kMaxSmallForm);
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  // An id that is not found, or a file that cannot be read, gives the error page with 400.
  if (!services::Delete(*env, deps.Config.Data, r.PostFormValue("id"))) {
    return renderError(w, 400, "Tjenesten findes ikke længere.");
  }
  http::Redirect(w, r, "/admin/settings?saved=service#services-title", 303);
}

void panel::shareThemeScript(http::ResponseWriter& w, http::Request& r) {
  // Without a session, requireSession has already answered (with a redirect to the login page), so
  // nothing more is written.
  if (!requireSession(w, r)) return;
  script(w, "share-theme.js");
}

}  // namespace kelbrin::panel
