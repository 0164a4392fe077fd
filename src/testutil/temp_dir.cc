/*
 * Creates a uniquely named directory under the system temporary directory and removes the whole
 * tree on destruction. Files are written and read by paths relative to it.
 */
#include "testutil/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelbrin::testutil {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kelbrin-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; without a directory no test can run, so the process
  // aborts.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing inside a destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::WriteFile(std::string_view rel, std::string_view data) const {
  std::string p = Join(rel);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

std::string TempDir::Read(std::string_view rel) const { return ReadFile(Join(rel)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kelbrin::testutil
