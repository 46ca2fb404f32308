/*
 * Checks the SQLite wrapper against in-memory databases: how columns convert, how values are
 * bound, how a failed transaction is undone, and what errors a closed connection or a bad
 * statement gives. Each test opens its own connection through memoryDB, then prepares statements
 * on it and binds, steps and reads them in that order. A DB is declared before its statements, so
 * these are destroyed first, as Stmt requires. Debug builds add a check that a statement on an
 * event loop thread ends the process.
 */
#include "internal/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "internal/platform/loop_thread.h"

namespace orvane::sqlite {
namespace {

std::unique_ptr<DB> memoryDB() {
  auto db = DB::Open(":memory:");
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return std::move(*db);
}

TEST(SqliteTest, IntegerColumnsReadOnlyWhatIsAnInteger) {
  auto db = memoryDB();
  // Columns 0 to 2 hold the forms Int64 accepts: an integer, a REAL without a fraction and decimal
  // text. Columns 3 to 7 must fail: a fraction, trailing letters, an empty text, NULL and a blob.
  auto stmt = db->Prepare("SELECT 7, 2.0, '-12', 2.5, '12abc', '', NULL, x'01'");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->Step().value_or(false));
  EXPECT_EQ(7, stmt->Int64(0).value_or(-1));
  EXPECT_EQ(2, stmt->Int64(1).value_or(-1));
  EXPECT_EQ(-12, stmt->Int64(2).value_or(-1));
  for (int col = 3; col <= 7; ++col) {
    SCOPED_TRACE(col);
    EXPECT_FALSE(stmt->Int64(col).has_value());
  }
  // A result column without AS is named here by its own expression text, so the literal NULL in
  // column 6 is called NULL.
  EXPECT_EQ("column NULL is NULL", stmt->Int64(6).error().message());
  EXPECT_FALSE(stmt->Text(6).has_value());
  EXPECT_EQ("column NULL is NULL", stmt->RequiredText(6).error().message());
  EXPECT_EQ("", stmt->RequiredText(5).value_or("x"));
  EXPECT_EQ("2.5", stmt->Text(3).value_or(""));
}

TEST(SqliteTest, BoundValuesAreDataNeverSQL) {
  auto db = memoryDB();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a TEXT, b INTEGER); CREATE TABLE keep (x)").ok());
  auto insert = db->Prepare("INSERT INTO t (a, b) VALUES (?, ?)");
  ASSERT_TRUE(insert.has_value());
  const std::string hostile = "x'); DROP TABLE keep; --";
  ASSERT_TRUE(insert->BindAll(hostile, 42).ok());
  ASSERT_TRUE(insert->Run().ok());
  EXPECT_EQ(1, db->Changes());

  // SQLite resolves table names while preparing, so a successful Prepare already shows that keep
  // still exists; the count need not be stepped.
  auto keep = db->Prepare("SELECT count(*) FROM keep");
  ASSERT_TRUE(keep.has_value()) << keep.error().message();  // not dropped
  auto all = db->Prepare("SELECT a, b FROM t");
  ASSERT_TRUE(all->Step().value_or(false));
  EXPECT_EQ(hostile, all->Text(0).value_or(""));
  EXPECT_EQ(42, all->Int64(1).value_or(0));
}

// An empty text is a value, not NULL; only nullopt binds NULL, through Bind
// and BindAll alike.
TEST(SqliteTest, AnOptionalBindsItsValueOrNull) {
  auto db = memoryDB();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a TEXT, b INTEGER)").ok());
  auto insert = db->Prepare("INSERT INTO t (a, b) VALUES (?, ?)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->BindAll(std::optional<std::string>(""), std::optional<std::int64_t>()).ok());
  ASSERT_TRUE(insert->Run().ok());
  auto second = db->Prepare("INSERT INTO t (a, b) VALUES (?, ?)");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->Bind(1, std::optional<std::string>()).ok());
  ASSERT_TRUE(second->Bind(2, std::optional<std::int64_t>(5)).ok());
  ASSERT_TRUE(second->Run().ok());

  auto all = db->Prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(all.has_value());
  ASSERT_TRUE(all->Step().value_or(false));
  // The fallback differs from the empty text, so a NULL stored by mistake would show as a
  // mismatch.
  EXPECT_EQ("", all->Text(0).value_or("NULL"));
  EXPECT_TRUE(all->IsNull(1));
  ASSERT_TRUE(all->Step().value_or(false));
  EXPECT_TRUE(all->IsNull(0));
  EXPECT_EQ(5, all->Int64(1).value_or(0));
}

TEST(SqliteTest, FailedTransactionLeavesNothingBehind) {
  auto db = memoryDB();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a TEXT UNIQUE)").ok());
  // The row is inserted before the callback fails, so there is something to roll back; first is
  // destroyed when the callback returns, before ROLLBACK runs.
  platform::Error err = WithTransaction(*db, [&] {
    auto first = db->Prepare("INSERT INTO t (a) VALUES ('one')");
    if (platform::Error e = first->Run(); !e.ok()) return e;
    return platform::Error::New("changed my mind");
  });
  EXPECT_EQ("changed my mind", err.message());
  auto count = db->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count->Step().value_or(false));
  EXPECT_EQ(0, count->Int64(0).value_or(-1));
  // The connection is usable again afterwards.
  EXPECT_TRUE(WithTransaction(*db, [] { return platform::Error(); }).ok());
}

TEST(SqliteTest, ClosedConnectionRefusesEverything) {
  auto db = memoryDB();
  EXPECT_TRUE(db->Close().ok());
  EXPECT_TRUE(db->Close().ok());
  EXPECT_EQ(kClosedText, db->Exec("SELECT 1").message());
  auto stmt = db->Prepare("SELECT 1");
  ASSERT_FALSE(stmt.has_value());
  EXPECT_EQ(kClosedText, stmt.error().message());
}

TEST(SqliteTest, PrepareReportsSQLiteText) {
  auto db = memoryDB();
  auto stmt = db->Prepare("SELECT * FROM missing");
  ASSERT_FALSE(stmt.has_value());
  EXPECT_EQ("no such table: missing", stmt.error().message());
}

#ifndef NDEBUG
// A statement on an event loop thread would hold up the whole loop: debug
// builds stop there.
TEST(SqliteDeathTest, StatementsRefuseToRunOnAnEventLoop) {
  auto db = memoryDB();
  // EXPECT_DEATH runs its block in a child process, so the loop set there never reaches this
  // thread and the Exec after it works.
  EXPECT_DEATH(
      {
        boost::asio::io_context loop;
        platform::SetCurrentLoop(&loop);
        (void)db->Prepare("SELECT 1");
      },
      "SQLite used on an event loop thread");
  EXPECT_TRUE(db->Exec("SELECT 1").ok());  // off the loop, as always
}
#endif

}  // namespace
}  // namespace orvane::sqlite
