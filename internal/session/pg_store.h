// PgStore keeps sessions in a PostgreSQL database that several gateways
// share: a row per session in "sessions" and a row per message in
// "session_messages", numbered per session from 1. An append locks its
// session's row (SELECT ... FOR UPDATE) for the length of its transaction, so
// exchanges appended through two gateways at once never interleave and no
// number is taken twice. Messages are stored as `json`, which keeps their text
// exactly as written (`jsonb` would reorder keys and refuse "\u0000"); the
// config likewise.
//
// The schema is created and extended through pg::Migrate under the component
// name "sessions"; its migrations only add, so an older gateway keeps working
// while a newer one has extended the schema.
//
// Every operation runs in a transaction of its own on a connection taken from
// a small pool; a lost connection is opened again by the next operation, so
// operations fail while the server is away and succeed once it is back.
//
// Thread-safe: mu_ guards the pool of idle connections and the closed flag
// only; no lock is held while a statement runs, so operations of different
// threads run side by side on connections of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pg/pg.h"
#include "internal/platform/mutex.h"
#include "internal/session/store.h"

namespace orvane::session {

// The text of every operation after Close, wrapped as that operation wraps
// its failures.
inline constexpr const char* kStoreClosedText = "session store is closed";

class PgStore final : public Store {
 public:
  // Use NewPgStore. `clock` (wall time for the stored times) must outlive the
  // store; `first` is a connection to `dsn` whose schema is up to date.
  PgStore(std::string dsn, std::unique_ptr<pg::Conn> first, const platform::Clock& clock);

  platform::Result<Session> Create(const std::string& id, const std::string& appID, const std::string& tenantID,
                                   const std::string& userID, const api::JsonValue& config) override;
  platform::Result<std::optional<Session>> Get(const std::string& id, const std::string& tenantID) const override;
  // Fails with "session not found: <id>", "marshal session messages: ..." or
  // "append session messages: ...".
  platform::Error Append(const std::string& id, const std::string& tenantID,
                         const std::vector<api::Message>& messages) override;
  platform::Error Delete(const std::string& id, const std::string& tenantID) override;
  platform::Result<std::vector<SessionRef>> List() const override;
  platform::Result<bool> Import(const Session& s) override;
  platform::Error Close() override;

 private:
  // A connection for one operation: an idle one, or a new one. Fails with
  // kStoreClosedText or the connection's failure.
  platform::Result<std::unique_ptr<pg::Conn>> acquire() const;
  void release(std::unique_ptr<pg::Conn> conn) const;
  // Runs `fn(conn)` in one transaction on a pooled connection.
  template <class Fn>
  platform::Error inTransaction(Fn&& fn) const;

  // Constant after construction.
  const std::string dsn_;
  const platform::Clock& clock_;

  // Protected by mu_.
  mutable platform::Mutex mu_;
  mutable std::vector<std::unique_ptr<pg::Conn>> idle_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Connects to `dsn` and brings the schema up to date. Fails with "open
// session db: connect to <dsn without password>: ..." or "init session db:
// ...".
platform::Result<std::unique_ptr<Store>> NewPgStore(const std::string& dsn, const platform::Clock& clock);

}  // namespace orvane::session
