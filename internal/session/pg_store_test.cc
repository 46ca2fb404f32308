// What only the PostgreSQL store does: its rows, several gateways on one
// database, and outages of the server.
#include "internal/session/pg_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "internal/pg/pg.h"
#include "internal/platform/json.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/postgres_suite.h"
#include "pkg/api/codec.h"

namespace orvane::session {
namespace {

using platform::Error;
using api::TextMessage;

// Gives each test a database of its own, a store on it and a separate plain connection. Tests use
// that connection to read the rows and to change the schema or add triggers behind the store's
// back.
class PgStoreTest : public testutil::PostgresSuite {
 protected:
  // The store is opened before sql_, so the tables already exist when a test sends its first
  // statement through sql_.
  void SetUp() override {
    dsn_ = NewDatabase();
    ASSERT_FALSE(dsn_.empty());
    store_ = open();
    auto conn = pg::Conn::Open(dsn_);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    sql_ = std::move(*conn);
  }
  // Each call builds another independent store on the same database, which is how the tests get a
  // second gateway. A failure is recorded but does not stop the test, and the result is then
  // nullptr, so callers check it.
  std::unique_ptr<Store> open() {
    auto store = NewStore(dsn_, clock_);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }
  // Returns the first column of the result as text, with SQL NULL as the word "NULL". A failed
  // query records a test failure and gives an empty list, because the loop condition tests rows
  // before it counts them.
  std::vector<std::string> column(const char* sql) {
    std::vector<std::string> out;
    auto rows = sql_->Exec(sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    for (int i = 0; rows && i < rows->Count(); ++i) out.push_back(rows->Text(i, 0).value_or("NULL"));
    return out;
  }

  testutil::FakeClock clock_;
  std::string dsn_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<pg::Conn> sql_;  // a connection of the test's own
};

// The append to "b" runs between the two appends to "a", so the expected a:1, a:2, a:3, b:1 show
// that each session counts on its own.
TEST_F(PgStoreTest, EachMessageIsARowNumberedPerSessionKeptAsWrittenInJson) {
  ASSERT_TRUE(store_->Create("a", "app", "t", "u", api::JsonValue()).has_value());
  ASSERT_TRUE(store_->Create("b", "app", "t", "u", api::JsonValue()).has_value());
  api::Message parts = TextMessage("user", "");
  // ordered_json keeps "type" before "text"; the default nlohmann::json sorts keys and would swap
  // them before the store saw the message. The escape parses to a real zero character, which has
  // to come out as an escape again.
  parts.Content = api::JsonValue(nlohmann::ordered_json::parse(R"([{"type":"text","text":"nul \u0000 <"}])"));
  ASSERT_TRUE(store_->Append("a", "t", {TextMessage("user", "one"), parts}).ok());
  ASSERT_TRUE(store_->Append("b", "t", {TextMessage("user", "other")}).ok());
  ASSERT_TRUE(store_->Append("a", "t", {TextMessage("assistant", "three")}).ok());

  EXPECT_EQ((std::vector<std::string>{"a:1", "a:2", "a:3", "b:1"}),
            column("SELECT session_id || ':' || seq FROM session_messages ORDER BY session_id, seq"));
  // The text of the codec, byte for byte: keys in its order, escapes kept.
  EXPECT_EQ((std::vector<std::string>{R"({"role":"user","content":"one"})",
                                      R"({"role":"user","content":[{"type":"text","text":"nul \u0000 \u003c"}]})",
                                      R"({"role":"assistant","content":"three"})"}),
            column("SELECT message::text FROM session_messages WHERE session_id = 'a' ORDER BY seq"));
  // Sorted by name, config comes before message. The query covers the whole database, so another
  // table with a column of either name adds an entry here.
  EXPECT_EQ((std::vector<std::string>{"json", "json"}),
            column("SELECT data_type FROM information_schema.columns WHERE column_name IN ('message', 'config') "
                   "ORDER BY column_name"));
  // One component at version 1; a further migration of the sessions schema changes this
  // expectation.
  EXPECT_EQ((std::vector<std::string>{"sessions:1"}),
            column("SELECT component || ':' || version FROM orvane_schema_version"));

  // Deleting a session takes its messages along.
  ASSERT_TRUE(store_->Delete("a", "t").ok());
  EXPECT_EQ((std::vector<std::string>{"b"}), column("SELECT DISTINCT session_id FROM session_messages"));
}

// The trigger lets "fine" through and raises on "boom", so the failure comes when one row of the
// exchange is already inserted. Only a rollback of the whole transaction leaves the single message
// "kept".
TEST_F(PgStoreTest, AnExchangeThatFailsHalfWayLeavesNoMessageBehind) {
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  ASSERT_TRUE(store_->Append("s", "t", {TextMessage("user", "kept")}).ok());
  // The server refuses the second message of the next exchange.
  ASSERT_TRUE(sql_->ExecScript(R"sql(
CREATE FUNCTION refuse_boom() RETURNS trigger AS $$
BEGIN
  IF NEW.message::text LIKE '%boom%' THEN RAISE EXCEPTION 'no boom'; END IF;
  RETURN NEW;
END $$ LANGUAGE plpgsql;
CREATE TRIGGER refuse_boom BEFORE INSERT ON session_messages FOR EACH ROW EXECUTE FUNCTION refuse_boom();
)sql").ok());
  // Moves the time on so that a last-active update surviving the failed append would show up as a
  // difference from CreatedAt below.
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ("append session messages: no boom",
            store_->Append("s", "t", {TextMessage("user", "fine"), TextMessage("assistant", "boom")}).message());
  auto got = store_->Get("s", "t");
  ASSERT_TRUE(got.has_value() && got->has_value());
  ASSERT_EQ(1u, (*got)->Messages.size());
  EXPECT_EQ((*got)->CreatedAt, (*got)->LastActive);
  // The store goes on: the next exchange takes the next number.
  ASSERT_TRUE(store_->Append("s", "t", {TextMessage("user", "next")}).ok());
  // "next" gets 2, the number "fine" held before the rollback. A PostgreSQL sequence would leave a
  // gap here, since its values are not given back on rollback.
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), column("SELECT seq FROM session_messages ORDER BY seq"));
}

// Both stores append pairs to one session at the same time. Afterwards each question must stand
// directly before its own answer.
TEST_F(PgStoreTest, TwoGatewaysOnOneDatabaseContinueOneSessionWithoutInterleaving) {
  auto other = open();  // a second gateway, with connections of its own
  ASSERT_NE(nullptr, other);
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  ASSERT_TRUE(other->Append("s", "t", {TextMessage("user", "via other")}).ok());
  auto seen = store_->Get("s", "t");
  ASSERT_TRUE(seen.has_value() && seen->has_value());
  EXPECT_EQ(1u, (*seen)->Messages.size());

  constexpr int kThreads = 8;
  constexpr int kExchanges = 10;
  std::vector<std::thread> threads;
  // A slot per thread, so the threads count failures without sharing a variable.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use the first store and odd ones the second, so the exchanges compete across
      // stores as well as within one.
      Store& via = t % 2 == 0 ? *store_ : *other;
      for (int i = 0; i < kExchanges; ++i) {
        const std::string tag = std::to_string(t) + ":" + std::to_string(i);
        if (!via.Append("s", "t", {TextMessage("user", tag + ":q"), TextMessage("assistant", tag + ":a")}).ok()) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(0, f);
  // One message from before the threads plus 8 * 10 * 2 = 160 from them makes 161. A count equal
  // to the highest number, starting at 1, leaves no gap as long as no number repeats.
  EXPECT_EQ((std::vector<std::string>{"161 1 161"}),
            column("SELECT count(*) || ' ' || min(seq) || ' ' || max(seq) FROM session_messages"));
  auto got = other->Get("s", "t");
  ASSERT_TRUE(got.has_value() && got->has_value());
  const std::vector<api::Message>& m = (*got)->Messages;
  ASSERT_EQ(161u, m.size());
  // Index 0 holds "via other", so questions sit at odd indexes and answers right after them. For
  // the question "3:7:q" the last letter is replaced and "3:7:a" expected; the last pair is 159
  // and 160.
  for (std::size_t i = 1; i < m.size(); i += 2) {
    const std::string& q = m[i].Content.StringOrEmpty();
    EXPECT_EQ(q.substr(0, q.size() - 1) + "a", m[i + 1].Content.StringOrEmpty()) << "at " << i;
  }
}

// Create has already used a connection when the server stops. The expected text is nevertheless a
// failed connect, so the operation must have tried to open a new connection instead of reporting
// the broken one.
TEST_F(PgStoreTest, OperationsFailClearlyWhileTheServerIsAwayAndWorkOnceItIsBack) {
  ASSERT_TRUE(store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  ASSERT_TRUE(Server().Stop().ok());

  const std::string refused = "connect to " + pg::DisplayDSN(dsn_) + ": ";
  auto got = store_->Get("s", "t");
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // text comes from the failed connection attempt.
  EXPECT_EQ(0u, got.error().message().rfind("query session: " + refused, 0)) << got.error().message();
  Error appended = store_->Append("s", "t", {TextMessage("user", "lost")});
  EXPECT_EQ(0u, appended.message().rfind("append session messages: " + refused, 0)) << appended.message();
  auto created = store_->Create("s2", "app", "t", "u", api::JsonValue());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(0u, created.error().message().rfind("insert session: " + refused, 0)) << created.error().message();

  // Back: the very next operation works, on the same store.
  ASSERT_TRUE(Server().Resume().ok());
  // No wait or retry stands between Resume and this append, so the first attempt has to succeed.
  EXPECT_TRUE(store_->Append("s", "t", {TextMessage("user", "kept")}).ok());
  got = store_->Get("s", "t");
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "" : got.error().message());
  // Exactly one message: the append made during the outage was neither stored nor queued for
  // later.
  ASSERT_EQ(1u, (*got)->Messages.size());
  EXPECT_EQ("kept", (*got)->Messages[0].Content.StringOrEmpty());
}

TEST_F(PgStoreTest, UnreachableServerAtOpenNamesItWithoutThePassword) {
  // The host is a directory for a Unix socket, and the added suffix points it at one without a
  // server.
  const std::string dsn = "postgresql://orvane:hunter2-pw@/x?host=" + Server().Dir() + "-missing&port=1";
  auto store = NewStore(dsn, clock_);
  ASSERT_FALSE(store.has_value());
  const std::string& text = store.error().message();
  // The expected text drops the whole user part of the DSN, not just the password.
  EXPECT_EQ(0u, text.rfind("open session db: connect to postgresql:///x?host=" + Server().Dir() + "-missing&port=1: ", 0))
      << text;
  // The check above covers only the start of the text; this one searches all of it, including what
  // follows the prefix.
  EXPECT_EQ(std::string::npos, text.find("hunter2")) << text;
}

TEST_F(PgStoreTest, ANewerSchemaOfAnotherComponentOrVersionLeavesTheStoreWorking) {
  // What a newer gateway might have added: a column and a later version.
  ASSERT_TRUE(sql_->ExecScript("ALTER TABLE sessions ADD COLUMN summary TEXT; "
                               "INSERT INTO orvane_schema_version (component, version) VALUES ('sessions', 2)")
                  .ok());
  // This store sets up its schema against a database already recorded at version 2, which must not
  // count as a failure. The added column allows NULL, so inserts that do not name it still work.
  auto again = open();
  ASSERT_NE(nullptr, again);
  ASSERT_TRUE(again->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  EXPECT_TRUE(again->Append("s", "t", {TextMessage("user", "x")}).ok());
  EXPECT_EQ(1u, (*again->Get("s", "t"))->Messages.size());
}

}  // namespace
}  // namespace orvane::session
