/*
 * Exercises the PostgreSQL layer from DSN text up to recovery from an outage. The DSN and death
 * tests need no server: they check pure functions or connections that must fail. The fixture tests
 * share one server, and each works on a fresh database through conn_, opening further connections
 * from dsn_ where a second client matters. The outage test starts its own server, because stopping
 * the shared one would break its neighbours.
 */
#include "internal/pg/pg.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/loop_thread.h"
#include "internal/testutil/postgres_suite.h"

namespace orvane::pg {
namespace {

using platform::Error;

// IsDSN compares prefixes without regard to case. "postgres:/db" fails for want of the second
// slash, and an empty text is shorter than either prefix.
TEST(PgDsnTest, SchemeDecidesWhatIsAServer) {
  const struct {
    const char* text;
    bool dsn;
  } cases[] = {
      {"postgres://db/x", true},  {"postgresql://u@/x?host=/tmp", true}, {"POSTGRES://db", true},
      {"sqlite:///a.db", false},  {"data/sessions.db", false},           {"postgres:/db", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.dsn, IsDSN(c.text)) << c.text;
}

// The name is matched together with its "=", so "passwordless=1" stays as it is: its ninth
// character is "l". The replacement starts after those nine characters, which is why PASSWORD
// keeps its spelling.
TEST(PgDsnTest, ShownWithoutPasswords) {
  const struct {
    const char* dsn;
    const char* shown;
  } cases[] = {
      {"postgres://u:secret@db:5432/x", "postgres://db:5432/x"},
      {"postgres://u@db/x", "postgres://db/x"},
      {"postgres://db/x?sslmode=require&password=secret", "postgres://db/x?sslmode=require&password=xxxxx"},
      {"postgres://db/x?PASSWORD=secret&sslmode=require", "postgres://db/x?PASSWORD=xxxxx&sslmode=require"},
      {"postgres://db/x?passwordless=1", "postgres://db/x?passwordless=1"},
      {"postgres://db/x", "postgres://db/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, DisplayDSN(c.dsn)) << c.dsn;
}

// The password takes a different route in these cases: user-info, query parameter, a bad port, a
// bad escape and the key=value form. With "%zz" libpq cannot parse the DSN, so passwordsOf falls
// back on the raw text between the colon and the "@".
TEST(PgDsnTest, ConnectFailureNamesTheServerButNeverThePassword) {
  const char* dsns[] = {
      "postgresql://u:s3cr3t-pw@/x?host=/nonexistent-orvane-dir&port=1",
      "postgresql:///x?host=/nonexistent-orvane-dir&port=1&password=s3cr3t-pw",
      "postgresql://u:s3cr3t-pw@/x?host=/nonexistent-orvane-dir&port=notaport",
      "postgresql://u:s3cr3t-pw%zz@/x?host=/nonexistent-orvane-dir",  // libpq quotes bad escapes
      "host=/nonexistent-orvane-dir port=1 password=s3cr3t-pw",
  };
  for (const char* dsn : dsns) {
    SCOPED_TRACE(dsn);
    auto conn = Conn::Open(dsn);
    ASSERT_FALSE(conn.has_value());
    const std::string& text = conn.error().message();
    // DisplayDSN knows nothing of the key=value form, so its expected text is spelled out; there
    // the "xxxxx" comes from cleanMessage.
    const std::string shown = IsDSN(dsn) ? DisplayDSN(dsn) : "host=/nonexistent-orvane-dir port=1 password=xxxxx";
    // rfind with position 0 can match at the very start or not at all, so a result of 0 means
    // "begins with".
    EXPECT_EQ(0u, text.rfind("connect to " + shown + ": ", 0)) << text;
    EXPECT_EQ(std::string::npos, text.find("s3cr3t")) << text;
    EXPECT_EQ(std::string::npos, text.find('\n')) << text;
  }
}

#ifndef NDEBUG
// A statement on an event loop thread would hold up the whole loop: debug
// builds stop there.
TEST(PgDeathTest, ConnectingRefusesToRunOnAnEventLoop) {
  // The statement runs in a child process, so neither the abort nor the loop set as current
  // reaches the other tests. Conn::Open asserts before it calls libpq, so the missing socket
  // directory plays no part.
  EXPECT_DEATH(
      {
        boost::asio::io_context loop;
        platform::SetCurrentLoop(&loop);
        (void)Conn::Open("postgresql:///x?host=/nonexistent-orvane-dir");
      },
      "PostgreSQL used on an event loop thread");
}
#endif

// One server for the suite, a fresh database for each test.
class PgTest : public testutil::PostgresSuite {
 protected:
  void SetUp() override {
    dsn_ = NewDatabase();
    ASSERT_FALSE(dsn_.empty());
    conn_ = open();
  }
  // Returns a null pointer after recording a failure that does not stop the test, since ASSERT
  // macros work in void functions only. Callers check the pointer before using it where they need
  // to stop.
  std::unique_ptr<Conn> open() {
    auto conn = Conn::Open(dsn_);
    // The streamed operand is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  }
  // Gives -1 when the statement fails or the value is no integer; count(*) is never negative, so a
  // caller's comparison then fails too.
  std::int64_t count(const char* sql) {
    auto rows = conn_->Exec(sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    return rows ? rows->Int64(0, 0).value_or(-1) : -1;
  }

  std::string dsn_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(PgTest, ParametersAreDataNeverSQL) {
  ASSERT_TRUE(conn_->ExecScript("CREATE TABLE t (a TEXT, b BIGINT, c TEXT); CREATE TABLE keep (x INT)").ok());
  // Pasted into the INSERT, this text would close the literal and the value list and then drop the
  // table. As $1 it is stored unchanged.
  const std::string hostile = "x'); DROP TABLE keep; --";
  const std::string unicode = "h\xc3\xa9llo \xf0\x9f\x99\x82 $1 \\x00";
  for (const std::string& text : {hostile, unicode}) {
    auto inserted = conn_->Exec("INSERT INTO t (a, b, c) VALUES ($1, $2, $3)", {text, std::int64_t{-42}, std::nullopt});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
    EXPECT_EQ(1, inserted->Affected());
  }
  EXPECT_EQ(0, count("SELECT count(*) FROM keep"));  // not dropped

  // "x" sorts after "h", so the descending order puts the hostile text in row 0. Here -42 is an
  // int parameter and above it was an int64; both travel as the text "-42".
  auto rows = conn_->Exec("SELECT a, b, c FROM t WHERE b = $1 ORDER BY a DESC", {-42});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(2, rows->Count());
  EXPECT_EQ(hostile, rows->Text(0, 0).value_or(""));
  EXPECT_EQ(unicode, rows->Text(1, 0).value_or(""));
  EXPECT_EQ(-42, rows->Int64(0, 1).value_or(0));
  EXPECT_FALSE(rows->Text(0, 2).has_value());
  EXPECT_EQ("column c is NULL", rows->RequiredText(0, 2).error().message());
  EXPECT_EQ("column c is NULL", rows->Int64(0, 2).error().message());
  EXPECT_EQ("column a is not an integer", rows->Int64(0, 0).error().message());
}

// An empty text is a value, not NULL; only nullopt travels as NULL.
TEST_F(PgTest, AnOptionalParameterIsItsValueOrNull) {
  ASSERT_TRUE(conn_->ExecScript("CREATE TABLE o (a TEXT, b BIGINT)").ok());
  for (const auto& [a, b] : {std::pair{std::optional<std::string>(""), std::optional<std::int64_t>()},
                             std::pair{std::optional<std::string>(), std::optional<std::int64_t>(5)}}) {
    auto inserted = conn_->Exec("INSERT INTO o (a, b) VALUES ($1, $2)", {a, b});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  }
  auto rows = conn_->Exec("SELECT a, b FROM o ORDER BY b NULLS FIRST");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(2, rows->Count());
  // The fallback is "NULL" rather than an empty text, so a NULL in this place could not pass for
  // the stored empty value.
  EXPECT_EQ("", rows->Text(0, 0).value_or("NULL"));
  EXPECT_TRUE(rows->IsNull(0, 1));
  EXPECT_TRUE(rows->IsNull(1, 0));
  EXPECT_EQ(5, rows->Int64(1, 1).value_or(0));
}

TEST_F(PgTest, SchemeInAnyCaseConnects) {
  std::string upper = dsn_;
  // Overwrites the first ten characters, which relies on NewDatabase returning a DSN that starts
  // with "postgresql". Conn::Open lowers the scheme again before libpq sees it.
  upper.replace(0, std::string("postgresql").size(), "PostgreSQL");
  auto conn = Conn::Open(upper);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
}

TEST_F(PgTest, FailuresCarryTheServersMessage) {
  ASSERT_TRUE(conn_->ExecScript("CREATE TABLE t (a TEXT PRIMARY KEY)").ok());
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (a) VALUES ($1)", {"one"}).has_value());
  const struct {
    const char* sql;
    const char* text;
  } cases[] = {
      {"INSERT INTO t (a) VALUES ('one')", "duplicate key value violates unique constraint \"t_pkey\""},
      {"SELECT * FROM missing", "relation \"missing\" does not exist"},
      {"SELEKT 1", "syntax error at or near \"SELEKT\""},
  };
  for (const auto& c : cases) {
    auto rows = conn_->Exec(c.sql);
    ASSERT_FALSE(rows.has_value()) << c.sql;
    // Equality, not a search: the text must be the server's primary message alone, without the
    // "ERROR:  " prefix or the DETAIL line that a duplicate key brings.
    EXPECT_EQ(c.text, rows.error().message());
  }
  // One statement per call: a second one is refused rather than run.
  EXPECT_FALSE(conn_->Exec("SELECT 1; DROP TABLE t").has_value());
  EXPECT_EQ(1, count("SELECT count(*) FROM t"));
}

TEST_F(PgTest, FailedTransactionLeavesNothingBehind) {
  ASSERT_TRUE(conn_->ExecScript("CREATE TABLE t (a TEXT UNIQUE)").ok());
  // An error returned by the function is enough to roll back, even though its INSERT succeeded;
  // Commit is then skipped.
  Error err = WithTransaction(*conn_, [&] {
    auto first = conn_->Exec("INSERT INTO t (a) VALUES ('one')");
    if (!first) return first.error();
    return Error::New("changed my mind");
  });
  EXPECT_EQ("changed my mind", err.message());
  EXPECT_EQ(0, count("SELECT count(*) FROM t"));

  // A failing statement ends the transaction; the connection serves the next.
  err = WithTransaction(*conn_, [&] {
    auto first = conn_->Exec("INSERT INTO t (a) VALUES ('two')");
    if (!first) return first.error();
    auto again = conn_->Exec("INSERT INTO t (a) VALUES ('two')");
    return again ? Error() : again.error();
  });
  EXPECT_EQ("duplicate key value violates unique constraint \"t_a_key\"", err.message());
  // Without the rollback before it, the server would refuse this INSERT, as it ignores commands in
  // an aborted transaction. The count of 1 below is "three" alone.
  EXPECT_TRUE(WithTransaction(*conn_, [&] {
                auto row = conn_->Exec("INSERT INTO t (a) VALUES ('three')");
                return row ? Error() : row.error();
              }).ok());
  EXPECT_EQ(1, count("SELECT count(*) FROM t"));
}

// Two migrations of "a", one of "b"; the second of "a" would fail if run twice.
const Migration kMigrationsA[] = {
    {1, "CREATE TABLE a1 (x INT)"},
    {2, "CREATE TABLE a2 (x INT); INSERT INTO a2 VALUES (1)"},
};
// Version 1 appears under "a" as well; the version table's key is component and version together,
// so the two do not collide.
const Migration kMigrationsB[] = {{1, "CREATE TABLE b1 (x INT)"}};

TEST_F(PgTest, MigrationsRunOncePerComponentEvenWhenReplicasStartTogether) {
  std::vector<std::thread> replicas;
  // Sized before the threads start, so that each writes to its own element without a lock; the
  // elements are read after the joins.
  std::vector<Error> errors(6);
  for (int i = 0; i < 6; ++i) {
    replicas.emplace_back([&, i] {
      auto conn = Conn::Open(dsn_);
      if (!conn) {
        errors[i] = conn.error();
        return;
      }
      // Threads 0, 2 and 4 migrate "a", the others "b", each on its own Conn. Whoever gets the
      // advisory lock later finds the versions listed and skips them; running version 2 again
      // would fail on CREATE TABLE a2.
      errors[i] = i % 2 == 0 ? Migrate(**conn, "a", kMigrationsA) : Migrate(**conn, "b", kMigrationsB);
    });
  }
  for (std::thread& t : replicas) t.join();
  for (const Error& err : errors) EXPECT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(1, count("SELECT count(*) FROM a2"));
  auto versions = conn_->Exec("SELECT component, version FROM orvane_schema_version ORDER BY component, version");
  ASSERT_TRUE(versions.has_value());
  ASSERT_EQ(3, versions->Count());
  EXPECT_EQ("a1a2b1", versions->Text(0, 0).value_or("") + versions->Text(0, 1).value_or("") +
                          versions->Text(1, 0).value_or("") + versions->Text(1, 1).value_or("") +
                          versions->Text(2, 0).value_or("") + versions->Text(2, 1).value_or(""));

  // An older replica that knows only the first migration keeps working.
  EXPECT_TRUE(Migrate(*conn_, "a", std::span(kMigrationsA, 1)).ok());
  EXPECT_EQ(1, count("SELECT count(*) FROM a2"));
}

TEST_F(PgTest, FailedMigrationIsNotRecordedAndReleasesTheLock) {
  const Migration broken[] = {{1, "CREATE TABLE ok1 (x INT)"}, {2, "CREATE TABLE ok2 (x INT); SELEKT"}};
  EXPECT_EQ("apply c migration 2: syntax error at or near \"SELEKT\"", Migrate(*conn_, "c", broken).message());
  // Each migration commits by itself, so version 1 stays recorded although version 2 failed.
  EXPECT_EQ(1, count("SELECT count(*) FROM orvane_schema_version WHERE component = 'c'"));
  EXPECT_EQ(0, count("SELECT count(*) FROM pg_tables WHERE tablename = 'ok2'"));
  // Another connection can take the lock: it was given back.
  auto other = open();
  ASSERT_NE(nullptr, other);
  const Migration fixed[] = {{1, "CREATE TABLE ok1 (x INT)"}, {2, "CREATE TABLE ok2 (x INT)"}};
  // conn_ is still open, so the lock was not freed by a closing connection; were it still held,
  // this call would wait instead of failing. Version 1 is skipped and version 2 runs, which gives
  // two rows.
  EXPECT_TRUE(Migrate(*other, "c", fixed).ok());
  EXPECT_EQ(2, count("SELECT count(*) FROM orvane_schema_version WHERE component = 'c'"));
}

// The outage tests stop their own server.
TEST(PgOutageTest, LostConnectionFailsClearlyAndComesBackWithTheServer) {
  auto started = testutil::PostgresServer::Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  testutil::PostgresServer& server = **started;
  auto dsn = server.NewDatabase();
  ASSERT_TRUE(dsn.has_value()) << dsn.error().message();
  auto opened = Conn::Open(*dsn);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  Conn& conn = **opened;
  ASSERT_TRUE(conn.ExecScript("CREATE TABLE t (a INT)").ok());

  // Down: a transaction cannot begin, with a text that says why.
  ASSERT_TRUE(server.Stop().ok());
  // libpq has not noticed the stop yet, so the first BEGIN is sent and fails. Begin then tries
  // once more, and that attempt has to reconnect, hence the "connect to" text.
  Error down = conn.Begin();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(0u, down.message().rfind("connect to " + DisplayDSN(*dsn) + ": ", 0)) << down.message();
  EXPECT_FALSE(conn.Exec("SELECT 1").has_value());

  // Back: the next transaction finds the new server at once.
  ASSERT_TRUE(server.Resume().ok());
  EXPECT_TRUE(WithTransaction(conn, [&] {
                auto row = conn.Exec("INSERT INTO t VALUES (1)");
                return row ? Error() : row.error();
              }).ok());

  // Lost inside a transaction: the transaction fails and is not continued on a
  // new connection; the one after it works.
  ASSERT_TRUE(conn.Begin().ok());
  ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (2)").has_value());
  ASSERT_TRUE(server.Stop().ok());
  ASSERT_TRUE(server.Resume().ok());
  // This statement is the one that discovers the loss, so its text comes from libpq or the server
  // and just the failure is checked. The next one is stopped by ensureConnected with a fixed text,
  // although the server is up again.
  EXPECT_FALSE(conn.Exec("INSERT INTO t VALUES (3)").has_value());
  EXPECT_EQ("connection to the server was lost", conn.Exec("INSERT INTO t VALUES (4)").error().message());
  // Sends nothing on the lost connection but clears inTransaction_, which lets the next Exec
  // reconnect.
  conn.Rollback();
  auto rows = conn.Exec("SELECT string_agg(a::text, ',') FROM t");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // Row 2 was never committed and rows 3 and 4 never ran, so 1 is left.
  EXPECT_EQ("1", rows->Text(0, 0).value_or(""));
}

}  // namespace
}  // namespace orvane::pg
