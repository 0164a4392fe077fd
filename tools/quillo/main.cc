// quillo: a small site renderer standing in for the real one.
//
//   quillo build MODEL --output DIR --replace --quiet --json
//
// Reads the site model MODEL (model.site-model, see README.md) and writes
// the site's pages, with the images they show, into DIR; prints the JSON
// report on standard output. Links to missing pages and missing images are
// issues of the report (exit 0, "ok" false, nothing written); a malformed
// model, a path leaving its folder or passing a link, or an output that is
// not its own to replace end the run with a message on standard error and
// exit 1. Any other command line prints the usage and exits 2.
//
// DIR is replaced only when it is missing, empty, or holds the marker of
// an earlier build. The site is built in a hidden sibling folder and
// swapped in at once, so a failed build leaves the previous site whole.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "quillo/site.h"

namespace kelbrin::quillo {
namespace {

using json = nlohmann::json;

constexpr char kUsage[] = "usage: quillo build MODEL --output DIR --replace --quiet --json\n";
// The file in the top of every built site that marks it as one.
constexpr char kMarker[] = ".quillo-site";
constexpr int64_t kMaxModel = 8 << 20;

// Splits a relative "/"-separated path.
std::vector<std::string> elements(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Opens the image below the source folder without following any link.
// Gives nullptr when it is missing; an error when a link or something
// other than a folder or a file is in the way.
Result<std::unique_ptr<platform::ReadableFile>> openImage(platform::Env& env,
                                                          const std::string& source,
                                                          const std::string& src) {
  auto parts = elements(src);
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(source));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = dir->OpenDir(parts[i]);
    if (!next) {
      if (Is(next.error(), platform::ErrNotExist)) return nullptr;
      return Errorf("image {} passes a link or a file", src);
    }
    dir = std::move(*next);
  }
  auto file = dir->OpenFile(parts.back());
  if (!file) {
    if (Is(file.error(), platform::ErrNotExist)) return nullptr;
    return Errorf("image {} is a link or not a file", src);
  }
  return std::move(*file);
}

// The folder of rel below top, made as needed.
Result<std::unique_ptr<platform::Directory>> folderFor(platform::Env& env, const std::string& top,
                                                       const std::vector<std::string>& parts) {
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(top));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    ASSIGN_OR_RETURN(dir, dir->MakeDir(parts[i], 0755));
  }
  return dir;
}

Result<void> writeFile(platform::Env& env, const std::string& top, const std::string& rel,
                       std::string_view data) {
  auto parts = elements(rel);
  ASSIGN_OR_RETURN(auto dir, folderFor(env, top, parts));
  ASSIGN_OR_RETURN(auto file, dir->CreateFile(parts.back(), 0644));
  RETURN_IF_ERROR(file->Append(data));
  return file->Close();
}

Result<void> copyImage(platform::Env& env, const std::string& top, const std::string& rel,
                       platform::ReadableFile& from) {
  auto parts = elements(rel);
  ASSIGN_OR_RETURN(auto dir, folderFor(env, top, parts));
  ASSIGN_OR_RETURN(auto file, dir->CreateFile(parts.back(), 0644));
  std::vector<char> buf(256 << 10);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, from.Read(buf));
    if (n == 0) break;
    RETURN_IF_ERROR(file->Append(std::string_view(buf.data(), n)));
  }
  return file->Close();
}

// Fails unless out may be replaced: missing, an empty folder, or a folder
// holding the marker of an earlier build. Gives whether it exists.
Result<bool> replaceable(platform::Env& env, const std::string& out) {
  auto info = env.Lstat(out);
  if (!info) {
    if (Is(info.error(), platform::ErrNotExist)) return false;
    return info.error();
  }
  if (info->type != platform::FileType::kDirectory) {
    return Errorf("output {} is not a folder", out);
  }
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(out));
  ASSIGN_OR_RETURN(auto items, dir->List());
  for (const auto& item : items) {
    if (item.name == kMarker && item.type == platform::FileType::kRegular) return true;
  }
  if (!items.empty()) {
    return Errorf("output {} holds files that no earlier build made; it is not replaced", out);
  }
  return true;
}

struct Built {
  int64_t pages = 0, files = 0;
};

// Writes the whole site into the new folder top.
Result<Built> writeSite(platform::Env& env, const Model& model, const std::string& source,
                        const std::string& top) {
  Built built;
  for (const auto& page : model.pages) {
    RETURN_IF_ERROR(writeFile(env, top, page.path, RenderPage(model, page)));
    ++built.pages;
  }
  for (const auto& src : Images(model)) {
    ASSIGN_OR_RETURN(auto file, openImage(env, source, src));
    if (file == nullptr) return Errorf("image {} went missing", src);
    RETURN_IF_ERROR(copyImage(env, top, src, *file));
  }
  built.files = built.pages + static_cast<int64_t>(Images(model).size());
  RETURN_IF_ERROR(writeFile(env, top, kMarker, "quillo\n"));
  return built;
}

// Puts the folder top in the place of out at once.
Result<void> swapIn(platform::Env& env, const std::string& top, const std::string& out,
                    bool exists) {
  if (!exists) return env.RenameNoReplace(top, out);
  if (::renameat2(AT_FDCWD, top.c_str(), AT_FDCWD, out.c_str(), RENAME_EXCHANGE) != 0) {
    return Errorf("swap {} into place: {}", out, strerror(errno));
  }
  // The previous site now lies where the new one was built.
  return env.RemoveAll(top);
}

int fail(const std::string& message) {
  std::cerr << "quillo: " << message << "\n";
  return 1;
}

// Builds the model into given (the output as the command line named it,
// which the report repeats).
int build(const std::string& model_path, const std::string& given) {
  platform::Env& env = *platform::Env::Default();
  std::string out = given;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  auto text = env.ReadRegularFile(model_path, kMaxModel);
  if (!text) return fail("read model: " + text.error().message());
  auto model = ParseModel(*text);
  if (!model) return fail(model.error().message());
  const std::string source = platform::PathDir(model_path);

  std::vector<Issue> issues = MissingPageLinks(*model);
  for (const auto& page : model->pages) {
    for (const auto& b : page.blocks) {
      if (b.type != "image") continue;
      auto file = openImage(env, source, b.src);
      if (!file) return fail(file.error().message());
      if (*file == nullptr) issues.push_back({page.path, "missing image " + b.src});
    }
  }
  json report = {{"version", kVersion}, {"output", given}};
  if (!issues.empty()) {
    json list = json::array();
    for (const auto& i : issues) list.push_back({{"page", i.page}, {"message", i.message}});
    report["ok"] = false;
    report["pages"] = 0;
    report["files"] = 0;
    report["report"] = {{"ok", false}, {"issues", std::move(list)}};
    std::cout << report.dump() << "\n";
    return 0;
  }

  auto exists = replaceable(env, out);
  if (!exists) return fail(exists.error().message());
  const std::string parent = platform::PathDir(out);
  std::string name = out.substr(out.find_last_of('/') + 1);
  auto top = env.MakeTempDir(parent, "." + name + ".building-");
  if (!top) return fail("make build folder: " + top.error().message());
  auto built = writeSite(env, *model, source, *top);
  Result<void> placed = built ? env.Chmod(*top, 0755) : Result<void>(built.error());
  if (placed) placed = swapIn(env, *top, out, *exists);
  if (!placed) {
    (void)env.RemoveAll(*top);
    return fail(placed.error().message());
  }
  report["ok"] = true;
  report["pages"] = built->pages;
  report["files"] = built->files;
  report["report"] = {{"ok", true}, {"issues", json::array()}};
  std::cout << report.dump() << "\n";
  return 0;
}

}  // namespace
}  // namespace kelbrin::quillo

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 7 || args[0] != "build" || args[2] != "--output" || args[4] != "--replace" ||
      args[5] != "--quiet" || args[6] != "--json" || args[1].empty() || args[3].empty()) {
    std::cerr << kelbrin::quillo::kUsage;
    return 2;
  }
  return kelbrin::quillo::build(args[1], args[3]);
}
