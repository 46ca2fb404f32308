// KeyAdmin: the gateway's writes to the key database, made for the admin API.
// Every operation is confined to one tenant's rows, so an admin key never
// reads or changes another tenant's keys; a row of another tenant looks
// exactly like one that does not exist. After every successful write it calls
// `changed`, which the server points at the authenticator's reload, so that a
// created, disabled or deleted key counts for the next request.
//
// Owned by the server beside the authenticator, with a store (and so a
// connection) of its own to the same key table. Every method blocks on the
// database: it runs on the blocking pool, never on a loop. Thread-safe: the
// store serialises the statements on its connection, so a write and the row
// it reads back belong together; `changed` runs after the store returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/authenticator.h"
#include "internal/auth/key_db.h"
#include "internal/auth/key_store.h"
#include "internal/platform/error.h"

namespace orvane::auth {

// Makes `key` no broader than the key `creator` that asks for it: an allow-list
// the request leaves empty takes the creator's (which is itself empty, every
// model or priority, only for an unrestricted creator), and a list it gives
// must be a subset of the creator's. The tenant left empty becomes the
// creator's. A rate limit works the same way: one the request leaves out
// takes the creator's (none for a creator without it), and one it gives may
// not exceed the creator's. Fails, leaving `key` as it may be, with
//   "is_admin: admin keys are made with orvane-keys only",
//   "tenant_id: an admin key manages its own tenant's keys only",
//   "models: the creating key may not use \"<model>\"", or
//   "priorities: the creating key may not use priority <p>", or
//   "rpm_limit: the creating key's own limit is <n>" (tpm_limit,
//   max_concurrent alike).
platform::Error LimitToCreator(const AppIdentity& creator, NewKey& key);

class KeyAdmin {
 public:
  using Issued = IssuedKey;

  // Use NewKeyAdmin.
  KeyAdmin(std::unique_ptr<KeyStore> store, std::function<void()> changed);
  KeyAdmin(const KeyAdmin&) = delete;
  KeyAdmin& operator=(const KeyAdmin&) = delete;

  // The tenant's rows by id.
  platform::Result<std::vector<KeyRow>> List(const std::string& tenant);
  // Stores `key` (whose tenant the caller has settled) and reads its row back.
  platform::Result<Issued> Create(const NewKey& key);
  // The row after the change, or nullopt when the tenant has no row `id`.
  platform::Result<std::optional<KeyRow>> SetEnabled(std::int64_t id, bool enabled, const std::string& tenant);
  // False when the tenant has no row `id`.
  platform::Result<bool> Delete(std::int64_t id, const std::string& tenant);
  // Releases the connection; later calls fail.
  platform::Error Close();

 private:
  // Constant after construction.
  const std::function<void()> changed_;

  const std::unique_ptr<KeyStore> store_;
};

// Opens a store of its own on the key table at `location` (OpenKeyStore: a
// SQLite file path or a PostgreSQL DSN) and makes sure the table exists.
// Fails with "open key db: ...".
platform::Result<std::unique_ptr<KeyAdmin>> NewKeyAdmin(const std::string& location, std::function<void()> changed);

}  // namespace orvane::auth
