// orvane-keys: how operators issue, inspect, disable and remove the gateway's
// API keys, and the only way to make an admin key (the gateway's admin API
// makes none). The operations on the table are the key database's own
// (internal/auth/key_db.h), shared with the gateway; this tool reads the
// command line, finds the database and prints. A new key is shown once, when
// it is created; the database keeps only its SHA-256 digest, so nothing can
// show it again.
//
// The functions below are the tool's whole behaviour; main.cc only hands the
// command line to Run. Single-threaded use; no state between calls.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/sqlite/sqlite.h"

namespace orvane::keys {

// The key database path for a --db value: the value itself, or "auth.db"
// inside it when it names a directory (an existing one, or any path ending in
// "/").
std::string KeyDBPathFromDB(const std::string& db);
// The key database path the gateway derives from its configuration file:
// "auth.db" beside storage.session_db (environment overrides included).
// Fails with "load config: ...".
platform::Result<std::string> KeyDBPathFromConfig(const std::string& configPath);

// Opens the key database, creating its directory (0755), the file and the
// table when missing. Fails with "open key db <path>: ...".
platform::Result<std::unique_ptr<sqlite::DB>> OpenKeyDB(const std::string& path);

platform::Result<std::int64_t> CountEnabled(sqlite::DB& db);

// The command line without the program name. Writes results to `out`, the
// usage text to `out` for --help, and failures as one line to `err`. Returns
// the exit status: 0 on success, 1 when the operation failed, 2 on bad usage.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvane::keys
