/*
 * Stores sessions and their messages in PostgreSQL, a row for each session and one for each
 * message, numbered within its session. An operation borrows a connection from a small idle pool,
 * runs its statements in one transaction and gives the connection back before it returns. The pool
 * and the closed flag are the state that threads share, and `mu_` guards both. The schema is
 * migrated before a store exists, so operations can rely on its tables.
 */
#include "internal/session/pg_store.h"

#include <utility>

#include "internal/session/stored_text.h"
#include "pkg/api/codec.h"

namespace orvane::session {
namespace {

using platform::Error;
using platform::Result;

// Idle connections kept for the next operations; more are opened when more
// threads use the store at once, and closed again after use.
constexpr std::size_t kMaxIdle = 8;

// Deleting a session removes its messages through the cascade, and the key on (session_id, seq)
// keeps two messages from taking the same place. The JSON type, unlike JSONB, keeps the text as it
// was written.
constexpr pg::Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    application_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    config JSON NOT NULL,
    created_at TEXT NOT NULL,
    last_active TEXT NOT NULL
);
CREATE INDEX idx_sessions_app ON sessions(application_id);
CREATE INDEX idx_sessions_tenant ON sessions(tenant_id);
CREATE INDEX idx_sessions_last_active ON sessions(last_active);
CREATE TABLE session_messages (
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    seq BIGINT NOT NULL,
    message JSON NOT NULL,
    PRIMARY KEY (session_id, seq)
);
)sql"},
};

// $6 fills both times, so a new session was last active when it was created. An id already in use
// breaks the primary key and fails the statement, where kImport skips it.
constexpr const char* kInsert =
    "INSERT INTO sessions (id, application_id, tenant_id, user_id, config, created_at, last_active) "
    "VALUES ($1, $2, $3, $4, $5, $6, $6)";
// The row and its messages in one statement, so both come from one snapshot;
// the messages come already joined into the JSON list the codec reads.
constexpr const char* kSelect =
    "SELECT application_id, tenant_id, user_id, config::text, created_at, last_active, "
    "(SELECT '[' || coalesce(string_agg(m.message::text, ',' ORDER BY m.seq), '') || ']' "
    "FROM session_messages m WHERE m.session_id = s.id) "
    "FROM sessions s WHERE s.id = $1 AND s.tenant_id = $2";
// Holds the session's row until the transaction ends, so appends to one session take turns.
// Without it two of them could read the same max(seq) and collide on the primary key. After a last
// seq of 4, a list of two messages becomes 5 and 6.
constexpr const char* kLockSession = "SELECT 1 FROM sessions WHERE id = $1 AND tenant_id = $2 FOR UPDATE";
// The messages of a JSON list ($2) as the rows after the session's last,
// in one statement however many there are; `json` elements keep their text.
constexpr const char* kInsertMessages =
    "INSERT INTO session_messages (session_id, seq, message) "
    "SELECT $1, (SELECT coalesce(max(seq), 0) FROM session_messages WHERE session_id = $1) + t.n, t.m "
    "FROM json_array_elements($2::json) WITH ORDINALITY AS t(m, n)";
// Has no tenant condition of its own: it may only run after kLockSession has matched id and tenant
// in the same transaction.
constexpr const char* kTouch = "UPDATE sessions SET last_active = $2 WHERE id = $1";
constexpr const char* kDelete = "DELETE FROM sessions WHERE id = $1 AND tenant_id = $2";
constexpr const char* kList = "SELECT id, tenant_id FROM sessions ORDER BY id";
// Keeps both times of the imported session. A taken id is no error but affects no row, which is
// how Import recognises it.
constexpr const char* kImport =
    "INSERT INTO sessions (id, application_id, tenant_id, user_id, config, created_at, last_active) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (id) DO NOTHING";

// For statements whose rows don't matter: keeps only the error, an ok one on success.
Error failure(const Result<pg::Rows>& rows) { return rows ? Error() : rows.error(); }

}  // namespace

// Takes over the connection the migration ran on as the pool's first idle one.
PgStore::PgStore(std::string dsn, std::unique_ptr<pg::Conn> first, const platform::Clock& clock)
    : dsn_(std::move(dsn)), clock_(clock) {
  platform::MutexLock lock(&mu_);
  idle_.push_back(std::move(first));
}

Result<std::unique_ptr<Store>> NewPgStore(const std::string& dsn, const platform::Clock& clock) {
  Result<std::unique_ptr<pg::Conn>> conn = pg::Conn::Open(dsn);
  if (!conn) return conn.error().Wrap("open session db");
  if (Error err = pg::Migrate(**conn, "sessions", kMigrations); !err.ok()) return err.Wrap("init session db");
  return std::unique_ptr<Store>(std::make_unique<PgStore>(dsn, std::move(*conn), clock));
}

// The caller owns the connection and hands it back through release(). The one returned last is
// reused first. A new one is opened after the lock's scope has ended, so a slow connect doesn't
// hold up other threads. Closing is noticed only here: an operation that already has its
// connection runs on.
Result<std::unique_ptr<pg::Conn>> PgStore::acquire() const {
  {
    platform::MutexLock lock(&mu_);
    if (closed_) return Error::New(kStoreClosedText);
    if (!idle_.empty()) {
      std::unique_ptr<pg::Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  return pg::Conn::Open(dsn_);
}

// Close() may have emptied the pool while this connection was out, so the flag is checked again to
// keep the pool from filling up after that.
void PgStore::release(std::unique_ptr<pg::Conn> conn) const {
  platform::MutexLock lock(&mu_);
  // Otherwise `conn` disconnects once the call has returned.
  if (!closed_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

// Runs `fn` in a transaction on a borrowed connection and returns the error that comes of it. The
// connection goes back after a failure as well as a success, so `fn` must not keep the reference
// beyond its call.
template <class Fn>
Error PgStore::inTransaction(Fn&& fn) const {
  Result<std::unique_ptr<pg::Conn>> conn = acquire();
  if (!conn) return conn.error();
  pg::Conn& c = **conn;
  Error err = pg::WithTransaction(c, [&]() -> Error { return fn(c); });
  release(std::move(*conn));
  return err;
}

// The config is encoded before a connection is taken, so one that can't be encoded costs no
// database work. The row and the returned Session share a single `now` and therefore agree on the
// time.
Result<Session> PgStore::Create(const std::string& id, const std::string& appID, const std::string& tenantID,
                                const std::string& userID, const api::JsonValue& config) {
  const platform::WallTime now = WholeSecondsNow(clock_);
  Result<std::string> configText = EncodeConfig(config);
  if (!configText) return configText.error();
  const std::string nowText = platform::FormatRFC3339(now);
  Error err = inTransaction([&](pg::Conn& c) {
    return failure(c.Exec(kInsert, {id, appID, tenantID, userID, *configText, nowText}));
  });
  if (!err.ok()) return err.Wrap("insert session");
  return Session{id, appID, tenantID, userID, {}, config, now, now};
}

Result<std::optional<Session>> PgStore::Get(const std::string& id, const std::string& tenantID) const {
  std::optional<Session> found;
  std::string messages;
  Error err = inTransaction([&](pg::Conn& c) -> Error {
    Result<pg::Rows> rows = c.Exec(kSelect, {id, tenantID});
    if (!rows) return rows.error();
    // An unknown id and another tenant's session look the same here: no row, so the caller gets an
    // empty optional and no error.
    if (rows->Count() == 0) return Error();
    std::string columns[6];
    for (int i = 0; i < 6; ++i) {
      Result<std::string> text = rows->RequiredText(0, i);
      if (!text) return text.error();
      columns[i] = std::move(*text);
    }
    // Column 6 is the joined message list; the six before it are required. The query itself
    // already gives "[]" for a session without messages.
    messages = rows->Text(0, 6).value_or("[]");
    Session s;
    s.ID = id;
    s.ApplicationID = std::move(columns[0]);
    s.TenantID = std::move(columns[1]);
    s.UserID = std::move(columns[2]);
    s.Config = DecodeConfig(columns[3]);
    s.CreatedAt = ParseStoredTime(columns[4]);
    s.LastActive = ParseStoredTime(columns[5]);
    found = std::move(s);
    return Error();
  });
  if (!err.ok()) return err.Wrap("query session");
  // Decoded after the connection is back in the pool: a long conversation
  // keeps no other operation waiting for a connection.
  if (found) {
    if (Result<std::vector<api::Message>> list = api::DecodeMessages(messages); list) {
      found->Messages = std::move(*list);
    }
  }
  return found;
}

// Locks the session, adds the messages, then moves last_active, all in one transaction. The lock
// has to come first because the insert numbers its rows from the current maximum.
Error PgStore::Append(const std::string& id, const std::string& tenantID, const std::vector<api::Message>& messages) {
  Result<std::string> encoded = EncodeStoredMessages(messages);
  if (!encoded) return encoded.error();
  // Tells a missing session from a database failure, so that "session not found" goes back without
  // the prefix the other errors get.
  bool missing = false;
  Error err = inTransaction([&](pg::Conn& c) -> Error {
    Result<pg::Rows> locked = c.Exec(kLockSession, {id, tenantID});
    if (!locked) return locked.error();
    if (locked->Count() == 0) {
      missing = true;
      return Error::New("session not found: " + id);
    }
    if (Error e = failure(c.Exec(kInsertMessages, {id, *encoded})); !e.ok()) return e;
    return failure(c.Exec(kTouch, {id, platform::FormatRFC3339(WholeSecondsNow(clock_))}));
  });
  if (missing) return err;
  return err.Wrap("append session messages");
}

// The number of affected rows isn't looked at, so deleting an unknown id or another tenant's
// session succeeds and changes nothing.
Error PgStore::Delete(const std::string& id, const std::string& tenantID) {
  return inTransaction([&](pg::Conn& c) { return failure(c.Exec(kDelete, {id, tenantID})); })
      .Wrap("delete session");
}

// Covers the sessions of all tenants, ordered by id; a failure on one row discards the whole list.
Result<std::vector<SessionRef>> PgStore::List() const {
  std::vector<SessionRef> refs;
  Error err = inTransaction([&](pg::Conn& c) -> Error {
    Result<pg::Rows> rows = c.Exec(kList);
    if (!rows) return rows.error();
    for (int i = 0; i < rows->Count(); ++i) {
      Result<std::string> id = rows->RequiredText(i, 0);
      if (!id) return id.error();
      Result<std::string> tenant = rows->RequiredText(i, 1);
      if (!tenant) return tenant.error();
      refs.push_back(SessionRef{std::move(*id), std::move(*tenant)});
    }
    return Error();
  });
  if (!err.ok()) return err.Wrap("list sessions");
  return refs;
}

// True when the session was stored, false when its id was taken, whichever tenant holds it.
// Returning before the message insert matters in that case: the messages would otherwise be added
// to the existing conversation.
Result<bool> PgStore::Import(const Session& s) {
  const std::string step = "import session " + s.ID;
  Result<std::string> config = EncodeConfig(s.Config);
  if (!config) return config.error().Wrap(step);
  Result<std::string> encoded = EncodeStoredMessages(s.Messages);
  if (!encoded) return encoded.error().Wrap(step);
  bool stored = false;
  Error err = inTransaction([&](pg::Conn& c) -> Error {
    Result<pg::Rows> row = c.Exec(kImport, {s.ID, s.ApplicationID, s.TenantID, s.UserID, *config,
                                            platform::FormatRFC3339(s.CreatedAt),
                                            platform::FormatRFC3339(s.LastActive)});
    if (!row) return row.error();
    if (row->Affected() == 0) return Error();  // there already: left as it is
    // Needs no kLockSession: the row was inserted by this same transaction, so no other can see it
    // yet. Numbering starts at 1.
    if (Error e = failure(c.Exec(kInsertMessages, {s.ID, *encoded})); !e.ok()) return e;
    stored = true;
    return Error();
  });
  if (!err.ok()) return err.Wrap(step);
  return stored;
}

// Later operations fail in acquire(), and connections still in use are dropped when they are
// released. A second call finds an empty pool and does no harm.
Error PgStore::Close() {
  std::vector<std::unique_ptr<pg::Conn>> closing;
  {
    platform::MutexLock lock(&mu_);
    closed_ = true;
    closing.swap(idle_);
  }
  return Error();  // `closing` disconnects here, outside the lock
}

}  // namespace orvane::session
