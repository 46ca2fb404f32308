#include "internal/pg/pg.h"

#include <postgresql/libpq-fe.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <charconv>
#include <utility>

#include "internal/platform/loop_thread.h"
#include "internal/platform/url_text.h"

namespace orvane::pg {
namespace {

using platform::Error;
using platform::Result;

// The key of the advisory lock that serialises schema migrations of every
// component: one lock, since migrations are short and rare.
constexpr std::int64_t kMigrationLockKey = 0x6f7276616e65;  // "orvane"

constexpr const char* kVersionTable = R"sql(
CREATE TABLE IF NOT EXISTS orvane_schema_version (
    component TEXT NOT NULL,
    version BIGINT NOT NULL,
    applied_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (component, version)
)
)sql";

// A statement waits for the network and the server: never on an event loop,
// where it would hold up every connection of that loop. Debug builds stop at
// the first one.
void assertOffLoop() { assert(!platform::OnLoopThread() && "PostgreSQL used on an event loop thread"); }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char p, char t) { return std::tolower(static_cast<unsigned char>(t)) == p; });
}

// The passwords `dsn` carries, as written and as libpq reads them, to cut out
// of any message that might quote them.
std::vector<std::string> passwordsOf(const std::string& dsn) {
  std::vector<std::string> out;
  char* err = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err); opts != nullptr) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') out.emplace_back(o->val);
    }
    PQconninfoFree(opts);
  }
  PQfreemem(err);
  // The user-info's password as written (percent-encoded, or not parseable).
  const std::size_t start = dsn.find("://");
  if (start != std::string::npos) {
    const std::string_view rest = std::string_view(dsn).substr(start + 3);
    const std::size_t at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = rest.substr(0, at);
      if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos && colon + 1 < userinfo.size()) {
        out.emplace_back(userinfo.substr(colon + 1));
      }
    }
  }
  return out;
}

// A libpq or server message as one line without `dsn`'s password: libpq ends
// its messages with a newline and puts hints on lines of their own.
std::string cleanMessage(std::string_view message, const std::string& dsn) {
  std::string out;
  bool space = false;
  for (char ch : message) {
    if (ch == '\n' || ch == '\r' || ch == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != ' ') out.push_back(' ');
    space = false;
    out.push_back(ch);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  for (const std::string& password : passwordsOf(dsn)) {
    for (std::size_t at = out.find(password); at != std::string::npos; at = out.find(password, at + 5)) {
      out.replace(at, password.size(), "xxxxx");
    }
  }
  return out;
}

// A failed statement's text: the server's primary message when there is one
// (without libpq's "ERROR:  " and DETAIL lines), else libpq's own.
Error resultError(PGconn* conn, PGresult* res, const std::string& dsn) {
  const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary != nullptr && *primary != '\0') return Error::New(cleanMessage(primary, dsn));
  std::string text = cleanMessage(PQerrorMessage(conn), dsn);
  if (text.empty() && res != nullptr) text = PQresStatus(PQresultStatus(res));
  return Error::New(std::move(text));
}

Error connectError(PGconn* conn, const std::string& dsn) {
  std::string reason = conn != nullptr ? cleanMessage(PQerrorMessage(conn), dsn) : "out of memory";
  // DisplayDSN knows URIs; a "key=value" DSN loses its password here.
  return Error::New("connect to " + cleanMessage(DisplayDSN(dsn), dsn) + ": " + reason);
}

// libpq writes a server's NOTICE ("relation ... already exists, skipping") to
// stderr by default; the gateway's output is its JSON log only.
void ignoreNotice(void*, const char*) {}

}  // namespace

bool IsDSN(std::string_view text) {
  return startsWithNoCase(text, "postgres://") || startsWithNoCase(text, "postgresql://");
}

std::string DisplayDSN(std::string_view dsn) {
  std::string out = platform::WithoutUserInfo(dsn);
  const std::size_t query = out.find('?');
  if (query == std::string::npos) return out;
  for (std::size_t at = query; at < out.size();) {
    const std::size_t name = at + 1;
    const std::size_t end = std::min(out.find('&', name), out.size());
    if (startsWithNoCase(std::string_view(out).substr(name, end - name), "password=")) {
      out.replace(name + 9, end - name - 9, "xxxxx");
    }
    at = out.find('&', name);
    if (at == std::string::npos) break;
  }
  return out;
}

Rows::Rows(Rows&& other) noexcept : res_(std::exchange(other.res_, nullptr)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    PQclear(res_);
    res_ = std::exchange(other.res_, nullptr);
  }
  return *this;
}

Rows::~Rows() { PQclear(res_); }

int Rows::Count() const { return PQntuples(res_); }

std::int64_t Rows::Affected() const {
  const std::string_view text = PQcmdTuples(res_);
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }

std::optional<std::string> Rows::Text(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  return std::string(PQgetvalue(res_, row, col), static_cast<std::size_t>(PQgetlength(res_, row, col)));
}

Result<std::string> Rows::RequiredText(int row, int col) const {
  std::optional<std::string> text = Text(row, col);
  if (!text) return Error::New("column " + Name(col) + " is NULL");
  return std::move(*text);
}

Result<std::int64_t> Rows::Int64(int row, int col) const {
  std::optional<std::string> text = Text(row, col);
  if (!text) return Error::New("column " + Name(col) + " is NULL");
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || text->empty()) {
    return Error::New("column " + Name(col) + " is not an integer");
  }
  return v;
}

std::string Rows::Name(int col) const {
  const char* name = PQfname(res_, col);
  return name != nullptr ? name : "?";
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& dsn) {
  assertOffLoop();
  // Keywords are read in order and the DSN (expanded from "dbname") overrides
  // those before it, so settings of its own win.
  // TCP keep-alives end a connection to a server that vanished without a word
  // in about a minute, instead of the system's two hours.
  const char* const keywords[] = {"connect_timeout",    "keepalives_idle", "keepalives_interval", "keepalives_count",
                                  "fallback_application_name", "dbname", nullptr};
  // libpq knows the schemes in lower case only.
  std::string uri = dsn;
  if (IsDSN(uri)) {
    const std::size_t end = uri.find(':');
    for (std::size_t i = 0; i < end; ++i) uri[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(uri[i])));
  }
  const char* const values[] = {"10", "30", "10", "3", "orvane", uri.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    Error err = connectError(conn, dsn);
    PQfinish(conn);
    return err;
  }
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  return std::unique_ptr<Conn>(new Conn(conn, dsn));
}

Conn::~Conn() { PQfinish(conn_); }

bool Conn::lost() const { return PQstatus(conn_) != CONNECTION_OK; }

Error Conn::ensureConnected() {
  if (!lost()) return Error();
  // A transaction's work so far went with the old connection.
  if (inTransaction_) return Error::New("connection to the server was lost");
  PQreset(conn_);
  if (lost()) return connectError(conn_, dsn_);
  return Error();
}

Result<Rows> Conn::result(PGresult* res) {
  const ExecStatusType status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Rows(res);
  Error err = resultError(conn_, res, dsn_);
  PQclear(res);
  return err;
}

Result<Rows> Conn::Exec(const char* sql, std::span<const Param> params) {
  assertOffLoop();
  if (Error err = ensureConnected(); !err.ok()) return err;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p.text() ? p.text()->c_str() : nullptr);
  return result(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0));
}

Error Conn::ExecScript(const char* sql) {
  assertOffLoop();
  if (Error err = ensureConnected(); !err.ok()) return err;
  Result<Rows> done = result(PQexec(conn_, sql));
  return done ? Error() : done.error();
}

Error Conn::Begin() {
  const bool wasUp = !lost();
  Result<Rows> begun = Exec("BEGIN");
  // A connection the server closed while it sat idle shows itself only now;
  // one that could not be opened again at all is not tried twice.
  if (!begun && wasUp && lost()) begun = Exec("BEGIN");
  if (!begun) return begun.error();
  inTransaction_ = true;
  return Error();
}

Error Conn::Commit() {
  Result<Rows> done = Exec("COMMIT");
  inTransaction_ = false;  // a failed COMMIT ends the transaction too
  return done ? Error() : done.error();
}

void Conn::Rollback() {
  if (!lost()) (void)Exec("ROLLBACK");
  inTransaction_ = false;
}

Error Migrate(Conn& conn, std::string_view component, std::span<const Migration> migrations) {
  if (Result<Rows> locked = conn.Exec("SELECT pg_advisory_lock($1)", {kMigrationLockKey}); !locked) {
    return locked.error().Wrap("lock schema");
  }
  auto migrate = [&]() -> Error {
    if (Error err = conn.ExecScript(kVersionTable); !err.ok()) return err.Wrap("create schema version table");
    Result<Rows> applied =
        conn.Exec("SELECT version FROM orvane_schema_version WHERE component = $1", {component});
    if (!applied) return applied.error().Wrap("read schema versions");
    std::vector<std::int64_t> done;
    for (int i = 0; i < applied->Count(); ++i) {
      Result<std::int64_t> v = applied->Int64(i, 0);
      if (!v) return v.error().Wrap("read schema versions");
      done.push_back(*v);
    }
    for (const Migration& m : migrations) {
      if (std::find(done.begin(), done.end(), m.Version) != done.end()) continue;
      Error err = WithTransaction(conn, [&]() -> Error {
        if (Error e = conn.ExecScript(m.SQL); !e.ok()) return e;
        Result<Rows> row = conn.Exec("INSERT INTO orvane_schema_version (component, version) VALUES ($1, $2)",
                                     {component, m.Version});
        return row ? Error() : row.error();
      });
      if (!err.ok()) return err.Wrap("apply " + std::string(component) + " migration " + std::to_string(m.Version));
    }
    return Error();
  };
  Error err = migrate();
  // A lost connection has released the lock already.
  (void)conn.Exec("SELECT pg_advisory_unlock($1)", {kMigrationLockKey});
  return err;
}

}  // namespace orvane::pg
