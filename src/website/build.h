// Building a website: a site folder with its model.site-model turned into
// plain HTML files by the outside site renderer, which is run as a program
// and reports on its standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/env.h"

namespace kelbrin::website {

// The renderer's own check of what it built.
struct BuildReport {
  bool OK = false;
  std::vector<std::string> Issues;  // each issue as the JSON text it was
};

// The renderer's report of a build.
struct BuildResult {
  bool OK = false;
  std::string Version;
  std::string Output;  // the directory written, as the renderer was told
  int64_t Pages = 0;
  int64_t Files = 0;
  BuildReport Report;
};

// Most of the renderer's output that is read; a renderer saying more fails.
inline constexpr size_t kMaxReport = 16 << 20;
inline constexpr size_t kMaxMessages = 1 << 20;

// Runs the renderer ("quillo" when empty; a name without "/" is looked up
// on the search path) on source's model.site-model with output as the
// directory to (re)place, bound to ctx, after checking both locations:
// the source must be a directory holding the model, and neither folder may
// lie within the other once every link is resolved. Succeeds only when
// the report says the whole build succeeded without issues and names the
// resolved output path. Nothing in the output is touched here; replacing
// it is the renderer's job. Errors carry the texts of the command line
// ("website source must be a directory", "Quillo build failed: ...", ...).
Result<BuildResult> Build(const Context& ctx, platform::Env& env, const std::string& source,
                          const std::string& output, const std::string& renderer);

}  // namespace kelbrin::website
