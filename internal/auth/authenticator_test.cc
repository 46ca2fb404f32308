/*
 * Runs the authenticator against a real SQLite file in a temporary directory, with a fake clock
 * that moves only when a test advances it. The fixture keeps a second connection to the same file
 * and writes key rows through it, so to the authenticator its writes are those of another process.
 * Most tests insert rows first and then open the authenticator, because rows are read only at
 * construction and by Reload. Handler chains are driven to their end with a fake response writer,
 * and lookups are also raced against Reload and Close from several threads.
 */
#include "internal/auth/authenticator.h"

#include "internal/platform/event_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/auth/key_db.h"
#include "internal/middleware/middleware.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/fake_response_writer.h"
#include "internal/testutil/temp_dir.h"

namespace orvane::auth {
namespace {

using testing::StartsWith;

// One api_keys row; nullopt columns are stored as NULL.
struct KeyRow {
  // The defaults describe a plain working key: enabled, not an administrator, without expiry, and
  // with empty lists that allow every model and priority. A test names only the columns it cares
  // about.
  std::string key;
  std::string app = "app";
  std::string tenant = "tenant";
  std::optional<std::string> models = "[]";
  std::optional<std::string> priorities = "[]";
  std::optional<std::int64_t> isAdmin = 0;
  std::int64_t enabled = 1;
  std::optional<std::string> expires = std::nullopt;
};

// Supplies an initialised key database, the connection that writes to it and the logger and clock
// that each authenticator borrows. Both are members, so they outlive the authenticators local to a
// test body.
class AuthenticatorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "auth.db").string();
    auto db = sqlite::DB::Open(path_);
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    // Creates the table up front, so that a test can insert rows before any authenticator has
    // opened the file.
    ASSERT_TRUE(InitAuthDB(*db_).ok());
  }
  void TearDown() override { db_.reset(); }

  // Inserts the row the way an operator would: only the key's digest is stored.
  void insert(const KeyRow& row) {
    auto stmt = db_->Prepare(
        "INSERT INTO api_keys (app_id, tenant_id, name, key_hash, allowed_models, "
        "allowed_priorities, is_admin, enabled, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
    // recorded.
    ASSERT_TRUE(stmt.has_value());
    // BindAll fills the first four placeholders. The rest are bound by number, counted from 1,
    // because most of them are optional and may have to be stored as NULL.
    ASSERT_TRUE(stmt->BindAll(row.app, row.tenant, "name of " + row.key, HashKey(row.key)).ok());
    ASSERT_TRUE(stmt->Bind(5, row.models).ok());
    ASSERT_TRUE(stmt->Bind(6, row.priorities).ok());
    ASSERT_TRUE(stmt->Bind(7, row.isAdmin).ok());
    ASSERT_TRUE(stmt->Bind(8, row.enabled).ok());
    ASSERT_TRUE(stmt->Bind(9, row.expires).ok());
    ASSERT_TRUE(stmt->Run().ok());
  }

  std::unique_ptr<Authenticator> mustOpen() {
    auto a = NewAuthenticator(path_, logger_, clock_);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. Callers must check the result for null themselves.
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }

  testutil::FakeClock clock_;  // 2024-01-15T12:00:00Z
  observability::Logger logger_{observability::LevelInfo, stdout, "metadata_only"};
  testutil::TempDir temp_;
  // Initialised from temp_, so it has to be declared after it. db_ comes last and is therefore
  // destroyed before the directory that holds its file.
  const std::filesystem::path dir_ = temp_.Path();
  std::string path_;
  std::unique_ptr<sqlite::DB> db_;
};

TEST_F(AuthenticatorTest, MiddlewareAdmitsValidKeysAndExemptPathsOnly) {
  insert({.key = "k-valid", .app = "app-valid"});
  insert({.key = "k-disabled", .enabled = 0});
  // The clock stands at 12:00:00, so this key expired one second ago and the next one has one
  // second left.
  insert({.key = "k-expired", .expires = "2024-01-15 11:59:59"});
  insert({.key = "k-later", .app = "app-later", .expires = "2024-01-15 12:00:01"});
  auto auth = mustOpen();
  ASSERT_NE(auth, nullptr);

  struct Case {
    const char* path;
    std::optional<std::string> authorization;  // nullopt: no header
    const char* refusal;                       // empty: the request passes
    const char* appID;                         // identity seen by the next handler
  };
  constexpr const char* kFormat = "invalid Authorization format, expected Bearer <api_key>";
  // The odd rows pin the parsing rules. "/health/" is not an exempt path, and a tab does not
  // separate scheme from key. "Bearer  k-valid" has two blanks, so the key looked up is " k-valid"
  // with a leading blank, which no row has; a trailing blank or other letter case changes the
  // digest in the same way.
  const Case cases[] = {
      {"/health", std::nullopt, "", nullptr},
      {"/ready", std::nullopt, "", nullptr},
      {"/metrics", "Basic junk", "", nullptr},
      {"/health/", std::nullopt, "missing Authorization header", nullptr},
      {"/v1/models", std::nullopt, "missing Authorization header", nullptr},
      {"/v1/models", "", "missing Authorization header", nullptr},
      {"/v1/models", "Basic k-valid", kFormat, nullptr},
      {"/v1/models", "bearer k-valid", kFormat, nullptr},
      {"/v1/models", "Bearer", kFormat, nullptr},
      {"/v1/models", "Bearer\tk-valid", kFormat, nullptr},
      {"/v1/models", "Bearer ", "empty API key", nullptr},
      {"/v1/models", "Bearer  k-valid", "invalid API key", nullptr},
      {"/v1/models", "Bearer k-valid ", "invalid API key", nullptr},
      {"/v1/models", "Bearer K-VALID", "invalid API key", nullptr},
      {"/v1/models", "Bearer k-disabled", "invalid API key", nullptr},
      {"/v1/models", "Bearer k-expired", "invalid API key", nullptr},
      {"/v1/models", "Bearer k-valid", "", "app-valid"},
      {"/v1/models", "Bearer k-later", "", "app-later"},
      {"/no/such/route", "Bearer k-valid", "", "app-valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.authorization.value_or("<none>"));
    bool called = false;
    std::shared_ptr<const AppIdentity> seen;
    // The innermost handler records that it ran and which identity it saw; its 204 cannot be
    // confused with the 401 of a refusal.
    platform::AsyncHandler chain = auth->Middleware(platform::NonBlocking([&](platform::ResponseWriter& w, platform::Request& r) {
      called = true;
      seen = GetAppIdentityFromRequest(r);
      w.WriteHeader(204);
    }));
    platform::Request r;
    r.Method = "GET";
    r.Path = c.path;
    // Without this call the header is absent, while an empty value sets it to nothing; both must
    // give the same "missing" message.
    if (c.authorization) r.Header.Set("Authorization", *c.authorization);
    testutil::FakeResponseWriter w;
    platform::RunToEnd(chain(w, r));

    if (*c.refusal == '\0') {
      EXPECT_TRUE(called);
      EXPECT_EQ(204, w.Status());
      // Exempt paths reach the handler without an identity, even when, as for "/metrics" here, an
      // Authorization header was sent.
      if (c.appID == nullptr) {
        EXPECT_EQ(nullptr, seen);
      } else {
        ASSERT_NE(nullptr, seen);
        EXPECT_EQ(c.appID, seen->AppID);
      }
      continue;
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(401, w.Status());
    EXPECT_EQ("application/json", w.SentHeader().Get("Content-Type"));
    const nlohmann::json body = nlohmann::json::parse(w.Body());
    EXPECT_EQ("AUTH_FAILED", body["error"]["code"]);
    EXPECT_EQ(c.refusal, body["error"]["message"]);
    // No RequestID middleware is in this chain, so the refusal has to make an identifier of its
    // own, 36 characters long.
    EXPECT_EQ(36u, body["error"]["request_id"].get<std::string>().size());
  }
}

// Behind the key check, only an admin key gets through; every other caller,
// a probe path's without identity included, is refused with the request's own
// identifier.
TEST_F(AuthenticatorTest, RequireAdminLetsOnlyAdminKeysThrough) {
  insert({.key = "k-admin", .isAdmin = 1});
  insert({.key = "k-plain", .isAdmin = 0});
  // An is_admin value other than 1 must not grant admin rights, so 2 is expected to be refused
  // like 0.
  insert({.key = "k-two", .isAdmin = 2});
  auto auth = mustOpen();
  ASSERT_NE(auth, nullptr);

  struct Case {
    const char* path;
    std::optional<std::string> key;  // nullopt: no header
    int status;
    const char* code;  // of the refusal
  };
  // The status tells which layer refused: 401 comes from the key check, 403 from RequireAdmin.
  // "/health" skips the key check, arrives without an identity and so gets the 403.
  const Case cases[] = {
      {"/v1/admin/keys", "k-admin", 204, ""},
      {"/v1/admin/keys", "k-plain", 403, "PERMISSION_DENIED"},
      {"/v1/admin/keys", "k-two", 403, "PERMISSION_DENIED"},
      {"/v1/admin/keys", std::nullopt, 401, "AUTH_FAILED"},
      {"/v1/admin/keys", "k-unknown", 401, "AUTH_FAILED"},
      {"/health", std::nullopt, 403, "PERMISSION_DENIED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.key.value_or("<none>"));
    bool called = false;
    // RequestID is outermost, so the identifier is already on the context when either inner layer
    // writes a refusal.
    platform::AsyncHandler chain = middleware::RequestID(auth->Middleware(RequireAdmin(
        platform::NonBlocking([&](platform::ResponseWriter& w, platform::Request&) {
          called = true;
          w.WriteHeader(204);
        }))));
    platform::Request r;
    r.Method = "GET";
    r.Path = c.path;
    r.Header.Set("X-Request-ID", "rid-admin");
    if (c.key) r.Header.Set("Authorization", "Bearer " + *c.key);
    testutil::FakeResponseWriter w;
    platform::RunToEnd(chain(w, r));
    EXPECT_EQ(c.status, w.Status());
    EXPECT_EQ(c.status == 204, called);
    if (c.status == 204) continue;
    const nlohmann::json body = nlohmann::json::parse(w.Body());
    EXPECT_EQ(c.code, body["error"]["code"]);
    // The identifier sent by the client must come back for both kinds of refusal, not a fresh one.
    EXPECT_EQ("rid-admin", body["error"]["request_id"]);
    if (c.status == 403) {
      EXPECT_EQ("the admin API needs an admin key", body["error"]["message"]);
    }
  }
}

TEST_F(AuthenticatorTest, ExpiryIsJudgedAtEachLookup) {
  insert({.key = "datetime", .expires = "2024-01-15 12:00:30"});
  insert({.key = "rfc3339", .expires = "2024-01-15T13:00:10+01:00"});  // 12:00:10Z
  insert({.key = "fraction", .expires = "2024-01-15 12:00:00.500"});
  insert({.key = "far", .expires = "9999-12-31 23:59:59"});
  // Empty text counts as no expiry, whereas the unreadable value below loads without an error but
  // is refused at every lookup.
  insert({.key = "empty", .expires = ""});
  insert({.key = "unreadable", .expires = "next tuesday"});
  auto auth = mustOpen();
  ASSERT_NE(auth, nullptr);

  struct Step {
    std::chrono::milliseconds advance;
    std::vector<std::string> valid, refused;
  };
  // Advances add up, so the steps look at 0, 500, 9999, 10000, 29999 and 30000 ms after 12:00:00.
  // "fraction" ends at 500, "rfc3339" at 10000 and "datetime" at 30000. Each of the last two is
  // tried one millisecond before its end, still valid, and exactly on it, already expired.
  const Step steps[] = {
      {std::chrono::milliseconds(0), {"datetime", "rfc3339", "fraction", "far", "empty"}, {"unreadable"}},
      {std::chrono::milliseconds(500), {"datetime", "rfc3339", "far"}, {"fraction"}},  // equal: expired
      {std::chrono::milliseconds(9499), {"datetime", "rfc3339"}, {}},
      {std::chrono::milliseconds(1), {"datetime"}, {"rfc3339"}},
      {std::chrono::milliseconds(19999), {"datetime"}, {}},
      {std::chrono::milliseconds(1), {"far", "empty"}, {"datetime", "unreadable"}},
  };
  for (const Step& s : steps) {
    // The same authenticator serves all steps without a Reload, so a key that stops working does
    // so because of the clock alone.
    clock_.Advance(s.advance);
    SCOPED_TRACE(std::to_string(std::chrono::system_clock::to_time_t(clock_.Now())));
    for (const std::string& key : s.valid) EXPECT_NE(nullptr, auth->Authenticate(key)) << key;
    for (const std::string& key : s.refused) EXPECT_EQ(nullptr, auth->Authenticate(key)) << key;
  }
}

TEST_F(AuthenticatorTest, UnreadableEnabledRowsStopStartUp) {
  struct Case {
    const char* name;
    KeyRow row;
    const char* error;  // whole text, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"NULL models", {.key = "k", .models = std::nullopt}, "load api keys: api key 1: column allowed_models is NULL"},
      {"NULL priorities", {.key = "k", .priorities = std::nullopt},
       "load api keys: api key 1: column allowed_priorities is NULL"},
      {"NULL is_admin", {.key = "k", .isAdmin = std::nullopt}, "load api keys: api key 1: column is_admin is NULL"},
      {"models not JSON", {.key = "k", .models = "gpt"}, "load api keys: api key 1: allowed_models: "},
      {"models an object", {.key = "k", .models = R"({"a":1})"},
       "load api keys: api key 1: allowed_models: not a JSON array"},
      {"model not text", {.key = "k", .models = R"(["a",1])"},
       "load api keys: api key 1: allowed_models: unexpected number element"},
      {"priority with fraction", {.key = "k", .priorities = "[1.5]"},
       "load api keys: api key 1: allowed_priorities: unexpected number element"},
      {"priority as text", {.key = "k", .priorities = R"(["1"])"},
       "load api keys: api key 1: allowed_priorities: unexpected string element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing sqlite_sequence restarts the automatic ids, so the row of each case gets id 1 and
    // the expected texts can all say "api key 1".
    ASSERT_TRUE(db_->Exec("DELETE FROM api_keys; DELETE FROM sqlite_sequence").ok());
    insert(c.row);
    // Opened directly, because mustOpen would report the expected failure as a test failure.
    auto a = NewAuthenticator(path_, logger_, clock_);
    ASSERT_FALSE(a.has_value());
    const std::string expected = c.error;
    // Only the prefix is compared where the rest of the message is the JSON parser's own wording.
    if (expected.ends_with(": ")) {
      EXPECT_THAT(a.error().message(), StartsWith(expected));
    } else {
      EXPECT_EQ(expected, a.error().message());
    }
  }

  // Disabled rows are never read, however damaged.
  ASSERT_TRUE(db_->Exec("DELETE FROM api_keys").ok());
  // Every column that could stop the load is damaged here, yet start-up must succeed because the
  // row is disabled.
  insert({.key = "off", .models = std::nullopt, .priorities = "x", .isAdmin = std::nullopt, .enabled = 0});
  insert({.key = "on"});
  auto auth = mustOpen();
  ASSERT_NE(auth, nullptr);
  EXPECT_NE(nullptr, auth->Authenticate("on"));
}

TEST_F(AuthenticatorTest, IdentitiesCarryTheRowAndItsPermissions) {
  // Empty text and JSON null both load as empty lists, so the first two keys may use every model
  // and priority.
  insert({.key = "empty", .models = "", .priorities = ""});
  insert({.key = "null", .models = "null", .priorities = "null", .isAdmin = 1});
  insert({.key = "list", .app = "a1", .tenant = "t1", .models = R"(["Llama-3"])", .priorities = "[1,2]",
          .isAdmin = 2});
  auto auth = mustOpen();
  ASSERT_NE(auth, nullptr);

  for (const char* key : {"empty", "null"}) {
    SCOPED_TRACE(key);
    auto id = auth->Authenticate(key);
    ASSERT_NE(nullptr, id);
    EXPECT_TRUE(CheckModelPermission(id.get(), "anything"));
    for (int p = 0; p <= 4; ++p) EXPECT_TRUE(CheckPriorityPermission(id.get(), p));
  }
  EXPECT_TRUE(auth->Authenticate("null")->IsAdmin);

  auto id = auth->Authenticate("list");
  ASSERT_NE(nullptr, id);
  EXPECT_EQ("a1", id->AppID);
  EXPECT_EQ("t1", id->TenantID);
  EXPECT_EQ("name of list", id->Name);
  EXPECT_FALSE(id->IsAdmin);  // only 1 makes an administrator
  EXPECT_TRUE(CheckModelPermission(id.get(), "Llama-3"));
  // Model names are compared exactly: other letter case, or a trailing blank as in the next check,
  // is a different model.
  EXPECT_FALSE(CheckModelPermission(id.get(), "llama-3"));
  EXPECT_FALSE(CheckModelPermission(id.get(), "Llama-3 "));
  EXPECT_FALSE(CheckPriorityPermission(id.get(), 0));
  EXPECT_TRUE(CheckPriorityPermission(id.get(), 1));
  EXPECT_TRUE(CheckPriorityPermission(id.get(), 2));
  EXPECT_FALSE(CheckPriorityPermission(id.get(), 3));

  // Without an identity both checks allow everything, as for a request on an exempt path.
  EXPECT_TRUE(CheckModelPermission(nullptr, "x"));
  EXPECT_TRUE(CheckPriorityPermission(nullptr, 0));
}

TEST_F(AuthenticatorTest, OneSharedIdentityPerKeyAndNoReloadAfterStart) {
  insert({.key = "k"});
  auto auth = mustOpen();
  ASSERT_NE(auth, nullptr);
  auto first = auth->Authenticate("k");
  ASSERT_NE(nullptr, first);
  // Compares addresses, not contents: repeated lookups must hand out the same object, not equal
  // copies.
  EXPECT_EQ(first.get(), auth->Authenticate("k").get());

  // Through the middleware too, and from many threads at once.
  std::vector<const AppIdentity*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread captures its own t by value and writes only seen[t], so the vector needs no
    // lock; it is read after the joins.
    threads.emplace_back([&, t] {
      platform::AsyncHandler chain = auth->Middleware(platform::NonBlocking([&](platform::ResponseWriter&, platform::Request& r) {
        // Keeping the raw pointer is fine because `first` holds the identity alive until the end
        // of the test.
        seen[t] = GetAppIdentity(r.ctx).get();
      }));
      for (int i = 0; i < 200; ++i) {
        platform::Request r;
        r.Path = "/v1/models";
        r.Header.Set("Authorization", "Bearer k");
        testutil::FakeResponseWriter w;
        platform::RunToEnd(chain(w, r));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const AppIdentity* p : seen) EXPECT_EQ(first.get(), p);

  // A key inserted after start-up is unknown until the next start.
  insert({.key = "late"});
  // No Reload was called, so the running authenticator still uses its first map; the second one,
  // opened below, reads the table afresh.
  EXPECT_EQ(nullptr, auth->Authenticate("late"));
  EXPECT_NE(nullptr, mustOpen()->Authenticate("late"));
}

// Reload reads the keys again only when another connection changed the
// database (or when forced); lookups running on other threads meanwhile see
// either the old keys or the new, never a torn map.
TEST_F(AuthenticatorTest, ReloadPicksUpOtherWritersChangesWhileLookupsGoOn) {
  insert({.key = "old"});
  auto auth = mustOpen();
  ASSERT_NE(auth, nullptr);
  auto unchanged = auth->Reload();
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error().message();
  // Nothing was written since the authenticator opened, so the version is unchanged and the rows
  // are not read; the forced call below reads them all the same.
  EXPECT_FALSE(*unchanged);
  auto forced = auth->Reload(/*force=*/true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_TRUE(*forced);

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto id = auth->Authenticate("old");
        // Null is a legitimate answer once "old" has been disabled, so a reader checks the
        // contents only when it gets an identity.
        if (id != nullptr) {
          EXPECT_EQ("name of old", id->Name);
        }
      }
    });
  }
  insert({.key = "new"});
  // The insert went through the fixture's own connection, which moves the version the
  // authenticator sees, so this unforced call must read the rows.
  auto changed = auth->Reload();
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_NE(nullptr, auth->Authenticate("new"));
  auto disable = db_->Prepare("UPDATE api_keys SET enabled = 0 WHERE key_hash = ?");
  ASSERT_TRUE(disable.has_value());
  ASSERT_TRUE(disable->BindAll(HashKey("old")).ok());
  ASSERT_TRUE(disable->Run().ok());
  // The first pass already drops "old"; the others keep swapping maps to give the readers many
  // chances to collide with a swap.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(auth->Reload(/*force=*/true).has_value());
  stop.store(true);
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(nullptr, auth->Authenticate("old"));

  // A row the loader refuses leaves the keys in use as they were.
  insert({.key = "broken", .models = std::optional<std::string>("not a list")});
  // The new row moves the version, so the load is attempted and fails on that row; the whole new
  // map is thrown away, not just the row.
  auto failed = auth->Reload();
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this prefix.
  EXPECT_EQ(0u, failed.error().message().rfind("reload api keys: ", 0)) << failed.error().message();
  EXPECT_NE(nullptr, auth->Authenticate("new"));
}

TEST_F(AuthenticatorTest, CloseReleasesTheDatabaseButLookupsContinue) {
  insert({.key = "k"});
  auto auth = mustOpen();
  ASSERT_NE(auth, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  // Looks the key up without pause while the main thread closes the store. Refusals are counted
  // and not asserted here, so that one check after the join covers them all.
  std::thread reader([&] {
    while (!stop.load()) {
      if (auth->Authenticate("k") == nullptr) ++refused;
    }
  });
  EXPECT_TRUE(auth->Close().ok());
  // A second Close must succeed as well.
  EXPECT_TRUE(auth->Close().ok());
  stop = true;
  reader.join();
  EXPECT_EQ(0, refused.load());
  // Repeats the lookup after both closes, because the reader thread may have stopped too early to
  // run one then.
  EXPECT_NE(nullptr, auth->Authenticate("k"));
}

TEST(NewAuthenticatorTest, OpenAndLoadFailuresAreWrapped) {
  observability::Logger logger(observability::LevelInfo, stdout, "metadata_only");
  // The parent directory does not exist, so SQLite cannot create the file. No clock is passed,
  // which also exercises the default argument.
  auto missing = NewAuthenticator("/nonexistent-orvane-dir/sub/auth.db", logger);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ("open auth db: unable to open database file", missing.error().message());

  // A foreign table of the same name is left alone, and reading it fails.
  const testutil::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string path = (dir.Path() / "auth.db").string();
  {
    // The inner scope closes this connection before the authenticator opens the same file.
    auto db = sqlite::DB::Open(path);
    ASSERT_TRUE(db.has_value());
    // The table has the expected name but only two columns, so opening succeeds and the first
    // query for the missing ones fails. That is why the error starts with "load api keys" and not
    // with "init auth db".
    ASSERT_TRUE((*db)->Exec("CREATE TABLE api_keys (id INTEGER, key_hash TEXT)").ok());
  }
  auto foreign = NewAuthenticator(path, logger);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_THAT(foreign.error().message(), StartsWith("load api keys: no such column: "));
}

}  // namespace
}  // namespace orvane::auth
