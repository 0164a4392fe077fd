#include "client/scan.h"

#include <optional>

#include "client/state.h"
#include "fileops/bundle.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "protocol/errors.h"
#include "protocol/paths.h"

namespace kelbrin::client {

using platform::FileInfo;
using platform::FileType;

std::string onDiskPath(const std::map<std::string, std::string>& aliases, std::string_view rel) {
  if (aliases.empty()) return std::string(rel);
  for (size_t end = rel.size(); end != std::string_view::npos && end > 0;
       end = rel.rfind('/', end - 1)) {
    auto it = aliases.find(std::string(rel.substr(0, end)));
    if (it != aliases.end()) return it->second + std::string(rel.substr(end));
  }
  return std::string(rel);
}

std::string absPath(const LocalFolder& lf, std::string_view rel) {
  if (lf.aliases) return platform::PathJoin({lf.folder, onDiskPath(*lf.aliases, rel)});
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

// Notes in o the identity of the file as info shows it before its content
// was read at or after start_ns. A change during the read moves the time,
// so o then no longer matches the file.
void stamp(LocalObj& o, const FileInfo& info, int64_t start_ns) {
  o.ModifiedNs = info.modified.UnixNano();
  o.Inode = info.inode;
  o.Settled = o.ModifiedNs <= start_ns - kHashCacheSettleNs;
}

// A clean absolute path of an entry: parent and name are both clean and a
// listed name is one element other than "." and "..".
std::string childPath(const std::string& parent, std::string_view name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent);
  if (parent != "/") out.push_back('/');
  out.append(name);
  return out;
}

// withinDir for paths known to be clean.
bool withinClean(std::string_view dir, std::string_view path) {
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

// CleanPath of one listed name. Plain ASCII without a backslash is already
// clean (and in normal form C), so only other names go through CleanPath.
Result<std::string> cleanName(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80 || c == '\\') return protocol::CleanPath(name);
  }
  return std::string(name);
}

// The walk of scan. It carries each directory's clean relative path down
// instead of computing every entry's relative path from its absolute one:
// the relative path of an entry is its parent's joined with its clean name
// ("/" separates the elements, so cleaning a path is cleaning each element),
// and an entry below a parent that fails cleaning fails too.
class Walker {
 public:
  Walker(const LocalFolder& lf, const Time& start)
      : lf_(lf),
        start_ns_(start.UnixNano()),
        folder_(platform::PathClean(lf.folder)),
        state_(platform::PathClean(lf.state)),
        folder_in_state_(withinClean(state_, folder_)) {}

  Result<void> root() { return dir(folder_, ""); }

  // The item at rel (a clean relative path other than "") and everything
  // below it; nothing when it is missing.
  Result<void> at(std::string_view rel) {
    std::string abs = absPath(lf_, rel);
    auto info = lf_.env->Lstat(abs);
    if (!info) {
      if (Is(info.error(), platform::ErrNotExist)) return {};
      return Wrapf(info.error(), "scan {}", abs);
    }
    const size_t slash = abs.rfind('/');
    info->name = abs.substr(slash + 1);
    const size_t rel_slash = rel.rfind('/');
    const std::string_view parent_rel =
        rel_slash == std::string_view::npos ? std::string_view() : rel.substr(0, rel_slash);
    return entry(platform::PathClean(abs.substr(0, slash == 0 ? 1 : slash)), parent_rel, *info);
  }

  LocalScan take() { return std::move(out_); }

 private:
  // rel is the clean relative path of the directory at abs, or nullopt
  // when its path fails cleaning ("" for the folder itself).
  Result<void> dir(const std::string& abs, std::optional<std::string_view> rel) {
    auto d = lf_.env->OpenDirectory(abs);
    if (!d) return Wrapf(d.error(), "scan {}", abs);
    auto list = (*d)->List();
    if (!list) return Wrapf(list.error(), "scan {}", abs);
    d->reset();
    for (const FileInfo& e : *list) RETURN_IF_ERROR(entry(abs, rel, e));
    return {};
  }

  Result<void> entry(const std::string& parent_abs, std::optional<std::string_view> parent_rel,
                     const FileInfo& e) {
    const std::string abs = childPath(parent_abs, e.name);
    if (folder_in_state_ || withinClean(state_, abs)) return {};
    const bool is_dir = e.type == FileType::kDirectory;
    std::optional<std::string> rel;
    std::optional<std::string> name;
    if (parent_rel) {
      if (auto n = cleanName(e.name)) {
        name = std::move(*n);
        rel = parent_rel->empty() ? *name : childPath(std::string(*parent_rel), *name);
      }
    }
    if (!rel) return is_dir ? dir(abs, std::nullopt) : Result<void>();
    if (*name != e.name && lf_.aliases) {
      (*lf_.aliases)[*rel] = abs.substr(folder_.size() + (folder_ == "/" ? 0 : 1));
    }
    // The parent's elements were tested when it was entered.
    if (protocol::Ignored(*name) || protocol::IsLegacyWebsitePath(*rel)) return {};
    if (!lf_.website_access && protocol::IsWebsitePath(*rel)) return {};
    switch (e.type) {
      case FileType::kSymlink:
        return Errorf("scan {}: symbolic links are not supported in the shared folder", abs);
      case FileType::kDirectory:
        if (protocol::IsQuilloPath(*rel)) {
          add(hashBundle(*lf_.env, abs, *rel));
          return {};
        }
        return dir(abs, *rel);
      case FileType::kOther:
        return Errorf("scan {}: unsupported file type", abs);
      case FileType::kRegular:
        break;
    }
    auto hashed = lf_.cache ? lf_.cache->Hash(*lf_.env, abs, e) : hashFile(*lf_.env, abs);
    LocalObj o{.Present = true, .Path = *rel, .Abs = abs};
    if (!hashed) {
      o.Unreadable = true;
    } else {
      o.Hash = std::move(hashed->hash);
      o.Size = hashed->size;
      stamp(o, e, start_ns_);
    }
    add(std::move(o));
    return {};
  }

  void add(LocalObj o) {
    auto [it, added] = out_.try_emplace(o.Path, o);
    if (added) return;
    // Two names on disk for one path: hold the path until a person keeps
    // one of them.
    it->second.Unreadable = true;
    it->second.Hash.clear();
  }

  const LocalFolder& lf_;
  const int64_t start_ns_;
  const std::string folder_;
  const std::string state_;
  const bool folder_in_state_;
  LocalScan out_;
};

}  // namespace

Result<LocalScan> scan(const LocalFolder& lf) {
  const Time start = lf.now();
  if (lf.cache) lf.cache->Begin(start);
  if (lf.aliases) lf.aliases->clear();
  Walker w(lf, start);
  auto info = lf.env->Lstat(lf.folder);
  if (!info) return Wrapf(info.error(), "scan {}", lf.folder);
  if (info->type == FileType::kSymlink) {
    return Errorf("scan {}: symbolic links are not supported in the shared folder", lf.folder);
  }
  RETURN_IF_ERROR(w.root());
  if (lf.cache) lf.cache->Save(*lf.env, lf.state);
  return w.take();
}

Result<LocalScan> scanKeys(const LocalFolder& lf, const std::set<std::string>& keys) {
  const Time start = lf.now();
  if (lf.cache) lf.cache->Begin(start);
  Walker w(lf, start);
  for (const std::string& key : keys) {
    if (key.empty() || protocol::Ignored(key)) continue;
    RETURN_IF_ERROR(w.at(key));
  }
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
  const int64_t start_ns = lf.now().UnixNano();
  auto hashed = hashFile(*lf.env, abs);
  if (!hashed) {
    return {LocalObj{.Present = true, .Unreadable = true, .Path = std::string(rel), .Abs = abs},
            hashed.error()};
  }
  LocalObj o{.Present = true,
             .Path = std::string(rel),
             .Hash = hashed->hash,
             .Size = hashed->size,
             .Abs = abs};
  stamp(o, *info, start_ns);
  return {std::move(o), {}};
}

}  // namespace kelbrin::client
