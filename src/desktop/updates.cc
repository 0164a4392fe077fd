// The dashboard's side of updates: the periodic check, fetching the newest
// version's package in the background, and handing the verified package to
// the person. Nothing is installed here.
#include "base/strings.h"
#include "desktop/app.h"
#include "http/serve_content.h"

namespace kelbrin::desktop {

// When a check fails with an empty Latest after an earlier answer of "2.1", the record stays at
// "2.1" with the new Checked and Error, and a package fetched for "2.1" stays ready.
void app::setUpdate(update::Result r) {
  std::scoped_lock lock(mu);
  if (r.Latest.empty() && !updateState_.Latest.empty()) {
    // No source answered: what the last answer said still holds, and so
    // does a package fetched for it.
    update::Result known = updateState_;
    known.Checked = r.Checked;
    known.Error = std::move(r.Error);
    r = std::move(known);
  }
  // Package state is cleared only when the version changes and no download is running. A running
  // download is compared against the newest version again when it finishes.
  if (r.Latest != updateState_.Latest && updatePhase_ != "downloading") {
    updatePhase_.clear();
    updateBytes_ = 0;
    updatePath_.clear();
    updateError_.clear();
  }
  updateState_ = std::move(r);
}

// Checks at once, then again after each interval until ctx ends.
void app::checkUpdates(const Context& ctx) {
  do {
    setUpdate(update::Check(ctx, version, updates));
  } while (ctx.Sleep(updates.interval));
}

void app::downloadUpdate(http::ResponseWriter& w, http::Request& r) {
  {
    std::scoped_lock lock(mu);
    // The check and the phase change happen under one lock, so concurrent requests start at most
    // one prepareUpdate; the others get 409.
    if (updatePhase_ == "downloading") {
      return http::PlainError(w, 409, "Opdateringen er allerede i gang");
    }
    updatePhase_ = "downloading";
    updateBytes_ = 0;
    updatePath_.clear();
    updateError_.clear();
    tasks_.emplace_back(&app::prepareUpdate, this);
  }
  // Answers at once with no body: the page follows progress through /api/status.
  w.WriteHeader(202);
}

void app::failUpdate(std::string text) {
  std::scoped_lock lock(mu);
  updatePhase_ = "failed";
  updatePath_.clear();
  updateError_ = std::move(text);
}

void app::prepareUpdate() {
  // Derived from the app's context, so ending the app also ends the download, and the whole
  // preparation is bounded by kDownloadLimit.
  auto [ctx, cancel] = Context::WithTimeout(ctx_, update::kDownloadLimit);
  update::Result checked = update::Check(ctx, version, updates);
  // Every failure goes through failUpdate. Its "failed" phase is not "downloading", so a new
  // download can be started.
  if (!checked.Error.empty()) return failUpdate(checked.Error);
  if (!checked.Available || checked.Download.empty()) {
    return failUpdate("Denne computer bruger allerede den nyeste tilgængelige version.");
  }
  auto dir = update::CacheDir(*env_, checked.Latest);
  if (!dir) return failUpdate(dir.error().message());
  {
    std::scoped_lock lock(mu);
    // Takes the fresh check at once, so status shows this package's total size and updatePackage
    // uses its Filename.
    updateState_ = checked;
  }
  auto client = update::SourceClient(updates, update::kDownloadLimit);
  if (!client) return failUpdate(client.error().message());
  auto path = update::DownloadFrom(
      ctx, *env_, *dir, updates, *client,
      [this](int64_t n) {
        std::scoped_lock lock(mu);
        updateBytes_ = n;
      },
      checked);
  if (!path) return failUpdate(path.error().message());
  std::scoped_lock lock(mu);
  // Compares against the version the package was fetched for. A newer check clears the phase, so
  // the stale package is never offered.
  if (updateState_.Latest != checked.Latest) {
    // A check found a newer version meanwhile: this package is not it.
    updatePhase_.clear();
    updateBytes_ = 0;
    updatePath_.clear();
    updateError_.clear();
    return;
  }
  updatePhase_ = "ready";
  updatePath_ = *path;
  updateError_.clear();
}

void app::updatePackage(http::ResponseWriter& w, http::Request& r) {
  std::string path, name;
  {
    std::scoped_lock lock(mu);
    // Only a finished package is served; a failed or cleared state gives 404.
    if (updatePhase_ == "ready") path = updatePath_;
    name = updateState_.Filename;
  }
  if (path.empty()) return http::PlainError(w, 404, "Ingen kontrolleret pakke er klar");
  w.Header().Set("Content-Disposition", "attachment; filename=" + Quote(name));
  w.Header().Set("Content-Type", "application/octet-stream");
  http::ServeFile(w, r, path);
}

void app::installUpdate(http::ResponseWriter& w, http::Request& r) {
  // Always refuses with 409; the person downloads the checked package instead.
  http::PlainError(w, 409,
                   "Automatisk installation kræver Kelbrins Linux-installation i ~/.local/bin. "
                   "Hent den kontrollerede pakke og brug installationsvejledningen.");
}

}  // namespace kelbrin::desktop
