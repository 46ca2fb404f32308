/*
 * Tests the SQLite store through the Store interface, on real files in a temporary directory and
 * mostly with a fake clock. Many tests also open a second connection to the same file, to read the
 * raw columns, damage rows, install a trigger or hold a transaction open while the store works.
 * Others run several threads against one store, or close it while they run. The last test needs no
 * fixture and covers failures on opening, as well as opening an existing file again.
 */
#include "internal/session/sqlite_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/json.h"
#include "internal/session/store.h"
#include "internal/session/store_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"
#include "pkg/api/codec.h"

namespace orvane::session {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using api::TextMessage;

// Text that does not parse is recorded as a failure and becomes JSON null, so the calling test
// runs on.
api::JsonValue parseJSON(std::string_view text) {
  auto parsed = platform::json::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return api::JsonValue(parsed.value_or(nullptr));
}

// Each test gets a fresh directory and database file, so no rows carry over between tests.
class SqliteStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "sessions.db").string();
    auto store = NewStore(path_, clock_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }
  // Lets go of the database file while the temporary directory still exists.
  void TearDown() override { store_.reset(); }

  // A second connection to the same file, as an operator's shell would open.
  std::unique_ptr<sqlite::DB> otherConnection() {
    auto db = sqlite::DB::Open(path_);
    EXPECT_TRUE(db.has_value());
    return db ? std::move(*db) : nullptr;
  }

  testutil::FakeClock clock_;
  testutil::TempDir temp_;
  // Initialised from temp_, so it has to stay declared after it.
  const std::filesystem::path dir_ = temp_.Path();
  std::string path_;
  std::unique_ptr<Store> store_;
};

// The first session has a config and a user; the second has neither, which covers the empty user
// id and the null config.
TEST_F(SqliteStoreTest, NewSessionReadsBackEmptyWithItsConfigAndEqualWholeSecondTimes) {
  clock_.Advance(std::chrono::milliseconds(1500));  // a fraction that must not be stored
  auto withConfig = store_->Create("s1", "app", "t", "user", parseJSON(R"({"b":1,"a":[true]})"));
  ASSERT_TRUE(withConfig.has_value()) << withConfig.error().message();
  auto without = store_->Create("s2", "app", "t", "", api::JsonValue());
  ASSERT_TRUE(without.has_value()) << without.error().message();

  // Builds the expected time the way the store does: local time with the fraction cut off, not
  // rounded.
  platform::WallTime expected = platform::LocalTime(clock_.Now());
  expected.nanos = 0;
  EXPECT_EQ(expected, withConfig->CreatedAt);
  EXPECT_EQ(withConfig->CreatedAt, withConfig->LastActive);

  Session s1 = mustGet(*store_, "s1");
  EXPECT_EQ("s1", s1.ID);
  EXPECT_EQ("app", s1.ApplicationID);
  EXPECT_EQ("t", s1.TenantID);
  EXPECT_EQ("user", s1.UserID);
  EXPECT_TRUE(s1.Messages.empty());
  // The config went in with "b" first and comes back with its keys sorted.
  EXPECT_EQ(R"({"a":[true],"b":1})", marshal(api::EncodeJsonValue(s1.Config)));
  EXPECT_EQ(expected, s1.CreatedAt);
  EXPECT_EQ(expected, s1.LastActive);

  // Get refuses a NULL user_id, so reading this session back also shows that the empty user id was
  // stored as an empty string.
  Session s2 = mustGet(*store_, "s2");
  EXPECT_TRUE(s2.Config.IsNull());
  const std::string created = platform::FormatRFC3339(expected);

  // The config column holds the text "null" when none was given.
  auto db = otherConnection();
  auto stmt = db->Prepare("SELECT config, created_at FROM sessions WHERE id = 's2'");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->Step().value_or(false));
  EXPECT_EQ("null", stmt->Text(0).value_or(""));
  EXPECT_EQ(created, stmt->Text(1).value_or(""));
}

// The three messages go in by separate calls, so the stored list is read and rewritten each time
// and must survive that unchanged.
TEST_F(SqliteStoreTest, AppendsKeepOrderAndContentAndMoveLastActive) {
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  const platform::WallTime created = mustGet(*store_, "s").CreatedAt;
  clock_.Advance(std::chrono::seconds(90));

  api::Message parts = TextMessage("user", "");
  parts.Content = parseJSON(R"([{"type":"text","text":"hi"}])");
  api::Message calls = TextMessage("assistant", "");
  // Null content is different from an empty string and has to be stored as null, not left out.
  calls.Content = api::JsonValue();
  const std::vector<api::Message> sent = {TextMessage("system", "be <brief> & kind"), parts, calls};
  for (const api::Message& m : sent) ASSERT_TRUE(store_->Append("s", "t", {m}).ok());

  Session s = mustGet(*store_, "s");
  EXPECT_EQ(marshal(api::EncodeMessages(sent)), marshal(api::EncodeMessages(s.Messages)));
  EXPECT_EQ(created, s.CreatedAt);
  // All appends happen 90 seconds after Create, so LastActive moves by exactly 90 while CreatedAt
  // stays.
  EXPECT_EQ(created.unixSeconds + 90, s.LastActive.unixSeconds);

  auto db = otherConnection();
  auto stmt = db->Prepare("SELECT messages FROM sessions WHERE id = 's'");
  ASSERT_TRUE(stmt.has_value() && stmt->Step().value_or(false));
  EXPECT_EQ(R"([{"role":"system","content":"be \u003cbrief\u003e \u0026 kind"},)"
            R"({"role":"user","content":[{"text":"hi","type":"text"}]},)"
            R"({"role":"assistant","content":null}])",
            stmt->Text(0).value_or(""));
}

// The second Create differs only in its application, which is why reading "app" afterwards proves
// the first row was not replaced.
TEST_F(SqliteStoreTest, CreatingAnExistingIdFails) {
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  auto again = store_->Create("s", "other", "t", "u", api::JsonValue());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ("insert session: UNIQUE constraint failed: sessions.id", again.error().message());
  EXPECT_EQ("app", mustGet(*store_, "s").ApplicationID);
}

// Damage to messages, config or times does not stop a read, but a NULL column does. Append looks
// at the messages column alone, so it fails for a broken list and succeeds for the other kinds of
// damage.
TEST_F(SqliteStoreTest, DamagedRowsReadBackWithEmptyFieldsOrFailAsQueries) {
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", parseJSON(R"({"k":"v"})")).has_value());
  auto db = otherConnection();

  struct Case {
    const char* name;
    const char* update;       // run on the other connection
    const char* getError;     // empty: Get succeeds
    const char* appendError;  // prefix of AddMessage's error; empty: it succeeds
  };
  // The cases run in order on one row, and damage to config and times carries over to later ones.
  // The NULL user must stay last, because each Get after it would fail.
  const Case cases[] = {
      {"messages not JSON", "UPDATE sessions SET messages = 'not json'", "",
       "unmarshal session messages: "},
      {"messages an object", "UPDATE sessions SET messages = '{}'", "", "unmarshal session messages: "},
      {"messages null", "UPDATE sessions SET messages = 'null'", "", ""},
      {"config null", "UPDATE sessions SET messages = '[]', config = 'null'", "", ""},
      {"config a list", "UPDATE sessions SET config = '[1]'", "", ""},
      {"config not JSON", "UPDATE sessions SET config = '{'", "", ""},
      {"times unreadable", "UPDATE sessions SET created_at = 'yesterday', last_active = ''", "", ""},
      {"user NULL", "UPDATE sessions SET user_id = NULL", "query session: column user_id is NULL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the message that a successful append of the previous case added, or the broken list
    // it left; the check for an empty list relies on this.
    ASSERT_TRUE(db->Exec("UPDATE sessions SET messages = '[]'").ok());
    ASSERT_TRUE(db->Exec(c.update).ok());
    auto got = store_->Get("s", "t");
    if (*c.getError != '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(c.getError, got.error().message());
    } else {
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_TRUE((*got)->Messages.empty());
    }
    // Runs even when Get has just failed: in the last case the row cannot be read as a session but
    // can still be appended to.
    platform::Error err = store_->Append("s", "t", {TextMessage("user", "hi")});
    if (*c.appendError != '\0') {
      EXPECT_THAT(err.message(), StartsWith(c.appendError));
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
    }
  }

  // What the last cases left behind: no config, zero times, and the appends
  // that succeeded.
  ASSERT_TRUE(db->Exec("UPDATE sessions SET user_id = 'u'").ok());
  Session s = mustGet(*store_, "s");
  // The config column still holds the lone brace from its case, which reads as no config.
  EXPECT_TRUE(s.Config.IsNull());
  // An append never writes created_at, so the unreadable text is still there and reads as the zero
  // time.
  EXPECT_TRUE(s.CreatedAt.IsZero());
  EXPECT_EQ("0001-01-01T00:00:00Z", platform::FormatRFC3339Nano(s.CreatedAt));
  EXPECT_FALSE(s.LastActive.IsZero());  // rewritten by the last append
}

TEST_F(SqliteStoreTest, AnExchangeThatFailsLeavesTheListAsItWas) {
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  ASSERT_TRUE(store_->Append("s", "t", {TextMessage("user", "kept")}).ok());
  auto db = otherConnection();
  // The trigger fires on the UPDATE, after Append has read and extended the list, so the failure
  // falls in the middle of its transaction.
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse_boom BEFORE UPDATE ON sessions WHEN NEW.messages LIKE '%boom%' "
                       "BEGIN SELECT RAISE(ABORT, 'no boom'); END")
                  .ok());
  EXPECT_EQ("append session messages: no boom",
            store_->Append("s", "t", {TextMessage("user", "fine"), TextMessage("assistant", "boom")}).message());
  EXPECT_EQ(1u, mustGet(*store_, "s").Messages.size());
  // Also shows that the failed transaction was ended: SQLite refuses to begin one inside another
  // on the same connection.
  EXPECT_TRUE(store_->Append("s", "t", {TextMessage("user", "next")}).ok());
  EXPECT_EQ(2u, mustGet(*store_, "s").Messages.size());
}

// Needs the database to be in SQLite's WAL mode, where readers do not block a writer. With a
// rollback journal, the open read transaction would keep the append from committing.
TEST_F(SqliteStoreTest, AppendsSucceedWhileAnotherConnectionHoldsAReadTransaction) {
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  auto reader = otherConnection();
  // A plain BEGIN takes no lock yet; the snapshot starts with the first row read below.
  ASSERT_TRUE(reader->Exec("BEGIN").ok());
  {
    auto stmt = reader->Prepare("SELECT messages FROM sessions");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->Step().value_or(false));  // the read transaction is now open

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(store_->Append("s", "t", {TextMessage("user", "while reading")}).ok());
    EXPECT_TRUE(store_->Create("s2", "app", "t", "u", api::JsonValue()).has_value());
    // A blocked write would wait for the whole busy timeout before failing, so finishing sooner
    // shows that nothing waited on the reader.
    EXPECT_LT(std::chrono::steady_clock::now() - start, sqlite::DB::kBusyTimeout);
    EXPECT_EQ(1u, mustGet(*store_, "s").Messages.size());
    // The reader still sees its own snapshot.
    EXPECT_EQ("[]", stmt->Text(0).value_or(""));
  }
  // Comes after the inner block so that the reader's statement is finished before its transaction
  // ends.
  EXPECT_TRUE(reader->Exec("COMMIT").ok());
}

TEST_F(SqliteStoreTest, AppendWaitsForAnotherWriterInsteadOfFailing) {
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  auto writer = otherConnection();
  // BEGIN IMMEDIATE takes the write lock at once, without any write, so the append below finds it
  // held.
  ASSERT_TRUE(writer->Exec("BEGIN IMMEDIATE").ok());
  std::thread releaser([&] {
    // Has to stay well below the busy timeout, or the append would give up before the lock is
    // released.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(writer->Exec("COMMIT").ok());
  });
  // An EXPECT rather than an ASSERT, since returning early would destroy a thread that has not
  // been joined and end the whole test program.
  EXPECT_TRUE(store_->Append("s", "t", {TextMessage("user", "after the other writer")}).ok());
  releaser.join();
  EXPECT_EQ(1u, mustGet(*store_, "s").Messages.size());
}

// Eight threads append 25 messages each to one session. A lost update between reading and writing
// the list would leave fewer than 200.
TEST_F(SqliteStoreTest, ConcurrentAppendsToOneSessionLoseNothing) {
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        if (!store_->Append("s", "t", {TextMessage("user", text)}).ok()) ++failures;
        // Reads at i = 0, 5, 10, 15 and 20, so 40 reads run among the appends and must not fail
        // either.
        if (i % 5 == 0 && !store_->Get("s", "t").has_value()) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, failures.load());

  Session s = mustGet(*store_, "s");
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kPerThread), s.Messages.size());
  std::set<std::string> seen;
  // Holds the number expected next from each thread. Messages of different threads may mix freely,
  // but those of thread 3 must come as "3:0", "3:1" and so on.
  std::vector<int> nextOfThread(kThreads, 0);
  for (const api::Message& m : s.Messages) {
    const std::string& text = m.Content.StringOrEmpty();
    seen.insert(text);
    // Each thread's own messages stay in the order it sent them.
    const int t = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(std::to_string(t) + ":" + std::to_string(nextOfThread[t]++), text);
  }
  // 200 messages with 200 different texts means that none was stored twice in place of another.
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kPerThread), seen.size());
}

TEST_F(SqliteStoreTest, EveryOperationAfterCloseFailsCleanly) {
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  EXPECT_TRUE(store_->Close().ok());
  // Closing a second time is a success, not an error.
  EXPECT_TRUE(store_->Close().ok());

  auto created = store_->Create("s2", "app", "t", "u", api::JsonValue());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ("insert session: sql: database is closed", created.error().message());
  auto got = store_->Get("s", "t");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ("query session: sql: database is closed", got.error().message());
  // Carries no step name, because the failure comes from starting the transaction, before the
  // steps that add one.
  EXPECT_EQ("sql: database is closed", store_->Append("s", "t", {TextMessage("user", "x")}).message());
  EXPECT_EQ("delete session: sql: database is closed", store_->Delete("s", "t").message());
}

// Each call may either succeed or report the closed database; any other error counts as
// unexpected. The store object outlives the threads, so only Close competes with them, not
// destruction.
TEST_F(SqliteStoreTest, CloseWhileOtherThreadsUseTheStore) {
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  std::atomic<int> unexpected{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The fixed limit bounds the work, since each append rewrites a longer list; the flag ends
      // the loop early once the store is closed.
      for (int i = 0; i < 500 && !stop.load(); ++i) {
        platform::Error err = store_->Append("s", "t", {TextMessage("user", "x")});
        if (!err.ok() && err.message().find("sql: database is closed") == std::string::npos) {
          ++unexpected;
        }
        auto got = store_->Get("s", "t");
        // A Get that succeeds is accepted whatever it holds, as the number of messages depends on
        // timing.
        if (!got && got.error().message() != "query session: sql: database is closed") ++unexpected;
      }
    });
  }
  // Gives the threads time to be in the middle of operations when Close arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(store_->Close().ok());
  // Set only after Close has returned, so threads still looping go on to use the closed store.
  stop = true;
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, unexpected.load());
  EXPECT_FALSE(store_->Get("s", "t").has_value());
}

TEST(NewStoreTest, OpenAndSchemaFailuresAreWrapped) {
  const testutil::TempDir temp;
  const std::filesystem::path& dir = temp.Path();
  ASSERT_FALSE(dir.empty());

  // SQLite creates a missing file but not missing directories, so opening fails here.
  auto missingDir = NewStore((dir / "no" / "such" / "sessions.db").string());
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_EQ("open session db: unable to open database file", missingDir.error().message());

  const std::string garbage = (dir / "garbage.db").string();
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the store opens it.
  std::ofstream(garbage) << std::string(4096, 'x');
  auto notADatabase = NewStore(garbage);
  ASSERT_FALSE(notADatabase.has_value());
  // The prefix shows that a file which is no database is refused on opening, before the schema
  // batch runs.
  EXPECT_THAT(notADatabase.error().message(), StartsWith("open session db: "));

  // A table that takes an index's name makes the schema batch fail.
  const std::string clash = (dir / "clash.db").string();
  {
    auto db = sqlite::DB::Open(clash);
    ASSERT_TRUE(db.has_value());
    // Tables and indexes share one set of names in SQLite, and IF NOT EXISTS does not help when
    // the name belongs to a table. The inner block closes this connection before the store opens
    // the file.
    ASSERT_TRUE((*db)->Exec("CREATE TABLE idx_sessions_tenant (x)").ok());
  }
  auto initFails = NewStore(clash);
  ASSERT_FALSE(initFails.has_value());
  EXPECT_THAT(initFails.error().message(), StartsWith("init session db: "));
  EXPECT_THAT(initFails.error().message(), HasSubstr("idx_sessions_tenant"));

  // Opening an existing store again keeps its sessions.
  const std::string path = (dir / "sessions.db").string();
  // The store is a temporary and is destroyed at the end of this statement, so the next line opens
  // the file anew and must find the session on disk.
  ASSERT_TRUE(NewStore(path).value()->Create("kept", "a", "t", "u", api::JsonValue()).has_value());
  auto reopened = NewStore(path);
  ASSERT_TRUE(reopened.has_value());
  auto got = (*reopened)->Get("kept", "t");
  EXPECT_TRUE(got.has_value() && got->has_value());
}

}  // namespace
}  // namespace orvane::session
