#include "client/scan.h"

#include "client/state.h"
#include "fileops/bundle.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "protocol/errors.h"
#include "protocol/paths.h"

namespace kelbrin::client {

using platform::FileInfo;
using platform::FileType;

std::string absPath(const LocalFolder& lf, std::string_view rel) {
  return platform::PathJoin({lf.folder, rel});
}

Result<protocol::Hashed> hashFile(platform::Env& env, const std::string& abs) {
  ASSIGN_OR_RETURN(auto file, env.OpenRead(abs));
  return protocol::HashReader(*file);
}

Result<std::string> relUnder(std::string_view base, std::string_view path) {
  // Names are taken as they are: on this system "\" is an ordinary name
  // character, which CleanPath then refuses.
  const std::string b = platform::PathClean(base);
  const std::string p = platform::PathClean(path);
  if (p == b) return std::string();
  const std::string prefix = b == "/" ? b : b + "/";
  if (p.compare(0, prefix.size(), prefix) != 0) {
    return Error(protocol::ErrInvalidPath, fmt::format("{} is not under {}", p, b));
  }
  return protocol::CleanPath(std::string_view(p).substr(prefix.size()));
}

bool withinDir(std::string_view dir, std::string_view path) {
  const std::string d = platform::PathClean(dir);
  const std::string p = platform::PathClean(path);
  if (p == d) return true;
  const std::string prefix = d == "/" ? d : d + "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

LocalObj hashBundle(platform::Env& env, const std::string& abs, std::string_view rel) {
  LocalObj o{.Present = true, .Path = std::string(rel), .Bundle = true, .Abs = abs};
  auto info = fileops::ScanBundle(env, abs);
  if (!info) {
    o.Unreadable = true;
    return o;
  }
  o.Hash = info->hash;
  o.Size = info->size;
  return o;
}

namespace {

class Walker {
 public:
  explicit Walker(const LocalFolder& lf) : lf_(lf) {}

  Result<void> dir(const std::string& abs) {
    auto d = lf_.env->OpenDirectory(abs);
    if (!d) return Wrapf(d.error(), "scan {}", abs);
    auto list = (*d)->List();
    if (!list) return Wrapf(list.error(), "scan {}", abs);
    for (const FileInfo& e : *list) RETURN_IF_ERROR(entry(platform::PathJoin({abs, e.name}), e));
    return {};
  }

  LocalScan take() { return std::move(out_); }

 private:
  Result<void> entry(const std::string& abs, const FileInfo& e) {
    if (withinDir(lf_.state, abs)) return {};
    const bool is_dir = e.type == FileType::kDirectory;
    auto rel = relUnder(lf_.folder, abs);
    if (!rel) return is_dir ? dir(abs) : Result<void>();
    if (protocol::Ignored(*rel) || protocol::IsLegacyWebsitePath(*rel)) return {};
    if (!lf_.website_access && protocol::IsWebsitePath(*rel)) return {};
    switch (e.type) {
      case FileType::kSymlink:
        return Errorf("scan {}: symbolic links are not supported in the shared folder", abs);
      case FileType::kDirectory:
        if (protocol::IsQuilloPath(*rel)) {
          out_[*rel] = hashBundle(*lf_.env, abs, *rel);
          return {};
        }
        return dir(abs);
      case FileType::kOther:
        return Errorf("scan {}: unsupported file type", abs);
      case FileType::kRegular:
        break;
    }
    auto hashed = lf_.cache ? lf_.cache->Hash(*lf_.env, abs, e) : hashFile(*lf_.env, abs);
    if (!hashed) {
      out_[*rel] = LocalObj{.Present = true, .Unreadable = true, .Path = *rel, .Abs = abs};
    } else {
      out_[*rel] = LocalObj{
          .Present = true, .Path = *rel, .Hash = hashed->hash, .Size = hashed->size, .Abs = abs};
    }
    return {};
  }

  const LocalFolder& lf_;
  LocalScan out_;
};

}  // namespace

Result<LocalScan> scan(const LocalFolder& lf) {
  if (lf.cache) lf.cache->Begin(lf.now());
  Walker w(lf);
  auto info = lf.env->Lstat(lf.folder);
  if (!info) return Wrapf(info.error(), "scan {}", lf.folder);
  if (info->type == FileType::kSymlink) {
    return Errorf("scan {}: symbolic links are not supported in the shared folder", lf.folder);
  }
  RETURN_IF_ERROR(w.dir(lf.folder));
  if (lf.cache) lf.cache->Save(*lf.env, lf.state);
  return w.take();
}

StatOutcome statPath(const LocalFolder& lf, std::string_view rel) {
  const std::string abs = absPath(lf, rel);
  auto info = lf.env->Lstat(abs);
  if (!info) return {LocalObj{}, info.error()};
  if (info->type == FileType::kSymlink) {
    return {LocalObj{}, Errorf("client: symbolic link at {}", abs)};
  }
  if (info->type == FileType::kDirectory) {
    if (!protocol::IsQuilloPath(rel)) return {LocalObj{}, Error(platform::ErrInvalidArgument)};
    return {hashBundle(*lf.env, abs, rel), {}};
  }
  auto hashed = hashFile(*lf.env, abs);
  if (!hashed) {
    return {LocalObj{.Present = true, .Unreadable = true, .Path = std::string(rel), .Abs = abs},
            hashed.error()};
  }
  return {LocalObj{.Present = true,
                   .Path = std::string(rel),
                   .Hash = hashed->hash,
                   .Size = hashed->size,
                   .Abs = abs},
          {}};
}

}  // namespace kelbrin::client
