#include "internal/auth/key_db.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane::auth {
namespace {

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
    ASSERT_EQ(c.unixSeconds.has_value(), t.has_value());
    if (!t) continue;
    EXPECT_EQ(*c.unixSeconds, t->unixSeconds);
    EXPECT_EQ(c.nanos, t->nanos);
  }
}

TEST(KeyDBTest, ExpiredOnceTheInstantIsNotLaterThanNow) {
  const platform::WallTime expiry = *ParseKeyExpiry("2024-01-15 12:00:00.5");
  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 1 / 15} + std::chrono::hours{12};
  EXPECT_FALSE(ExpiredAt(expiry, at));
  EXPECT_FALSE(ExpiredAt(expiry, at + std::chrono::nanoseconds(499999999)));
  EXPECT_TRUE(ExpiredAt(expiry, at + std::chrono::milliseconds(500)));
  EXPECT_TRUE(ExpiredAt(expiry, at + std::chrono::hours(1)));
  EXPECT_FALSE(ExpiredAt(*ParseKeyExpiry("9999-12-31 23:59:59"), std::chrono::system_clock::now()));
}

TEST(KeyDBTest, SchemaIsCreatedOnceWithItsDefaults) {
  auto db = sqlite::DB::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(InitAuthDB(**db).ok());
  ASSERT_TRUE(InitAuthDB(**db).ok());
  ASSERT_TRUE((*db)->Exec("INSERT INTO api_keys (app_id, tenant_id, name, key_hash) "
                          "VALUES ('a', 't', 'n', 'h')").ok());
  auto row = (*db)->Prepare(
      "SELECT is_admin, enabled, allowed_models IS NULL, expires_at IS NULL, "
      "created_at = datetime(created_at) FROM api_keys");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->Step().value_or(false));
  for (int col = 0; col < 5; ++col) {
    SCOPED_TRACE(col);
    EXPECT_EQ(col == 0 ? 0 : 1, row->Int64(col).value_or(-1));
  }
  // The digest is unique.
  EXPECT_EQ("UNIQUE constraint failed: api_keys.key_hash",
            (*db)->Exec("INSERT INTO api_keys (app_id, tenant_id, name, key_hash) "
                        "VALUES ('b', 't', 'n', 'h')").message());
}

}  // namespace
}  // namespace orvane::auth
