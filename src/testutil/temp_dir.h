// A fresh directory for one test, removed with its content afterwards.
#pragma once

#include <string>
#include <string_view>

namespace kelbrin::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel.
  std::string Join(std::string_view rel) const;
  // Writes rel (creating its parent folders) and gives its path.
  std::string WriteFile(std::string_view rel, std::string_view data) const;
  // The content of rel, or "" when it cannot be read.
  std::string Read(std::string_view rel) const;

 private:
  std::string path_;
};

// The content of the file at path, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kelbrin::testutil
