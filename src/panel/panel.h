// The administration panel: the browser interface of the room server,
// mounted on the server's router. Administrators sign in with the password
// of the server's configuration or through a device ticket of an enrolled
// administrator computer; the panel shows the room and its computers and
// approves, changes, stops and cleans up computers.
#pragma once

#include "base/result.h"
#include "http/router.h"
#include "server/server.h"

namespace kelbrin::panel {

// Registers the panel's routes on router, after server::Mount registered
// the server's. Nothing happens without a router or a store. Fails only when
// the built-in page templates do not parse, which stops the program at
// start. The handler set lives as long as the registered handlers.
Result<void> Mount(http::Router* router, const server::Deps& deps);

}  // namespace kelbrin::panel
