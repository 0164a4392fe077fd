/*
 * Wrap chains a new kindless error onto a copy of this one, and Is walks that cause chain
 * comparing kind addresses.
 */
#include "base/error.h"

namespace kelbrin {

Error Error::Wrap(std::string_view context) const {
  std::string message;
  message.reserve(context.size() + 2 + state_->message.size());
  message.append(context).append(": ").append(state_->message);
  // The wrapper has no kind of its own, so its identity comes only through the cause.
  return Error(nullptr, std::move(message), nullptr, std::make_shared<const Error>(*this));
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Kinds are compared by address, so an ErrorKind with the same text never matches.
    if (e->kind() == &kind) return true;
  }
  return false;
}

}  // namespace kelbrin

#include "base/result.h"

namespace kelbrin::internal {

void MustFailed(const char* expr, const Error& err, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: MUST(%s) failed: %s\n", file, line, expr, err.message().c_str());
  std::abort();
}

}  // namespace kelbrin::internal
