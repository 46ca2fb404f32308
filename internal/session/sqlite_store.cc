/*
 * Implements the session store on a single SQLite table, with the messages and config of a session
 * held as JSON text in its row. The factory opens the file and runs the schema batch before a
 * store exists, so the methods can rely on the table. Each method takes mu_, prepares its
 * statement afresh, binds and runs it, and wraps a database failure with the name of its step.
 * Append has to read the stored list before it can write the longer one, so it runs in an explicit
 * transaction, while the other writes are single statements.
 */
#include "internal/session/sqlite_store.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "internal/platform/json.h"
#include "internal/session/stored_text.h"
#include "pkg/api/codec.h"

namespace orvane::session {
namespace {

using platform::Error;
using platform::Result;

// The table and its three indexes, run as one batch.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    application_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    user_id TEXT,
    messages TEXT NOT NULL DEFAULT '[]',
    config TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    last_active TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sessions_app ON sessions(application_id);
CREATE INDEX IF NOT EXISTS idx_sessions_tenant ON sessions(tenant_id);
CREATE INDEX IF NOT EXISTS idx_sessions_last_active ON sessions(last_active);
)sql";

// The placeholders are bound by position, so Create's argument order must follow this column list.
constexpr const char* kInsert =
    "INSERT INTO sessions (id, application_id, tenant_id, user_id, messages, config, created_at, "
    "last_active)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Get reads the columns by index, from 0 for application_id to 6 for last_active; a change of
// order here must be made there too. With the tenant in the condition, a session of another tenant
// looks like one that does not exist.
constexpr const char* kSelect =
    "SELECT application_id, tenant_id, user_id, messages, config, created_at, last_active "
    "FROM sessions WHERE id = ? AND tenant_id = ?";
constexpr const char* kSelectMessages = "SELECT messages FROM sessions WHERE id = ? AND tenant_id = ?";
// The id alone is enough here: it is the primary key, and Append has matched the tenant in the
// same transaction.
constexpr const char* kUpdateMessages =
    "UPDATE sessions SET messages = ?, last_active = ? WHERE id = ?";
constexpr const char* kDelete = "DELETE FROM sessions WHERE id = ? AND tenant_id = ?";
constexpr const char* kList = "SELECT id, tenant_id FROM sessions ORDER BY id";
// OR IGNORE turns an id that is already taken into a statement that succeeds and changes no row,
// which Import then detects.
constexpr const char* kImport =
    "INSERT OR IGNORE INTO sessions (id, application_id, tenant_id, user_id, messages, config, created_at, "
    "last_active) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

SqliteStore::SqliteStore(std::unique_ptr<sqlite::DB> db, const platform::Clock& clock)
    : clock_(clock), db_(std::move(db)) {}

// The schema batch uses IF NOT EXISTS throughout, so it runs on every open and leaves the rows of
// an existing file alone.
Result<std::unique_ptr<Store>> NewSqliteStore(const std::string& path, const platform::Clock& clock) {
  Result<std::unique_ptr<sqlite::DB>> db = sqlite::DB::Open(path);
  if (!db) return db.error().Wrap("open session db");
  if (Error err = (*db)->Exec(kSchema); !err.ok()) return err.Wrap("init session db");
  return std::unique_ptr<Store>(std::make_unique<SqliteStore>(std::move(*db), clock));
}

// The result is built from the arguments, not read back. An id already in use fails on the primary
// key, even when it belongs to another tenant.
Result<Session> SqliteStore::Create(const std::string& id, const std::string& appID, const std::string& tenantID,
                                    const std::string& userID, const api::JsonValue& config) {
  platform::WriterMutexLock lock(&mu_);
  // Cut to whole seconds before use, so the times returned here equal those that Get later parses
  // from the stored text.
  const platform::WallTime now = WholeSecondsNow(clock_);
  Result<std::string> configText = EncodeConfig(config);
  if (!configText) return configText.error();
  const std::string nowText = platform::FormatRFC3339(now);

  Result<sqlite::Stmt> stmt = db_->Prepare(kInsert);
  if (!stmt) return stmt.error().Wrap("insert session");
  Error err = stmt->BindAll(id, appID, tenantID, userID, "[]", *configText, nowText, nowText);
  if (err.ok()) err = stmt->Run();
  if (!err.ok()) return err.Wrap("insert session");
  return Session{id, appID, tenantID, userID, {}, config, now, now};
}

// Has three outcomes: an error, an empty optional when no row matches both id and tenant, or the
// session.
Result<std::optional<Session>> SqliteStore::Get(const std::string& id, const std::string& tenantID) const {
  // Only reading the row needs mu_; decoding the message list, which grows
  // with the conversation, keeps no writer waiting.
  std::string columns[7];
  {
    platform::ReaderMutexLock lock(&mu_);
    // Declared after the lock and therefore destroyed before it, so the statement is finished
    // while mu_ is still held.
    Result<sqlite::Stmt> stmt = db_->Prepare(kSelect);
    if (!stmt) return stmt.error().Wrap("query session");
    if (Error err = stmt->BindAll(id, tenantID); !err.ok()) return err.Wrap("query session");
    Result<bool> row = stmt->Step();
    if (!row) return row.error().Wrap("query session");
    if (!*row) return std::optional<Session>();
    for (int i = 0; i < 7; ++i) {
      // A NULL is an error here, so a row whose user_id is NULL cannot be read, while an empty
      // string can.
      Result<std::string> text = stmt->RequiredText(i);
      if (!text) return text.error().Wrap("query session");
      columns[i] = std::move(*text);
    }
  }
  Session s;
  s.ID = id;
  s.ApplicationID = std::move(columns[0]);
  s.TenantID = std::move(columns[1]);
  s.UserID = std::move(columns[2]);
  // An unreadable list leaves Messages empty and Get still succeeds. Append treats the same text
  // as an error, since writing a new list over it would destroy what is stored.
  if (Result<std::vector<api::Message>> messages = api::DecodeMessages(columns[3]); messages) {
    s.Messages = std::move(*messages);
  }
  s.Config = DecodeConfig(columns[4]);
  s.CreatedAt = ParseStoredTime(columns[5]);
  s.LastActive = ParseStoredTime(columns[6]);
  return std::optional<Session>(std::move(s));
}

// Rewrites the complete list on each call: with 40 messages stored and 2 added, it decodes 40 and
// writes 42, so the cost grows with the conversation.
Error SqliteStore::Append(const std::string& id, const std::string& tenantID,
                          const std::vector<api::Message>& messages) {
  platform::WriterMutexLock lock(&mu_);
  sqlite::DB& db = *db_;
  // The transaction keeps the exchange whole even if another process writes
  // the file: it takes the write lock before the read, and a failure after
  // the read leaves the row as it was.
  return sqlite::WithTransaction(db, [&]() -> Error {
    // Both statements are local to the lambda and so are finished before WithTransaction ends the
    // transaction.
    Result<sqlite::Stmt> read = db.Prepare(kSelectMessages);
    if (!read) return read.error().Wrap("query session messages");
    if (Error err = read->BindAll(id, tenantID); !err.ok()) return err.Wrap("query session messages");
    Result<bool> row = read->Step();
    if (!row) return row.error().Wrap("query session messages");
    // Also reached when the id exists under another tenant.
    if (!*row) return Error::New("session not found: " + id);
    Result<std::string> text = read->RequiredText(0);
    if (!text) return text.error().Wrap("query session messages");

    // The text "null" decodes as an empty list and can be appended to; "{}" or text that is not
    // JSON fails here, before anything is written.
    Result<std::vector<api::Message>> list = api::DecodeMessages(*text);
    if (!list) return list.error().Wrap("unmarshal session messages");
    list->insert(list->end(), messages.begin(), messages.end());
    Result<std::string> encoded = EncodeStoredMessages(*list);
    if (!encoded) return encoded.error();

    Result<sqlite::Stmt> write = db.Prepare(kUpdateMessages);
    if (!write) return write.error().Wrap("append session messages");
    // The list and last_active change in one UPDATE, so neither can move without the other.
    Error err = write->BindAll(*encoded, platform::FormatRFC3339(WholeSecondsNow(clock_)), id);
    if (err.ok()) err = write->Run();
    // Wrapping a success leaves it a success, so no branch is needed.
    return err.Wrap("append session messages");
  });
}

// The number of deleted rows is not looked at, so an id unknown to the tenant is no error.
Error SqliteStore::Delete(const std::string& id, const std::string& tenantID) {
  platform::WriterMutexLock lock(&mu_);
  Result<sqlite::Stmt> stmt = db_->Prepare(kDelete);
  if (!stmt) return stmt.error().Wrap("delete session");
  Error err = stmt->BindAll(id, tenantID);
  if (err.ok()) err = stmt->Run();
  return err.Wrap("delete session");
}

// Lists the sessions of all tenants. A failure at any row discards the entries gathered so far, so
// callers get the full list or an error.
Result<std::vector<SessionRef>> SqliteStore::List() const {
  platform::ReaderMutexLock lock(&mu_);
  Result<sqlite::Stmt> stmt = db_->Prepare(kList);
  if (!stmt) return stmt.error().Wrap("list sessions");
  std::vector<SessionRef> refs;
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row) return row.error().Wrap("list sessions");
    if (!*row) return refs;
    Result<std::string> id = stmt->RequiredText(0);
    if (!id) return id.error().Wrap("list sessions");
    Result<std::string> tenant = stmt->RequiredText(1);
    if (!tenant) return tenant.error().Wrap("list sessions");
    refs.push_back(SessionRef{std::move(*id), std::move(*tenant)});
  }
}

// Keeps the messages and times of `s`, where Create starts empty at the current time. Returns
// false when the id is taken, and the existing row stays as it is.
Result<bool> SqliteStore::Import(const Session& s) {
  const std::string step = "import session " + s.ID;
  Result<std::string> messages = platform::json::Marshal(api::EncodeMessages(s.Messages));
  if (!messages) return messages.error().Wrap(step);
  Result<std::string> config = EncodeConfig(s.Config);
  if (!config) return config.error().Wrap(step);
  // Taken only after the encoding, so a long message list does not hold up other operations.
  platform::WriterMutexLock lock(&mu_);
  Result<sqlite::Stmt> stmt = db_->Prepare(kImport);
  if (!stmt) return stmt.error().Wrap(step);
  Error err = stmt->BindAll(s.ID, s.ApplicationID, s.TenantID, s.UserID, *messages, *config,
                            platform::FormatRFC3339(s.CreatedAt), platform::FormatRFC3339(s.LastActive));
  if (err.ok()) err = stmt->Run();
  if (!err.ok()) return err.Wrap(step);
  // Must be read under the same lock as the insert, because a later write on this connection would
  // replace the count. It is 1 for a new row and 0 for an ignored one.
  return db_->Changes() > 0;
}

// db_ is closed but not reset, so later calls get an error from it instead of meeting a null
// pointer.
Error SqliteStore::Close() {
  platform::WriterMutexLock lock(&mu_);
  return db_->Close();
}

}  // namespace orvane::session
