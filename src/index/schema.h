// The database schema and how an existing database is brought up to it.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/sqlite.h"

namespace kelbrin::index {

// Every table and index of the store, statements separated by semicolons.
extern const std::string_view kSchema;

// The statements of kSchema, trimmed, empty ones skipped.
std::vector<std::string_view> SchemaStatements();

// Creates the whole schema in a new database (one without a files table),
// or adds to an older database what it lacks: the machines columns role,
// admin_until and client_version, the shares column last_download, the
// files column fold (filled in for every entry) with its index, and the
// tables and indexes of device tickets, links, reviews and cleanup orders.
// A failing statement on a new database gives "index: schema: <cause>" and
// leaves it empty; a failing migration step gives the database error.
Result<void> EnsureSchema(Db& db);

}  // namespace kelbrin::index
