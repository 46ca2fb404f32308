// A thin RAII layer over SQLite's C API, shared by the session store, the
// API-key authenticator and the operators' key tool: one open connection (DB)
// and one prepared statement (Stmt) with positional "?" parameters. SQL text is
// always a constant of the caller; values only ever travel as bound parameters.
//
// It is the small library orvane_sqlite, which depends on nothing of ours but
// platform, so that the key database and the key tool can use it without
// depending on the session store.
//
// Thread-safety: connections are opened in serialized mode
// (SQLITE_OPEN_FULLMUTEX), so several threads may run statements on one
// connection at once; the session store relies on that for Get calls that run
// side by side under its shared lock. Each failing call reads SQLite's error
// text while holding the connection's own mutex, so the text belongs to that
// call and not to another thread's. Closing is not synchronised here: the owner
// makes sure no other thread uses a DB while it is closed (the session store
// takes its writer lock). A Stmt belongs to the thread that prepared it and
// must be destroyed before its DB is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::sqlite {

// The text of every operation on a closed connection.
inline constexpr const char* kClosedText = "sql: database is closed";

class Stmt;

// Creates the missing directories of the database at `dbPath` with mode 0700
// (less the umask), since they hold conversation text and key hashes;
// directories that exist keep their mode. Fails with "create directory
// <dir>: <reason>".
platform::Error MakeDatabaseDirs(const std::string& dbPath);

// One open database connection. Owns the sqlite3 handle.
class DB {
 public:
  // How long a statement waits for another connection's lock before failing
  // with "database is locked".
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Opens, or creates, the database file at `path` in WAL mode with a busy
  // time-out of kBusyTimeout, so that another process reading the file (an
  // operator's sqlite3 shell, a backup) does not make writes fail. A file it
  // creates has mode 0600 (less the umask), and so have its -wal and -shm
  // files; a file that exists keeps its mode. Fails with
  // SQLite's own text ("unable to open database file", "file is not a
  // database", ...).
  static platform::Result<std::unique_ptr<DB>> Open(const std::string& path);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs one or more ";"-separated statements that take no parameters and
  // return no rows of interest (schema batches, BEGIN, COMMIT, ROLLBACK).
  platform::Error Exec(const char* sql);
  // Prepares one statement. Fails with kClosedText after Close().
  platform::Result<Stmt> Prepare(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this
  // connection; meaningful only when no other thread writes through it.
  std::int64_t Changes() const;
  std::int64_t LastInsertRowID() const;

  // Releases the connection. Later calls fail with kClosedText; closing twice
  // is no error.
  platform::Error Close();

 private:
  explicit DB(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  platform::Error Bind(int pos, std::string_view value);
  platform::Error Bind(int pos, std::int64_t value);
  platform::Error BindNull(int pos);
  // The value, or NULL for nullopt.
  template <class T>
  platform::Error Bind(int pos, const std::optional<T>& value) {
    return value ? Bind(pos, *value) : BindNull(pos);
  }
  // Binds `values` to the parameters 1, 2, ... in order; stops at the first
  // failure.
  template <class... Values>
  platform::Error BindAll(const Values&... values) {
    platform::Error err;
    int pos = 0;
    (void)((err = bindOne(++pos, values), err.ok()) && ...);
    return err;
  }

  // Advances to the next row: true when a row is ready, false when the
  // statement has finished.
  platform::Result<bool> Step();
  // Steps to the end, for statements that return no rows.
  platform::Error Run();

  bool IsNull(int col) const;
  // The column as text (numbers in their text form); nullopt for NULL.
  std::optional<std::string> Text(int col) const;
  // The same, but NULL is a failure naming the column: "column <name> is NULL".
  platform::Result<std::string> RequiredText(int col) const;
  // The column as an integer: an INTEGER value, a REAL value without a
  // fraction, or a TEXT value that is exactly a decimal integer. Fails for
  // NULL and for anything else, naming the column.
  platform::Result<std::int64_t> Int64(int col) const;
  // The column's declared or result name.
  std::string Name(int col) const;

 private:
  friend class DB;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  platform::Error bindOne(int pos, std::string_view v) { return Bind(pos, v); }
  platform::Error bindOne(int pos, const std::string& v) { return Bind(pos, std::string_view(v)); }
  platform::Error bindOne(int pos, const char* v) { return Bind(pos, std::string_view(v)); }
  platform::Error bindOne(int pos, std::int64_t v) { return Bind(pos, v); }
  platform::Error bindOne(int pos, int v) { return Bind(pos, static_cast<std::int64_t>(v)); }
  template <class T>
  platform::Error bindOne(int pos, const std::optional<T>& v) {
    return Bind(pos, v);
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// The integer a pragma without argument gives ("user_version",
// "data_version"). Fails with SQLite's text, or with "PRAGMA <name> returned
// no row".
platform::Result<std::int64_t> PragmaInt64(DB& db, std::string_view name);

// Runs `fn` inside one write transaction (BEGIN IMMEDIATE ... COMMIT), rolling
// back when `fn` fails or the commit does. BEGIN IMMEDIATE takes the database's
// write lock up front, so the transaction cannot fail half-way because another
// connection started writing first. Returns the first failure unchanged.
template <class Fn>
platform::Error WithTransaction(DB& db, Fn&& fn) {
  if (platform::Error err = db.Exec("BEGIN IMMEDIATE"); !err.ok()) return err;
  platform::Error err = fn();
  if (err.ok()) err = db.Exec("COMMIT");
  if (!err.ok()) (void)db.Exec("ROLLBACK");  // nothing to do if it fails: the transaction is gone
  return err;
}

}  // namespace orvane::sqlite
