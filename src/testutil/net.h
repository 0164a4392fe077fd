// Loopback ports for tests that must name a port before a program starts.
#pragma once

namespace kelbrin::testutil {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick for
// port 0); another program may take it before the caller does, so callers
// retry with a fresh one when the port turns out to be taken. 0 on failure.
int FreeLoopbackPort();

}  // namespace kelbrin::testutil
