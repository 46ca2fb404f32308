/*
 * Holds both key stores to one contract by running the same typed tests on a SQLite file and on a
 * PostgreSQL database, and checks separately how the stores and the authenticator get through a
 * server outage. A table class supplies a location and a way to run raw SQL; the fixture opens
 * stores on that location through OpenKeyStore, as many as a test needs. Changes made through one
 * store or by raw SQL are then observed through another connection. Each test gets its own table,
 * so the ids it names start at 1.
 */
#include "internal/auth/key_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/auth/authenticator.h"
#include "internal/pg/pg.h"
#include "internal/sqlite/sqlite.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/postgres.h"
#include "internal/testutil/postgres_suite.h"
#include "internal/testutil/temp_dir.h"

namespace orvane::auth {
namespace {

using platform::Error;

// A key table in a SQLite file of its own.
class SQLiteTable {
 public:
  // A file rather than an in-memory database, because each connection to :memory: would get a
  // separate database and two stores could not share the table.
  std::string Location() const { return (dir_.Path() / "auth.db").string(); }
  // Runs on a short-lived connection of its own, so an open store meets the edit as one made from
  // outside.
  Error Exec(const char* sql) {
    auto db = sqlite::DB::Open(Location());
    if (!db) return db.error();
    return (*db)->Exec(sql);
  }

 private:
  testutil::TempDir dir_;
};

// A key table in a database of its own on the program's shared server.
class PostgresTable {
 public:
  PostgresTable() {
    auto server = testutil::SharedPostgres();
    // Throwing from the constructor makes GoogleTest fail the test before its body runs, where an
    // EXPECT would let it go on without a server.
    if (!server) throw std::runtime_error("no PostgreSQL server: " + server.error().message());
    EXPECT_TRUE((*server)->Resume().ok());  // another suite may have stopped it
    auto dsn = (*server)->NewDatabase();
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // result that holds a value. The other checks here rely on the same.
    EXPECT_TRUE(dsn.has_value()) << dsn.error().message();
    dsn_ = dsn.value_or("");
  }
  std::string Location() const { return dsn_; }
  Error Exec(const char* sql) {
    auto conn = pg::Conn::Open(dsn_);
    if (!conn) return conn.error();
    return (*conn)->ExecScript(sql);
  }

 private:
  std::string dsn_;
};

// The contract both stores keep: each test opens stores (connections) of its
// own on one table, as the authenticator, the admin API and orvane-keys do.
template <class Table>
class KeyStoreTest : public testing::Test {
 protected:
  // Gives nullptr after recording the failure, so a test has to ASSERT the pointer before using
  // it.
  std::unique_ptr<KeyStore> open() {
    auto store = OpenKeyStore(table_.Location(), "open", "init");
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }
  static NewKey key(const std::string& tenant, const std::string& name = "k") {
    NewKey k;
    k.AppID = "app";
    k.TenantID = tenant;
    k.Name = name;
    return k;
  }

  // GoogleTest builds a new fixture for every test, and with it a new, empty table.
  Table table_;
};

using Tables = testing::Types<SQLiteTable, PostgresTable>;
// Each TYPED_TEST below runs once per table type. Its members are reached through this-> because
// the base class depends on the type parameter.
TYPED_TEST_SUITE(KeyStoreTest, Tables);

// Every change through one connection moves the version another connection
// reads, a delete too, and the enabled rows follow.
TYPED_TEST(KeyStoreTest, EveryChangeMovesTheVersionOthersSee) {
  // Two stores are needed: SQLite's version does not move for writes made on the connection that
  // reads it.
  auto writer = this->open();
  auto reader = this->open();
  ASSERT_TRUE(writer && reader);
  auto version = [&] {
    auto v = reader->Version();
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v.value_or(-1);
  };
  auto enabledNames = [&] {
    std::string names;
    auto rows = reader->EnabledKeys();
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    for (const StoredKey& k : rows.value_or(std::vector<StoredKey>{})) names += k.Name + ";";
    return names;
  };
  // Taken before the first change. Later checks ask only that the number differs from the last one
  // seen, as the two stores need not count in the same steps.
  std::int64_t seen = version();
  EXPECT_EQ("", enabledNames());

  auto a = writer->Create(this->key("t1", "a"));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto b = writer->Create(this->key("t1", "b"));
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_NE(seen, version());
  seen = version();
  EXPECT_EQ("a;b;", enabledNames());
  EXPECT_EQ(2, reader->CountEnabled().value_or(-1));

  auto disabled = writer->SetEnabled(a->Row.ID, false, KeyScope{});
  ASSERT_TRUE(disabled.has_value()) << disabled.error().message();
  ASSERT_TRUE(disabled->has_value());
  EXPECT_FALSE((*disabled)->IsEnabled);
  EXPECT_EQ("0", (*disabled)->Enabled.value_or(""));
  EXPECT_NE(seen, version());
  seen = version();
  EXPECT_EQ("b;", enabledNames());

  auto removed = writer->Delete(b->Row.ID, KeyScope{});
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_NE(seen, version());
  EXPECT_EQ("", enabledNames());
  // The disabled key still has its row, as the listing below shows, but is not counted; the other
  // one is gone altogether.
  EXPECT_EQ(0, reader->CountEnabled().value_or(-1));
  auto rows = reader->List(KeyScope{});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(1u, rows->size());
  EXPECT_EQ(a->Row.ID, (*rows)[0].ID);
}

// A created key reads back as stored: its digest, lists, flags, expiry and
// limits; ids are never used twice.
TYPED_TEST(KeyStoreTest, CreatedKeyReadsBackAsStored) {
  auto store = this->open();
  ASSERT_TRUE(store);
  NewKey k = this->key("t1", "full");
  k.AllowedModels = {"m1", "m2"};
  k.AllowedPriorities = {0, 1};
  k.IsAdmin = true;
  k.ExpiresAt = "2030-01-02 03:04:05";
  k.Limits = KeyLimits{60, std::nullopt, 4};
  auto created = store->Create(k);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // rfind with position 0 can only match at the start, so a result of 0 means the key begins with
  // kKeyPrefix.
  EXPECT_EQ(0u, created->Key.rfind(kKeyPrefix, 0));
  const KeyRow& row = created->Row;
  EXPECT_EQ("app", row.AppID);
  EXPECT_EQ("t1", row.TenantID);
  EXPECT_EQ("full", row.Name);
  EXPECT_EQ(R"(["m1","m2"])", row.AllowedModels.value_or(""));
  EXPECT_EQ("[0,1]", row.AllowedPriorities.value_or(""));
  EXPECT_EQ("1", row.IsAdmin.value_or(""));
  EXPECT_EQ("1", row.Enabled.value_or(""));
  EXPECT_TRUE(row.IsEnabled);
  EXPECT_EQ("2030-01-02 03:04:05", row.ExpiresAt.value_or(""));
  // The extra parentheses keep the commas inside the braces from being taken as separators of the
  // macro's arguments.
  EXPECT_EQ((KeyLimits{60, std::nullopt, 4}), row.Limits);

  auto enabled = store->EnabledKeys();
  ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
  ASSERT_EQ(1u, enabled->size());
  const StoredKey& stored = (*enabled)[0];
  EXPECT_EQ(row.ID, stored.ID);
  // Ties the two halves together: hashing the key handed to the caller must give the digest
  // stored, or the key could never be matched.
  EXPECT_EQ(HashKey(created->Key), stored.KeyHash);
  EXPECT_TRUE(stored.IsAdmin);
  EXPECT_EQ("2030-01-02 03:04:05", stored.ExpiresAt.value_or(""));
  EXPECT_EQ((KeyLimits{60, std::nullopt, 4}), stored.Limits);

  ASSERT_TRUE(store->Delete(row.ID, KeyScope{}).value_or(false));
  auto next = store->Create(this->key("t1"));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  // The deleted row had the highest id, the one case in which a store that takes the highest
  // remaining id plus one would repeat it.
  EXPECT_GT(next->Row.ID, row.ID);
}

// Another tenant's row is one that does not exist.
TYPED_TEST(KeyStoreTest, ScopeHidesOtherTenantsRows) {
  auto store = this->open();
  ASSERT_TRUE(store);
  auto mine = store->Create(this->key("t1"));
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  const KeyScope other{"t2"};
  auto changed = store->SetEnabled(mine->Row.ID, false, other);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  // The call itself succeeds; only the inner optional is empty. A row outside the scope is an
  // answer, not an error.
  EXPECT_FALSE(changed->has_value());
  // The fallback of true makes a failed call break the check too, instead of passing for "no such
  // row".
  EXPECT_FALSE(store->Delete(mine->Row.ID, other).value_or(true));
  EXPECT_TRUE(store->List(other).value().empty());
  EXPECT_EQ(1u, store->List(KeyScope{"t1"}).value().size());
  // Still 1, so neither the refused disabling nor the refused delete touched the row.
  EXPECT_EQ(1, store->CountEnabled().value_or(-1));
  // An id that does not exist answers the same even without a tenant restriction.
  EXPECT_FALSE(store->SetEnabled(mine->Row.ID + 100, false, KeyScope{}).value().has_value());
}

// A row edited by hand into something unreadable stops the load and names
// the row, in both stores with the same words.
TYPED_TEST(KeyStoreTest, UnreadableRowStopsTheLoadNamingIt) {
  auto store = this->open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Create(this->key("t1")).has_value());
  struct Case {
    const char* sql;
    const char* want;
  };
  // Columns are read in order and the first bad one ends the row. The second case therefore
  // restores the list to [], or the NULL in allowed_models would be reported again and is_admin
  // never reached.
  const Case cases[] = {
      {"UPDATE api_keys SET allowed_models = NULL", "api key 1: column allowed_models is NULL"},
      {"UPDATE api_keys SET allowed_models = '[]', is_admin = NULL", "api key 1: column is_admin is NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_TRUE(this->table_.Exec(c.sql).ok());
    auto rows = store->EnabledKeys();
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(c.want, rows.error().message());
  }
}

// A table exported and imported into another reads back row for row, a
// second import stores nothing, and ids made afterwards stay above.
TYPED_TEST(KeyStoreTest, ExportedRowsImportOnceAndUnchanged) {
  auto from = this->open();
  ASSERT_TRUE(from);
  NewKey limited = this->key("t1", "limited");
  limited.Limits = KeyLimits{5, 6, 7};
  limited.ExpiresAt = "2030-01-01 00:00:00";
  ASSERT_TRUE(from->Create(this->key("t1", "gone")).has_value());
  ASSERT_TRUE(from->Create(limited).has_value());
  ASSERT_TRUE(from->Create(this->key("t2", "off")).has_value());
  // Leaves ids 2 and 3 with a gap at 1, so the copy has to carry the ids over rather than number
  // the rows afresh.
  ASSERT_TRUE(from->Delete(1, KeyScope{}).value_or(false));
  ASSERT_TRUE(from->SetEnabled(3, false, KeyScope{}).has_value());
  auto rows = from->Export();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // The disabled row 3 is exported too; only the deleted row 1 is missing.
  ASSERT_EQ(2u, rows->size());
  EXPECT_EQ(2, (*rows)[0].ID);
  // Positions follow kKeyRecordColumns: 3 is name and 9 is created_at.
  EXPECT_EQ("limited", (*rows)[0].Values[3].value_or(""));
  EXPECT_TRUE((*rows)[0].Values[9].has_value()) << "created_at";

  TypeParam other;
  auto to = OpenKeyStore(other.Location(), "open", "init");
  ASSERT_TRUE(to.has_value()) << to.error().message();
  for (int pass = 0; pass < 2; ++pass) {
    for (const KeyRecord& row : *rows) {
      auto stored = (*to)->Import(row);
      ASSERT_TRUE(stored.has_value()) << stored.error().message();
      // The first pass stores each row and gives true; the second finds every id taken and gives
      // false, without an error.
      EXPECT_EQ(pass == 0, *stored) << "pass " << pass << ", row " << row.ID;
    }
  }
  auto copied = (*to)->Export();
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  // Compares ids and all 14 column texts, digest and creation time included, after both passes.
  EXPECT_EQ(*rows, *copied);
  auto enabled = (*to)->EnabledKeys();
  ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
  // Row 3 was exported as disabled and must stay so, which leaves only the key with limits.
  ASSERT_EQ(1u, enabled->size());
  EXPECT_EQ((KeyLimits{5, 6, 7}), (*enabled)[0].Limits);
  auto next = (*to)->Create(this->key("t1"));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  // The highest imported id is 3, so the first key made here gets 4 even though this table never
  // issued the earlier ids itself.
  EXPECT_EQ(4, next->Row.ID);
}

// With PostgreSQL gone the key operations fail with the reason and the
// authenticator keeps serving the keys it last loaded; once the server is
// back the same stores reconnect, and a key disabled meanwhile elsewhere is
// refused after the next reload.
TEST(PostgresKeyStoreOutageTest, KeysLastLoadedServeWhileDownAndStoresReconnect) {
  // A server of its own rather than the shared one, because the test stops it while it runs.
  auto started = testutil::PostgresServer::Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  testutil::PostgresServer& server = **started;
  auto dsn = server.NewDatabase();
  ASSERT_TRUE(dsn.has_value()) << dsn.error().message();
  // Plays the part of another process: it has its own connection, separate from the
  // authenticator's, and later makes the change the authenticator has to notice.
  auto tool = OpenKeyStore(*dsn, "open", "init");
  ASSERT_TRUE(tool.has_value()) << tool.error().message();
  NewKey k;
  k.AppID = "app";
  k.TenantID = "t1";
  k.Name = "k";
  auto created = (*tool)->Create(k);
  ASSERT_TRUE(created.has_value()) << created.error().message();

  testutil::FakeClock clock;
  observability::Logger logger{observability::LevelInfo, stdout, "metadata_only"};
  auto authenticator = NewAuthenticator(*dsn, logger, clock);
  ASSERT_TRUE(authenticator.has_value()) << authenticator.error().message();
  Authenticator& auth = **authenticator;
  ASSERT_NE(nullptr, auth.Authenticate(created->Key));

  ASSERT_TRUE(server.Stop().ok());
  auto reload = auth.Reload();
  // A failed reload must report the error and leave the loaded keys in place, or an outage of the
  // database would lock out every caller.
  ASSERT_FALSE(reload.has_value());
  // The first statement finds the connection closed, later ones cannot connect.
  EXPECT_EQ(0u, reload.error().message().rfind("reload api keys: ", 0)) << reload.error().message();
  EXPECT_NE(nullptr, auth.Authenticate(created->Key)) << "the keys last loaded stay in use";
  auto refused = (*tool)->Create(k);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(0u, refused.error().message().rfind("create key: connect to " + pg::DisplayDSN(*dsn) + ": ", 0))
      << refused.error().message();
  auto listed = (*tool)->List(KeyScope{});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(0u, listed.error().message().rfind("list keys: ", 0)) << listed.error().message();

  ASSERT_TRUE(server.Resume().ok());
  // No store is reopened here: the same object has to connect again by itself during this call.
  auto disabled = (*tool)->SetEnabled(created->Row.ID, false, KeyScope{});
  ASSERT_TRUE(disabled.has_value()) << disabled.error().message();
  ASSERT_TRUE(disabled->has_value());
  auto again = auth.Reload();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // True means the keys were read again because the version moved; the disabled key is refused
  // only from then on.
  EXPECT_TRUE(*again);
  EXPECT_EQ(nullptr, auth.Authenticate(created->Key));
  // The fallback is true so that a failed reload cannot pass for an unchanged table.
  EXPECT_FALSE(auth.Reload().value_or(true)) << "nothing changed since";
}

}  // namespace
}  // namespace orvane::auth
