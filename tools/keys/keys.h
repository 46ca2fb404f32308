// orvane-keys: how operators issue, inspect, disable and remove the gateway's
// API keys, and the only way to make an admin key (the gateway's admin API
// makes none). It also moves a gateway's SQLite pair (keys and sessions) into
// PostgreSQL (migrate), through the key and session stores' own import. The operations on the table are the key database's own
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

#include "internal/auth/key_store.h"
#include "internal/platform/error.h"

namespace orvane::keys {

// The key database for a --db value: a PostgreSQL DSN unchanged, else the
// value itself, or "auth.db" inside it when it names a directory (an existing
// one, or any path ending in "/").
std::string KeyDBPathFromDB(const std::string& db);
// The key database the gateway derives from its configuration file: the
// PostgreSQL database storage.session_db names, or "auth.db" beside the
// SQLite session database (environment overrides included). Fails with
// "load config: ...".
platform::Result<std::string> KeyDBPathFromConfig(const std::string& configPath);

// Opens the key table at a path or DSN as the two functions above give it,
// creating a SQLite file's directory (0755), the file and the table when
// missing. Fails with "open key db <path>: ..." or, for a DSN, "open key db:
// connect to <the DSN without its password>: ...".
platform::Result<std::unique_ptr<auth::KeyStore>> OpenKeyDB(const std::string& location);

// The command line without the program name. Writes results to `out`, the
// usage text to `out` for --help, and failures as one line to `err`. Returns
// the exit status: 0 on success, 1 when the operation failed, 2 on bad usage.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvane::keys
