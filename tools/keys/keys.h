// orvane-keys: how operators issue, inspect, disable and remove the gateway's
// API keys. The gateway itself only reads the key database; this tool is its
// one writer. A new key is shown once, when it is created; the database keeps
// only its SHA-256 digest, so nothing can show it again.
//
// The functions below are the tool's whole behaviour; main.cc only hands the
// command line to Run. Single-threaded use; no state between calls.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/session/sqlite.h"

namespace orvane::keys {

// Every key starts with this, so a leaked key is recognisable as one of ours.
inline constexpr const char* kKeyPrefix = "orv-";

// What `create` stores besides the key's digest.
struct NewKey {
  std::string AppID;
  std::string TenantID;
  std::string Name;
  std::vector<std::string> AllowedModels;       // empty: every model
  std::vector<std::int64_t> AllowedPriorities;  // empty: every priority
  std::optional<std::string> ExpiresAt;         // as the authenticator reads it
  bool IsAdmin = false;
};

// One row as `list` shows it; never the key nor its digest. Columns that hold
// NULL read "NULL".
struct KeyListing {
  std::string ID, AppID, TenantID, Name, AllowedModels, AllowedPriorities, IsAdmin, Enabled, ExpiresAt;
};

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

// A fresh key: kKeyPrefix and 64 hexadecimal digits from 32 random bytes of
// OpenSSL's generator. Fails only when the generator does.
platform::Result<std::string> GenerateKey();

// Stores a new enabled key and returns it (the only time it is available) with
// its row id. Fails with "create key: ...".
struct CreatedKey {
  std::int64_t ID = 0;
  std::string Key;
};
platform::Result<CreatedKey> CreateKey(sqlite::DB& db, const NewKey& key);

platform::Result<std::vector<KeyListing>> ListKeys(sqlite::DB& db);
// Fail with "no key with id <id>" when the row does not exist.
platform::Error DisableKey(sqlite::DB& db, std::int64_t id);
platform::Error DeleteKey(sqlite::DB& db, std::int64_t id);
platform::Result<std::int64_t> CountEnabled(sqlite::DB& db);

// The command line without the program name. Writes results to `out`, the
// usage text to `out` for --help, and failures as one line to `err`. Returns
// the exit status: 0 on success, 1 when the operation failed, 2 on bad usage.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvane::keys
