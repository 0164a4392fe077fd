// The outcome of an update check, as the dashboard shows it.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/time.h"

namespace kelbrin::update {

struct Result {
  std::string Current;     // the running version
  std::string Latest;      // the manifest's version of the source that answered
  bool Available = false;  // Latest is newer than Current
  std::string Source;      // the base URL of the source that answered
  std::string Download;    // full URL of this computer's package
  std::string Filename;
  int64_t Bytes = 0;
  std::string SHA256;  // hexadecimal
  std::string Page;    // the page for downloading by hand
  Time Checked;        // when the check started; zero before the first
  std::string Error;   // why the check gave no package
};

// JSON with the dashboard's keys; empty texts and a zero byte count are
// left out, "current", "available", "page" and "checked" never.
kelbrin::Result<std::string> EncodeJSON(const Result& r);

}  // namespace kelbrin::update
