// orvane-keys migrate: a gateway's SQLite pair copied into a PostgreSQL
// database of its own, on a server the suite starts once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/auth/authenticator.h"
#include "internal/auth/key_store.h"
#include "internal/platform/json.h"
#include "internal/session/store.h"
#include "internal/testutil/postgres_suite.h"
#include "internal/testutil/temp_dir.h"
#include "pkg/api/codec.h"
#include "tools/keys/test_helpers.h"

namespace orvane::keys {
namespace {

using test::run;
using test::RunResult;

// A session as the API shows it, for comparing two stores' copies.
std::string shown(const session::Session& s) {
  // The times are part of the text, so comparing two copies also covers when a session was created
  // and last active. JSON that cannot be written appears as "?".
  return s.ID + "|" + s.ApplicationID + "|" + s.TenantID + "|" + s.UserID + "|" +
         platform::json::Marshal(api::EncodeMessages(s.Messages)).value_or("?") + "|" +
         platform::json::Marshal(api::EncodeJsonValue(s.Config)).value_or("?") + "|" +
         platform::FormatRFC3339(s.CreatedAt) + "|" + platform::FormatRFC3339(s.LastActive);
}

// Reads a store in two steps: List gives references, and Get needs both the id and the tenant of
// each. The result keeps the order of List, so comparing two stores also requires that they list
// alike.
std::vector<std::string> allSessions(const std::string& location) {
  auto store = session::NewStore(location);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  if (!store) return {};
  std::vector<std::string> out;
  auto refs = (*store)->List();
  EXPECT_TRUE(refs.has_value()) << refs.error().message();
  for (const session::SessionRef& ref : refs.value_or(std::vector<session::SessionRef>{})) {
    auto s = (*store)->Get(ref.ID, ref.TenantID);
    EXPECT_TRUE(s.has_value() && s->has_value());
    if (s && *s) out.push_back(shown(**s));
  }
  return out;
}

// Gives an empty list when the store cannot be opened, with the failure already recorded.
std::vector<auth::KeyRecord> allKeys(const std::string& location) {
  auto store = auth::OpenKeyStore(location, "open", "init");
  EXPECT_TRUE(store.has_value()) << store.error().message();
  if (!store) return {};
  return (*store)->Export().value();
}

// Each test gets a temporary directory for the SQLite side and a new PostgreSQL database, so ids
// and copy counts start from nothing.
class MigrateTest : public testutil::PostgresSuite {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    dsn_ = NewDatabase();
    ASSERT_FALSE(dsn_.empty());
  }

  // The pair a gateway leaves: three keys (one disabled, one deleted before)
  // and two sessions, one with a conversation in it.
  std::string fill() {
    // A directory as --db puts the keys in auth.db inside it. The sessions go beside it as
    // sessions.db, which lets --from name just the directory.
    const std::string db = dir_.string();
    std::string first;
    // Ids follow this order: first 1, gone 2, second 3, off 4. Deleting 2 and disabling 4 leaves
    // rows 1, 3 and 4, a gap that a copy with renumbered rows would not reproduce.
    for (const char* name : {"first", "gone", "second", "off"}) {
      RunResult made = run({"create", "--db", db, "--app", "app", "--tenant", "t1", "--name", name, "--rpm", "9"});
      EXPECT_EQ(0, made.status) << made.err;
      // The key is printed only now, so it is kept here, without its newline.
      if (first.empty()) first = made.out.substr(0, made.out.size() - 1);
    }
    EXPECT_EQ(0, run({"delete", "--db", db, "--id", "2"}).status);
    EXPECT_EQ(0, run({"disable", "--db", db, "--id", "4"}).status);

    auto sessions = session::NewStore((dir_ / "sessions.db").string());
    EXPECT_TRUE(sessions.has_value()) << sessions.error().message();
    // z stands before a so that a copy which sorts object members would differ from one which
    // keeps their order.
    auto config = platform::json::ParseOrdered(R"({"z":1,"a":"b"})");
    EXPECT_TRUE((*sessions)->Create("s-talk", "app", "t1", "user", api::JsonValue(config.value())).has_value());
    // The opposite extreme: another tenant, no user, a default config and no messages.
    EXPECT_TRUE((*sessions)->Create("s-empty", "app", "t2", "", api::JsonValue()).has_value());
    // The text holds a non-ASCII letter, angle brackets and quotes, which a careless encoding step
    // would alter.
    EXPECT_TRUE((*sessions)
                    ->Append("s-talk", "t1",
                             {api::TextMessage("user", "h\xc3\xa9 <b> \"q\""), api::TextMessage("assistant", "ok")})
                    .ok());
    return first;
  }

  testutil::TempDir temp_;
  const std::filesystem::path dir_ = temp_.Path();
  std::string dsn_;
  observability::Logger logger_{observability::LevelInfo, stdout, "metadata_only"};
};

// Run twice: the first copies everything unchanged, the second nothing, and
// the database then serves the SQLite keys and sessions as they were.
TEST_F(MigrateTest, CopiesKeysAndSessionsUnchangedAndOnlyOnce) {
  const std::string key = fill();
  RunResult first = run({"migrate", "--from", dir_.string(), "--to", dsn_});
  ASSERT_EQ(0, first.status) << first.err;
  // Four keys were created and one deleted, so three are copied; the disabled one counts. The
  // second run finds the same three and two.
  EXPECT_EQ("keys: 3 copied, 0 already there\nsessions: 2 copied, 0 already there\n", first.out);
  RunResult second = run({"migrate", "--from", dir_.string(), "--to", dsn_});
  ASSERT_EQ(0, second.status) << second.err;
  EXPECT_EQ("keys: 0 copied, 3 already there\nsessions: 0 copied, 2 already there\n", second.out);

  const auto keys = allKeys((dir_ / "auth.db").string());
  // Without this size check two empty lists would compare equal and the test would prove nothing.
  // The sessions are guarded the same way.
  ASSERT_EQ(3u, keys.size());
  EXPECT_EQ(keys, allKeys(dsn_));
  const auto sessions = allSessions((dir_ / "sessions.db").string());
  ASSERT_EQ(2u, sessions.size());
  EXPECT_EQ(sessions, allSessions(dsn_));

  auto authenticator = auth::NewAuthenticator(dsn_, logger_);
  ASSERT_TRUE(authenticator.has_value()) << authenticator.error().message();
  // The key issued against SQLite must open the PostgreSQL copy, with its row id 1 and the rpm of
  // 9 that fill() gave it.
  auto identity = (*authenticator)->Authenticate(key);
  ASSERT_NE(nullptr, identity);
  EXPECT_EQ(1, identity->KeyID);
  EXPECT_EQ(9, identity->Limits.RPM.value_or(0));
  // A key made in PostgreSQL afterwards takes an id no copied row has.
  RunResult made = run({"create", "--db", dsn_, "--app", "app", "--tenant", "t1", "--name", "new"});
  ASSERT_EQ(0, made.status) << made.err;
  // The highest copied id is 4, so the next key must get 5. If the database's own numbering did
  // not move past the copied rows, it would hand out an id already taken.
  EXPECT_NE(std::string::npos, run({"list", "--db", dsn_}).out.find("\n5\tapp\tt1\tnew\t"));
}

TEST_F(MigrateTest, BadUsageAndMissingDatabasesFailClearly) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string from = dir_.string();
  // The first four cases are bad usage, status 2. The last is well formed but finds no auth.db,
  // because this test never calls fill(), and so ends with status 1.
  const Case cases[] = {
      {{"migrate", "--to", dsn_}, 2, "orvane-keys: option --from is required (see orvane-keys --help)\n"},
      {{"migrate", "--from", from}, 2, "orvane-keys: option --to is required (see orvane-keys --help)\n"},
      {{"migrate", "--from", from, "--to", "sqlite:///tmp/x.db"}, 2,
       "orvane-keys: option --to takes a postgres:// or postgresql:// database (see orvane-keys --help)\n"},
      {{"migrate", "--from", from, "--to", dsn_, "--db", from}, 2,
       "orvane-keys: unknown option --db for migrate (see orvane-keys --help)\n"},
      {{"migrate", "--from", from, "--to", dsn_}, 1,
       "orvane-keys: migrate: no database " + (dir_ / "auth.db").string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
  }
  // Opening a key database normally creates a missing SQLite file, so migrate has to look for its
  // source before opening it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "auth.db")) << "a failed migrate creates nothing";
}

}  // namespace
}  // namespace orvane::keys
