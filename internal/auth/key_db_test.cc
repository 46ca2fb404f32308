/*
 * Checks the key table functions of key_db.h directly against SQLite, and the hashing and expiry
 * helpers without a database. Each database test opens its own in-memory database and usually
 * calls InitAuthDB first; the tests of migration and of failures start from an old table or from
 * none. Keys then go in through CreateKey or plain SQL and are read back through GetKey or
 * ListKeys, so a write is judged by what a later read gives. Row ids written as literals rely on
 * that fresh database.
 */
#include "internal/auth/key_db.h"
#include "internal/testutil/old_key_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace orvane::auth {
namespace {

// A leading space or another letter case gives another digest, so the text is hashed as it stands,
// with no trimming or case folding.
TEST(KeyDBTest, DigestIsLowerCaseHexOfTheExactBytes) {
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", HashKey("abc"));
  EXPECT_NE(HashKey("abc"), HashKey(" abc"));
  EXPECT_NE(HashKey("abc"), HashKey("ABC"));
}

TEST(KeyDBTest, ExpiryTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unixSeconds;  // nullopt: unreadable
    std::int32_t nanos = 0;
  };
  // A text with a space and no zone is read as UTC, so 12:00:00 and 13:00:00+01:00 both give
  // 1705320000. A zone may follow either separator, but the T form is refused without one. A
  // missing time or seconds, an impossible day or hour, bare Unix seconds and the empty text give
  // nullopt rather than a guess.
  const Case cases[] = {
      {"2024-01-15 12:00:00", 1705320000},
      {"2024-01-15 12:00:00.250", 1705320000, 250000000},
      {"2024-01-15T12:00:00Z", 1705320000},
      {"2024-01-15T13:00:00+01:00", 1705320000},
      {"2024-01-15 13:00:00+01:00", 1705320000},
      {"9999-12-31 23:59:59", 253402300799},
      {"2024-01-15", std::nullopt},
      {"2024-01-15 12:00", std::nullopt},
      {"2024-02-30 12:00:00", std::nullopt},
      {"2024-01-15 25:00:00", std::nullopt},
      {"2024-01-15T12:00:00", std::nullopt},  // RFC 3339 needs its zone
      {"1705320000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<platform::WallTime> t = ParseKeyExpiry(c.text);
    // Has to be an ASSERT: if only one side held a value, the comparisons below would dereference
    // an empty optional or skip the case unnoticed.
    ASSERT_EQ(c.unixSeconds.has_value(), t.has_value());
    if (!t) continue;
    EXPECT_EQ(*c.unixSeconds, t->unixSeconds);
    EXPECT_EQ(c.nanos, t->nanos);
  }
}

TEST(KeyDBTest, ExpiredOnceTheInstantIsNotLaterThanNow) {
  const platform::WallTime expiry = *ParseKeyExpiry("2024-01-15 12:00:00.5");
  // Exactly 12:00:00 UTC, half a second before the expiry. One nanosecond short of the half second
  // the key is still good; at the half second itself it has expired.
  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 1 / 15} + std::chrono::hours{12};
  EXPECT_FALSE(ExpiredAt(expiry, at));
  EXPECT_FALSE(ExpiredAt(expiry, at + std::chrono::nanoseconds(499999999)));
  EXPECT_TRUE(ExpiredAt(expiry, at + std::chrono::milliseconds(500)));
  EXPECT_TRUE(ExpiredAt(expiry, at + std::chrono::hours(1)));
  // 253402300799 seconds do not fit into 64 bits as nanoseconds, so this case fails if the
  // comparison turns the expiry into a nanosecond count that wraps into the past.
  EXPECT_FALSE(ExpiredAt(*ParseKeyExpiry("9999-12-31 23:59:59"), std::chrono::system_clock::now()));
}

TEST(KeyDBTest, SchemaIsCreatedOnceWithItsDefaults) {
  auto db = sqlite::DB::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(InitAuthDB(**db).ok());
  // The second call finds the table already made and must succeed without touching it, as happens
  // each time an existing database is opened.
  ASSERT_TRUE(InitAuthDB(**db).ok());
  ASSERT_TRUE((*db)->Exec("INSERT INTO api_keys (app_id, tenant_id, name, key_hash) "
                          "VALUES ('a', 't', 'n', 'h')").ok());
  // The insert above names four columns, so these five values come from the defaults. The last is
  // 1 only if created_at already has the form SQLite's datetime() gives, YYYY-MM-DD HH:MM:SS.
  auto row = (*db)->Prepare(
      "SELECT is_admin, enabled, allowed_models IS NULL, expires_at IS NULL, "
      "created_at = datetime(created_at) FROM api_keys");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->Step().value_or(false));
  for (int col = 0; col < 5; ++col) {
    SCOPED_TRACE(col);
    // Only is_admin, column 0, is expected to be 0; the other four are flags or conditions that
    // hold. A failed read gives -1 and matches neither.
    EXPECT_EQ(col == 0 ? 0 : 1, row->Int64(col).value_or(-1));
  }
  // The digest is unique.
  EXPECT_EQ("UNIQUE constraint failed: api_keys.key_hash",
            (*db)->Exec("INSERT INTO api_keys (app_id, tenant_id, name, key_hash) "
                        "VALUES ('b', 't', 'n', 'h')").message());
}

// The table as the release before the limit columns made it, with one key.
const std::string kVersion0Schema = std::string(testutil::kKeyTableBeforeLimits) + ";\n" + R"sql(
INSERT INTO api_keys (app_id, tenant_id, name, key_hash, allowed_models, allowed_priorities, is_admin, enabled)
VALUES ('old-app', 'acme', 'old', 'h0', '[]', '[]', 0, 1);
)sql";

// Reads the schema number SQLite keeps in the database header, which is 0 until something sets it.
// A failure gives -1, which cannot pass for the 0 or the 7 the tests expect.
std::int64_t userVersionOf(sqlite::DB& db) {
  auto stmt = db.Prepare("PRAGMA user_version");
  if (!stmt || !stmt->Step().value_or(false)) return -1;
  return stmt->Int64(0).value_or(-1);
}

// An old table gains the nullable limit columns once; its rows read as
// unlimited, and the statements of the previous release, which name their
// columns, keep working on the migrated table.
TEST(KeyDBTest, MigrationAddsTheLimitColumnsAndKeepsTheOldStatementsWorking) {
  auto opened = sqlite::DB::Open(":memory:");
  ASSERT_TRUE(opened.has_value());
  sqlite::DB& db = **opened;
  ASSERT_TRUE(db.Exec(kVersion0Schema.c_str()).ok());
  ASSERT_EQ(0, userVersionOf(db));

  ASSERT_TRUE(InitAuthDB(db).ok());
  EXPECT_EQ(kAuthSchemaVersion, userVersionOf(db));
  ASSERT_TRUE(InitAuthDB(db).ok()) << "a second open migrates nothing";
  auto old = GetKey(db, 1, KeyScope{});
  // Two layers are checked: the outer one is empty when the query failed, the inner one when no
  // such row is in scope.
  ASSERT_TRUE(old.has_value() && old->has_value());
  EXPECT_EQ("old-app", (*old)->AppID);
  EXPECT_EQ(KeyLimits{}, (*old)->Limits);

  // The previous release's insert and its authenticator's select.
  EXPECT_TRUE(db.Exec("INSERT INTO api_keys (app_id, tenant_id, name, key_hash, allowed_models, "
                      "allowed_priorities, is_admin, enabled, expires_at) "
                      "VALUES ('a2', 'acme', 'n', 'h1', '[]', '[]', 0, 1, NULL)").ok());
  auto select = db.Prepare("SELECT id, key_hash, app_id, tenant_id, name, allowed_models, allowed_priorities, "
                           "is_admin, expires_at FROM api_keys WHERE enabled = 1");
  ASSERT_TRUE(select.has_value());
  int rows = 0;
  while (select->Step().value_or(false)) ++rows;
  // One row came with the old schema and one from the insert above. A failed Step ends the loop
  // just as the last row does, so the exact count is what reveals it.
  EXPECT_EQ(2, rows);

  // A key created now keeps its limits; the columns are NULL when not given.
  NewKey limited;
  limited.AppID = "a3";
  limited.TenantID = "acme";
  limited.Name = "n";
  // In the order rpm, tpm, concurrent: 60 and 2 are set, and the middle one is left without a
  // limit to show that a gap survives storing.
  limited.Limits = KeyLimits{60, std::nullopt, 2};
  auto created = CreateKey(db, limited);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(limited.Limits, (*GetKey(db, created->ID, KeyScope{}))->Limits);
  // Row 2 is the one the previous release's insert made after the migration, without naming the
  // limit columns.
  EXPECT_EQ(KeyLimits{}, (*GetKey(db, 2, KeyScope{}))->Limits);
}

// A database a later release moved further is left as it is.
TEST(KeyDBTest, NewerSchemaVersionIsLeftAlone) {
  auto opened = sqlite::DB::Open(":memory:");
  ASSERT_TRUE(opened.has_value());
  sqlite::DB& db = **opened;
  ASSERT_TRUE(InitAuthDB(db).ok());
  // The number must stay above kAuthSchemaVersion for the database to count as newer; raise it
  // here when that constant reaches it.
  ASSERT_TRUE(db.Exec("PRAGMA user_version = 7").ok());
  ASSERT_TRUE(InitAuthDB(db).ok());
  EXPECT_EQ(7, userVersionOf(db));
}

// The stored form reads back as the same instant, whatever offset the text
// was given in, and compares like the rows orvane-keys writes.
TEST(KeyDBTest, ExpiriesAreStoredInUTCInTheToolsForm) {
  struct Case {
    const char* given;
    const char* stored;
  };
  // The offset is subtracted: 13:30 at +01:30 is 12:00 UTC, and 00:30 on New Year's Day at +01:00
  // falls on the last evening of 2029. Trailing zeros of a fraction are dropped, so .250 is stored
  // as .25, and a whole second has no fraction at all.
  const Case cases[] = {
      {"2030-01-15T12:00:00Z", "2030-01-15 12:00:00"},
      {"2030-01-15T13:30:00+01:30", "2030-01-15 12:00:00"},
      {"2030-01-01T00:30:00+01:00", "2029-12-31 23:30:00"},
      {"2030-01-15T12:00:00.250Z", "2030-01-15 12:00:00.25"},
      {"9999-12-31T23:59:59Z", "9999-12-31 23:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const std::optional<platform::WallTime> t = platform::ParseRFC3339(c.given);
    ASSERT_TRUE(t.has_value());
    const std::string stored = FormatKeyExpiry(*t);
    EXPECT_EQ(c.stored, stored);
    const std::optional<platform::WallTime> back = ParseKeyExpiry(stored);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(t->unixSeconds, back->unixSeconds);
    // Guards the scaling of a shortened fraction: .25 has to come back as 250000000 nanoseconds,
    // not as 25.
    EXPECT_EQ(t->nanos, back->nanos);
  }
}

// The table operations see only the rows of their scope: a tenant's scope
// treats another tenant's row exactly like a missing one and leaves it as it
// was.
TEST(KeyDBTest, OperationsStayInsideTheirScope) {
  auto opened = sqlite::DB::Open(":memory:");
  ASSERT_TRUE(opened.has_value());
  sqlite::DB& db = **opened;
  ASSERT_TRUE(InitAuthDB(db).ok());
  NewKey a;
  a.AppID = "app-a";
  a.TenantID = "acme";
  a.Name = "a";
  a.AllowedModels = {"m1"};
  a.AllowedPriorities = {1, 2};
  a.ExpiresAt = "2030-01-15 12:00:00";
  // Differs from the first key only in app, tenant and admin flag, so the scope checks below turn
  // on the tenant.
  NewKey b = a;
  b.AppID = "app-b";
  b.TenantID = "globex";
  b.IsAdmin = true;
  auto createdA = CreateKey(db, a);
  auto createdB = CreateKey(db, b);
  ASSERT_TRUE(createdA.has_value() && createdB.has_value());
  EXPECT_EQ(1, createdA->ID);
  EXPECT_EQ(2, createdB->ID);
  EXPECT_NE(createdA->Key, createdB->Key);

  const KeyScope acme{"acme"};
  auto listed = ListKeys(db, acme);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(1u, listed->size());
  const KeyRow& row = (*listed)[0];
  EXPECT_EQ(1, row.ID);
  EXPECT_EQ("app-a", row.AppID);
  EXPECT_EQ("acme", row.TenantID);
  EXPECT_EQ(R"(["m1"])", row.AllowedModels.value_or(""));
  EXPECT_EQ("[1,2]", row.AllowedPriorities.value_or(""));
  EXPECT_EQ("0", row.IsAdmin.value_or(""));
  EXPECT_TRUE(row.IsEnabled);
  EXPECT_EQ("2030-01-15 12:00:00", row.ExpiresAt.value_or(""));
  // A KeyScope without a tenant is unrestricted and sees the rows of both tenants.
  EXPECT_EQ(2u, ListKeys(db, KeyScope{})->size());
  EXPECT_TRUE(ListKeys(db, KeyScope{"nobody"})->empty());

  // Another tenant's row, and one that does not exist, answer alike.
  for (std::int64_t id : {std::int64_t{2}, std::int64_t{99}}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(GetKey(db, id, acme)->has_value());
    EXPECT_FALSE(*SetKeyEnabled(db, id, false, acme));
    EXPECT_FALSE(*DeleteKey(db, id, acme));
  }
  // Read with the unrestricted scope, since acme's own scope would report row 2 as missing whether
  // or not it had been changed.
  auto untouched = GetKey(db, 2, KeyScope{});
  ASSERT_TRUE(untouched.has_value() && untouched->has_value());
  EXPECT_TRUE((*untouched)->IsEnabled);
  EXPECT_EQ("1", (*untouched)->IsAdmin.value_or(""));

  // Within the scope, the change is made and counted.
  EXPECT_TRUE(*SetKeyEnabled(db, 1, false, acme));
  EXPECT_FALSE((*GetKey(db, 1, acme))->IsEnabled);
  EXPECT_EQ("0", (*GetKey(db, 1, acme))->Enabled.value_or(""));
  EXPECT_TRUE(*SetKeyEnabled(db, 1, true, acme));
  EXPECT_TRUE((*GetKey(db, 1, acme))->IsEnabled);
  EXPECT_TRUE(*DeleteKey(db, 1, acme));
  EXPECT_FALSE(*DeleteKey(db, 1, acme));
  EXPECT_TRUE(ListKeys(db, acme)->empty());
  EXPECT_TRUE(*DeleteKey(db, 2, KeyScope{}));

  // Row ids are never handed out twice.
  auto next = CreateKey(db, a);
  ASSERT_TRUE(next.has_value());
  // The table is empty by now, so an id taken from the highest remaining row would start again at
  // 1. Getting 3 shows that deleted ids are remembered.
  EXPECT_EQ(3, next->ID);
}

TEST(KeyDBTest, FailuresNameTheOperation) {
  auto opened = sqlite::DB::Open(":memory:");
  ASSERT_TRUE(opened.has_value());
  // InitAuthDB is left out on purpose, so each operation fails in SQLite and only the prefix
  // differs. SetKeyEnabled picks its prefix by the flag: enable for true, disable for false.
  sqlite::DB& db = **opened;  // no table
  EXPECT_EQ("create key: no such table: api_keys", CreateKey(db, NewKey{}).error().message());
  EXPECT_EQ("list keys: no such table: api_keys", ListKeys(db, KeyScope{}).error().message());
  EXPECT_EQ("read key: no such table: api_keys", GetKey(db, 1, KeyScope{}).error().message());
  EXPECT_EQ("enable key: no such table: api_keys", SetKeyEnabled(db, 1, true, KeyScope{}).error().message());
  EXPECT_EQ("disable key: no such table: api_keys", SetKeyEnabled(db, 1, false, KeyScope{}).error().message());
  EXPECT_EQ("delete key: no such table: api_keys", DeleteKey(db, 1, KeyScope{}).error().message());
}

}  // namespace
}  // namespace orvane::auth
