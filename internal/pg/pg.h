// A thin layer over libpq, PostgreSQL's C client, for the stores that keep
// their data in a PostgreSQL server: one connection (Conn) opened from a DSN,
// statements with "$1, $2, ..." parameters (PQexecParams; SQL text is always a
// constant of the caller, values only ever travel as parameters), results as
// values (Rows), transactions, and schema migrations that replicas starting
// together apply once (Migrate).
//
// It is the small library orvane_pg, which depends on nothing of ours but
// platform. Every call that talks to the server blocks: it asserts, in debug
// builds, that it does not run on an event loop thread.
//
// A DSN's password never appears in an error text of this library: a DSN is
// only ever shown through DisplayDSN, and a server's or libpq's message has
// the password cut out before it becomes an Error. libpq's own PGPASSWORD
// and ~/.pgpass work as usual.
//
// Thread-safety: a Conn is used by one thread at a time; its owner serialises
// the calls (each store's own connections are used by one operation at a time).
// Rows are plain values once returned and may go to any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

struct pg_conn;
struct pg_result;

namespace orvane::pg {

// True when `text` names a PostgreSQL server: it starts with "postgres://" or
// "postgresql://" (the scheme in any case).
bool IsDSN(std::string_view text);

// `dsn` as it may be shown in logs and error texts: without its user-info
// (platform::WithoutUserInfo) and with a "password" query parameter's value
// replaced by "xxxxx".
std::string DisplayDSN(std::string_view dsn);

// One statement parameter: its text, or SQL NULL. Numbers travel in their
// decimal text form; the server converts them to the column's type.
class Param {
 public:
  Param(std::nullopt_t) {}  // NOLINT: NULL
  Param(std::string_view text) : text_(std::string(text)) {}  // NOLINT
  Param(const std::string& text) : text_(text) {}             // NOLINT
  Param(const char* text) : text_(std::string(text)) {}       // NOLINT
  Param(std::int64_t n) : text_(std::to_string(n)) {}         // NOLINT
  Param(int n) : text_(std::to_string(n)) {}                  // NOLINT
  template <class T>
  Param(const std::optional<T>& value) : text_(value ? Param(*value).text_ : std::nullopt) {}  // NOLINT: NULL for nullopt

  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

// The rows a statement returned, in text form. Owns the libpq result.
class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  int Count() const;
  // Rows an INSERT, UPDATE or DELETE changed; 0 for other statements.
  std::int64_t Affected() const;
  bool IsNull(int row, int col) const;
  // The value's text exactly as the server sent it; nullopt for NULL.
  std::optional<std::string> Text(int row, int col) const;
  // The same, but NULL is a failure naming the column: "column <name> is NULL".
  platform::Result<std::string> RequiredText(int row, int col) const;
  // The value as an integer; fails for NULL and for any text that is not
  // exactly a decimal integer, naming the column.
  platform::Result<std::int64_t> Int64(int row, int col) const;
  std::string Name(int col) const;

 private:
  friend class Conn;
  explicit Rows(pg_result* res) : res_(res) {}
  pg_result* res_;
};

// One connection to a PostgreSQL server. Owns the libpq connection.
//
// A connection that was lost is opened again on the next call outside a
// transaction, so an outage lasts only until the server is back. Inside a
// transaction a lost connection fails every statement until Rollback(): the
// work of a transaction is never continued on a new connection.
class Conn {
 public:
  // Connects to `dsn` (a "postgres://" or "postgresql://" URI, or libpq's
  // "key=value" form). Unless the DSN says otherwise, waits at most 10 s for
  // the server and gives up on a silent TCP peer after about a minute. Fails
  // with "connect to <DisplayDSN>: <reason>".
  static platform::Result<std::unique_ptr<Conn>> Open(const std::string& dsn);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with `params` bound to $1, $2, ... Fails with the
  // server's message ("duplicate key value violates unique constraint ...")
  // or libpq's ("server closed the connection unexpectedly ...").
  platform::Result<Rows> Exec(const char* sql, std::span<const Param> params = {});
  platform::Result<Rows> Exec(const char* sql, std::initializer_list<Param> params) {
    return Exec(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // Runs a ";"-separated batch of constant statements without parameters
  // (schema batches).
  platform::Error ExecScript(const char* sql);

  // BEGIN, COMMIT and ROLLBACK. Begin is the one statement run again, once,
  // on a new connection when the old one turns out to be lost: nothing has
  // happened yet that could happen twice. Rollback never fails: a
  // transaction whose connection is gone has ended on the server.
  platform::Error Begin();
  platform::Error Commit();
  void Rollback();

 private:
  Conn(pg_conn* conn, std::string dsn) : conn_(conn), dsn_(std::move(dsn)) {}
  // Opens the connection again if it was lost (outside a transaction only).
  platform::Error ensureConnected();
  // A statement's result as Rows, or its failure (the result freed).
  platform::Result<Rows> result(pg_result* res);
  bool lost() const;

  pg_conn* conn_;
  const std::string dsn_;
  bool inTransaction_ = false;
};

// Runs `fn` inside one transaction (BEGIN ... COMMIT), rolling back when `fn`
// fails or the commit does. Returns the first failure unchanged.
template <class Fn>
platform::Error WithTransaction(Conn& conn, Fn&& fn) {
  if (platform::Error err = conn.Begin(); !err.ok()) return err;
  platform::Error err = fn();
  if (err.ok()) err = conn.Commit();
  if (!err.ok()) conn.Rollback();
  return err;
}

// One step of a component's schema: `Version` counts from 1 and each
// migration only adds (tables, columns, indexes), so that a replica that
// knows fewer migrations keeps working on a schema that has more.
struct Migration {
  std::int64_t Version;
  const char* SQL;
};

// Applies the migrations of `component` that the table orvane_schema_version
// (one row per component and applied version) does not list yet, each in a
// transaction of its own together with its row, in the order given. The whole
// run holds a session-level pg_advisory_lock, so replicas that start together
// apply each migration once and none reads a half-made schema; the lock ends
// with the connection even if the process dies. A schema with versions the
// caller does not know is no error. Fails with "lock schema: ...", "create
// schema version table: ...", "read schema versions: ..." or "apply
// <component> migration <n>: ...".
platform::Error Migrate(Conn& conn, std::string_view component, std::span<const Migration> migrations);

}  // namespace orvane::pg
