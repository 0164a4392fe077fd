/*
 * Checks a site source folder and an output location, then runs the external renderer as a child
 * process. Its build is accepted only when the JSON report says everything succeeded for the same
 * output. Build resolves both paths through links and refuses containment either way. It then
 * finds the renderer and runs it with bounded capture of both streams. decodeReport parses the
 * report, and failureText picks a message when the exit status is nonzero.
 */
#include "website/build.h"

#include <fmt/core.h>

#include "base/json.h"
#include "base/strings.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kelbrin::website {
namespace {

constexpr char kModel[] = "model.site-model";

// True when inner is outer or lies below it; both absolute and clean, so
// "/a/b" holds "/a/b/c" but not "/a/bc".
bool within(std::string_view outer, std::string_view inner) {
  // Apart from the root, inner must continue with "/" right after outer, which requires inner to
  // be longer.
  if (inner == outer || outer == "/") return true;
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// The output's place with every link resolved: its parent resolved, and
// the output itself when something is there.
Result<std::string> resolveOutput(platform::Env& env, const std::string& output) {
  ASSIGN_OR_RETURN(std::string abs, platform::PathAbs(output));
  // The parent must already exist; only the last part may be missing.
  auto parent = env.RealPath(platform::PathDir(abs));
  if (!parent) return Wrap(parent.error(), "website output parent");
  std::string path =
      abs == "/" ? "/" : platform::PathJoin({*parent, abs.substr(abs.rfind('/') + 1)});
  auto there = env.Lstat(path);
  if (!there) {
    // When nothing is there yet, the answer is the name under the resolved parent, so via/new
    // becomes real/new when via links to real.
    if (Is(there.error(), platform::ErrNotExist)) return path;
    return Wrap(there.error(), "website output");
  }
  // Anything present, even a dangling link, must resolve fully; a link to nowhere is an error.
  auto resolved = env.RealPath(path);
  if (!resolved) return Wrap(resolved.error(), "website output");
  return *resolved;
}

Result<BuildResult> decodeReport(std::string_view text) {
  // The whole text must be one JSON value; a second value after it fails the parse.
  ASSIGN_OR_RETURN(json::Value v, json::ParseWhole(text));
  BuildResult out;
  json::ObjectReader report;
  // Each issue is kept as dumped JSON whatever its shape, and any issue at all later fails the
  // build.
  report.Bool("ok", &out.Report.OK).Field("issues", [&](const json::Value& list) {
    return json::ReadArrayElements(list, [&](const json::Value& issue) -> Result<void> {
      out.Report.Issues.push_back(json::Dump(issue));
      return Ok();
    });
  });
  json::ObjectReader top;
  top.Bool("ok", &out.OK)
      .String("version", &out.Version)
      .String("output", &out.Output)
      .Int64("pages", &out.Pages)
      .Int64("files", &out.Files)
      .Field("report", [&](const json::Value& r) { return report.Read(r, "Report"); });
  // Without a report object, Report.OK stays false, so Build rejects the build as incomplete.
  RETURN_IF_ERROR(top.Read(v, "Result"));
  return out;
}

// What a renderer that did not finish said: its standard error, or its
// standard output when that is all it wrote.
std::string failureText(const platform::Captured& run) {
  std::string_view said = TrimSpace(run.error);
  if (said.empty()) said = TrimSpace(run.output);
  if (!said.empty()) return std::string(said);
  // With no text at all, a signal is named first, otherwise the exit status.
  if (run.signal != 0) return fmt::format("renderer ended by signal {}", run.signal);
  return fmt::format("renderer exited with status {}", run.exit_code);
}

}  // namespace

Result<BuildResult> Build(const Context& ctx, platform::Env& env, const std::string& source,
                          const std::string& output, const std::string& renderer) {
  if (source.empty() || output.empty()) {
    return Error::New("website build needs -source and -output");
  }
  ASSIGN_OR_RETURN(std::string source_abs, platform::PathAbs(source));
  auto src = env.RealPath(source_abs);
  if (!src) return Wrap(src.error(), "website source");
  auto src_info = env.Lstat(*src);
  if (!src_info) return Wrap(src_info.error(), "website source");
  if (src_info->type != platform::FileType::kDirectory) {
    return Error::New("website source must be a directory");
  }
  // Lstat means a model that is a link, even to a regular file, is refused.
  const std::string model = platform::PathJoin({*src, kModel});
  auto model_info = env.Lstat(model);
  if (!model_info || model_info->type != platform::FileType::kRegular) {
    return Error::New("website source needs model.site-model");
  }

  ASSIGN_OR_RETURN(std::string out, resolveOutput(env, output));
  // Both directions are refused because the renderer is run with --replace on its output.
  if (within(*src, out) || within(out, *src)) {
    return Error::New("website output must be outside the source tree and cannot contain it");
  }

  auto program = platform::LookPath(renderer.empty() ? "quillo" : renderer);
  if (!program) return Wrap(program.error(), "Quillo renderer not found");
  // All checks happen before this point, so a failed check never starts the renderer; ctx bounds
  // the run.
  auto run = platform::RunCaptured(
      ctx, *program, {"build", model, "--output", out, "--replace", "--quiet", "--json"},
      platform::CaptureOptions{.max_output = kMaxReport, .max_error = kMaxMessages});
  if (!run) return Wrap(run.error(), "Quillo build failed");
  // A renderer that says more than the bounds allow is not believed: a cut
  // report or message would be taken for a whole one.
  if (run->output_cut) {
    return Errorf("Quillo build failed: renderer wrote more than {} bytes of report", kMaxReport);
  }
  if (run->error_cut) {
    return Errorf("Quillo build failed: renderer wrote more than {} bytes of messages",
                  kMaxMessages);
  }
  if (run->exit_code != 0) return Errorf("Quillo build failed: {}", failureText(*run));

  auto result = decodeReport(run->output);
  if (!result) return Wrap(result.error(), "invalid Quillo build report");
  // The reported output must equal the resolved path passed in, so a report naming the link
  // instead fails.
  if (!result->OK || !result->Report.OK || !result->Report.Issues.empty() ||
      result->Output != out) {
    return Error::New("Quillo reported a failed or incomplete build");
  }
  return result;
}

}  // namespace kelbrin::website
