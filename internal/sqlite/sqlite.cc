#include "internal/sqlite/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "internal/platform/loop_thread.h"

namespace orvane::sqlite {
namespace {

using platform::Error;
using platform::Result;

// SQLite's text for a failed call on `db`; the caller holds the connection's
// mutex so no other thread has replaced it yet.
Error sqliteError(sqlite3* db, int rc) {
  if (db != nullptr) return Error::New(sqlite3_errmsg(db));
  return Error::New(sqlite3_errstr(rc));
}

// A statement waits for the disk and for other connections' locks: never on
// an event loop, where it would hold up every connection of that loop. Debug
// builds stop at the first one.
void assertOffLoop() { assert(!platform::OnLoopThread() && "SQLite used on an event loop thread"); }

Error nullColumn(const Stmt& stmt, int col) { return Error::New("column " + stmt.Name(col) + " is NULL"); }

// Holds a connection's mutex (a no-op on a connection without one).
class ConnLock {
 public:
  explicit ConnLock(sqlite3* db) : mu_(db != nullptr ? sqlite3_db_mutex(db) : nullptr) {
    if (mu_ != nullptr) sqlite3_mutex_enter(mu_);
  }
  ~ConnLock() {
    if (mu_ != nullptr) sqlite3_mutex_leave(mu_);
  }
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;

 private:
  sqlite3_mutex* mu_;
};

// Creates the database file at `path` with mode 0600 when it does not exist,
// so that SQLite opens a file only its owner can read: it would otherwise
// create it with 0644, and SQLite gives the -wal and -shm files the mode of
// the database file. A file that exists is left as it is. Done here rather
// than with a umask, which is process-wide and would race with other threads
// creating files. Any failure is left for sqlite3_open_v2 to report in its
// own words.
void createOwnerOnly(const std::string& path) {
  if (path.empty() || path == ":memory:") return;  // no file of their own
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

Error MakeDatabaseDirs(const std::string& dbPath) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : std::filesystem::path(dbPath).parent_path()) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::New("create directory " + partial.string() + ": " + std::strerror(errno));
    }
  }
  return Error();
}

Result<std::int64_t> PragmaInt64(DB& db, std::string_view name) {
  const std::string pragma = "PRAGMA " + std::string(name);
  Result<Stmt> stmt = db.Prepare(pragma);
  if (!stmt) return stmt.error();
  Result<bool> row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return Error::New(pragma + " returned no row");
  return stmt->Int64(0);
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  createOwnerOnly(path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqliteError(raw, rc);
    sqlite3_close_v2(raw);  // a handle is returned even on failure
    return err;
  }
  std::unique_ptr<DB> db(new DB(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
  // Readers never block the writer in WAL mode. A database that cannot use WAL
  // (in memory, or on a file system without shared memory) keeps its journal
  // mode; only a failure to run the statement at all is an error, and it is
  // the first place an unreadable file shows itself.
  if (Error err = db->Exec("PRAGMA journal_mode=WAL"); !err.ok()) return err;
  return db;
}

DB::~DB() { (void)Close(); }

Error DB::Close() {
  if (db_ == nullptr) return Error();
  // close_v2 never leaves the handle half-open: should a statement still be
  // alive, the release waits for it instead of failing.
  const int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Error::New(sqlite3_errstr(rc));
  return Error();
}

Error DB::Exec(const char* sql) {
  assertOffLoop();
  if (db_ == nullptr) return Error::New(kClosedText);
  ConnLock lock(db_);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Error();
  Error err = Error::New(msg != nullptr ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

Result<Stmt> DB::Prepare(std::string_view sql) {
  assertOffLoop();
  if (db_ == nullptr) return Error::New(kClosedText);
  ConnLock lock(db_);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqliteError(db_, rc);
  }
  return Stmt(db_, stmt);
}

std::int64_t DB::Changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

std::int64_t DB::LastInsertRowID() const {
  return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_);
}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Error Stmt::Bind(int pos, std::string_view value) {
  ConnLock lock(db_);
  // SQLITE_TRANSIENT: SQLite copies the bytes, so `value` need not outlive the call.
  const int rc = sqlite3_bind_text64(stmt_, pos, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  return rc == SQLITE_OK ? Error() : sqliteError(db_, rc);
}

Error Stmt::Bind(int pos, std::int64_t value) {
  ConnLock lock(db_);
  const int rc = sqlite3_bind_int64(stmt_, pos, value);
  return rc == SQLITE_OK ? Error() : sqliteError(db_, rc);
}

Error Stmt::BindNull(int pos) {
  ConnLock lock(db_);
  const int rc = sqlite3_bind_null(stmt_, pos);
  return rc == SQLITE_OK ? Error() : sqliteError(db_, rc);
}

Result<bool> Stmt::Step() {
  ConnLock lock(db_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqliteError(db_, rc);
}

Error Stmt::Run() {
  while (true) {
    Result<bool> row = Step();
    if (!row) return row.error();
    if (!*row) return Error();
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::optional<std::string> Stmt::Text(int col) const {
  if (IsNull(col)) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(n));
}

Result<std::string> Stmt::RequiredText(int col) const {
  std::optional<std::string> text = Text(col);
  if (!text) return nullColumn(*this, col);
  return std::move(*text);
}

Result<std::int64_t> Stmt::Int64(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt_, col);
      if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
      break;
    }
    case SQLITE_TEXT: {
      const std::string text = Text(col).value_or("");
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return v;
      break;
    }
    case SQLITE_NULL:
      return nullColumn(*this, col);
    default:
      break;
  }
  return Error::New("column " + Name(col) + " is not an integer");
}

std::string Stmt::Name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "?";
}

}  // namespace orvane::sqlite
