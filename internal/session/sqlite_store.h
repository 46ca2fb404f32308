// SqliteStore keeps sessions in a SQLite database file: one row per session
// with its whole message list as JSON text, the file format of every release
// so far.
//
// Thread-safe: mu_ is taken shared by Get while it reads the row (the decoding
// that follows runs unlocked), so reads run together, and exclusively by
// Create, Append, Delete and Close. An append holds it across its whole
// read-modify-write, which also runs inside one SQLite write transaction, so
// no exchange is lost, split or half-written even when another process
// touches the file. Close takes mu_ exclusively, so it waits for running
// operations, and every operation after it fails with "sql: database is
// closed" (wrapped as each operation wraps its failures) without touching
// released resources.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/mutex.h"
#include "internal/session/store.h"
#include "internal/sqlite/sqlite.h"

namespace orvane::session {

class SqliteStore final : public Store {
 public:
  // Use NewSqliteStore. `clock` (wall time for the stored times) must outlive
  // the store.
  SqliteStore(std::unique_ptr<sqlite::DB> db, const platform::Clock& clock);

  platform::Result<Session> Create(const std::string& id, const std::string& appID, const std::string& tenantID,
                                   const std::string& userID, const api::JsonValue& config) override;
  // Fails with "query session: ..." when the row cannot be read (a NULL in a
  // column included).
  platform::Result<std::optional<Session>> Get(const std::string& id, const std::string& tenantID) const override;
  // Fails with "session not found: <id>", "query session messages: ...",
  // "unmarshal session messages: ..." (a stored list that is not a JSON list
  // of messages) or "append session messages: ...".
  platform::Error Append(const std::string& id, const std::string& tenantID,
                         const std::vector<api::Message>& messages) override;
  platform::Error Delete(const std::string& id, const std::string& tenantID) override;
  platform::Result<std::vector<SessionRef>> List() const override;
  platform::Result<bool> Import(const Session& s) override;
  platform::Error Close() override;

 private:
  // Constant after construction.
  const platform::Clock& clock_;

  // Protected by mu_.
  mutable platform::SharedMutex mu_;
  std::unique_ptr<sqlite::DB> db_ GUARDED_BY(mu_);  // never null; refuses all use once closed
};

// Opens (creating if needed) the database file at `path` and its schema.
// Fails with "open session db: ..." or "init session db: ...".
platform::Result<std::unique_ptr<Store>> NewSqliteStore(const std::string& path, const platform::Clock& clock);

}  // namespace orvane::session
