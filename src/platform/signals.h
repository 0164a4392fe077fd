// The process's signal context: cancelled by the interrupt (Ctrl-C) or the
// termination signal while this object lives.
#pragma once

#include <thread>

#include "base/context.h"

namespace kelbrin::platform {

class SignalContext {
 public:
  // Installs the handlers. REQUIRES: no other SignalContext is alive.
  explicit SignalContext(const Context& parent);
  // Restores the previous handlers: a later signal acts as it did before.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  std::thread watcher_;
};

}  // namespace kelbrin::platform
