// What every session store does, run against each: a SQLite file and a
// PostgreSQL database of a server the test starts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/json.h"
#include "internal/session/store.h"
#include "internal/session/store_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/postgres.h"
#include "internal/testutil/postgres_suite.h"
#include "internal/testutil/temp_dir.h"
#include "pkg/api/codec.h"

namespace orvane::session {
namespace {

using api::TextMessage;

// Keeps object keys in the order written, so a test can see what a store does to that order. Bad
// text records a failure and gives null rather than ending the test.
api::JsonValue parseOrdered(std::string_view text) {
  auto parsed = platform::json::ParseOrdered(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return api::JsonValue(parsed.value_or(nullptr));
}

// A SQLite file in a directory of its own.
class SqliteLocation {
 public:
  platform::Result<std::string> Location() {
    if (dir_.Path().empty()) return platform::Error::New("mkdtemp failed");
    return "sqlite://" + (dir_.Path() / "sessions.db").string();
  }

 private:
  // A member rather than a local of Location(), so the directory object lives as long as the
  // fixture that uses its path.
  testutil::TempDir dir_;
};

// A fresh database on the program's shared PostgreSQL server.
class PostgresLocation {
 public:
  platform::Result<std::string> Location() {
    auto server = testutil::SharedPostgres();
    if (!server) return server.error();
    // Another suite of the program may have stopped it for an outage.
    if (platform::Error err = (*server)->Resume(); !err.ok()) return err;
    // Tests reuse ids such as "s", so each needs a database to itself on the shared server.
    return (*server)->NewDatabase();
  }
};

// Opens its store through NewStore, so the choice by location is tested as well. The test bodies
// write this->store_ because the base class depends on the type parameter, and a plain member name
// would not be found there.
template <class Location>
class StoreContractTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so a body can use store_ without a null
  // check.
  void SetUp() override {
    auto location = where_.Location();
    ASSERT_TRUE(location.has_value()) << location.error().message();
    location_ = *location;
    auto store = NewStore(location_, clock_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }

  // A failed read and a missing session both give false, but the failed read also fails the test.
  bool exists(const std::string& id, const std::string& tenant) {
    auto got = store_->Get(id, tenant);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.has_value() && got->has_value();
  }

  // Members are destroyed in reverse order: the store goes first, before the clock it was given by
  // reference and the location of its database. Keep store_ last.
  Location where_;
  std::string location_;
  testutil::FakeClock clock_;
  std::unique_ptr<Store> store_;
};

using Locations = testing::Types<SqliteLocation, PostgresLocation>;
class LocationNames {
 public:
  // Supplies the suite name's suffix, as in StoreContractTest/Sqlite. Any type other than
  // SqliteLocation is called Postgres, so a third location needs its own case.
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, SqliteLocation> ? "Sqlite" : "Postgres";
  }
};
TYPED_TEST_SUITE(StoreContractTest, Locations, LocationNames);

TYPED_TEST(StoreContractTest, CreatedSessionReadsBackWithItsConfigAndWholeSecondTimes) {
  this->clock_.Advance(std::chrono::milliseconds(1500));  // a fraction that must not be stored
  auto created = this->store_->Create("s1", "app", "t", "user", parseOrdered(R"({"b":1,"a":[true]})"));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_TRUE(this->store_->Create("s2", "app", "t", "", api::JsonValue()).has_value());

  // Follows the steps of WholeSecondsNow: local time with the fraction cut off, not rounded up.
  platform::WallTime expected = platform::LocalTime(this->clock_.Now());
  expected.nanos = 0;
  EXPECT_EQ(expected, created->CreatedAt);
  EXPECT_EQ(expected, created->LastActive);

  const Session s1 = mustGet(*this->store_, "s1");
  EXPECT_EQ("s1", s1.ID);
  EXPECT_EQ("app", s1.ApplicationID);
  EXPECT_EQ("t", s1.TenantID);
  EXPECT_EQ("user", s1.UserID);
  EXPECT_TRUE(s1.Messages.empty());
  // A config's key order is not kept: b goes in first, but a comes back first, because
  // DecodeConfig parses into nlohmann::json, whose objects sort their keys.
  EXPECT_EQ(R"({"a":[true],"b":1})", marshal(api::EncodeJsonValue(s1.Config)));
  EXPECT_EQ(expected, s1.CreatedAt);
  EXPECT_EQ(expected, s1.LastActive);

  const Session s2 = mustGet(*this->store_, "s2");
  EXPECT_EQ("", s2.UserID);
  // The absent config is stored as the text "null", which DecodeConfig turns back into absent
  // because it is not an object.
  EXPECT_TRUE(s2.Config.IsNull());
}

TYPED_TEST(StoreContractTest, ExchangesAppendWholeInOrderAndReadBackUnchanged) {
  ASSERT_TRUE(this->store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  const platform::WallTime created = mustGet(*this->store_, "s").CreatedAt;
  this->clock_.Advance(std::chrono::seconds(90));

  api::Message parts = TextMessage("user", "");
  // PostgreSQL text cannot hold a zero byte and jsonb refuses this escape, so the content must be
  // kept in a form that survives both. The keys y and x are out of alphabetical order to show up
  // any sorting.
  parts.Content = parseOrdered(R"([{"type":"text","text":"zero \u0000 byte","z":{"y":1,"x":2}}])");
  api::Message nothing = TextMessage("assistant", "");
  // Null content differs from the empty string set on the line before, and must not come back as
  // "".
  nothing.Content = api::JsonValue();
  const std::vector<api::Message> first = {TextMessage("system", "be <brief> & kind"), parts,
                                           TextMessage("assistant", "h\xc3\xa9 \xf0\x9f\x99\x82 \"q\" \\")};
  const std::vector<api::Message> second = {TextMessage("user", "again"), nothing};
  ASSERT_TRUE(this->store_->Append("s", "t", first).ok());
  ASSERT_TRUE(this->store_->Append("s", "t", second).ok());

  std::vector<api::Message> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const Session s = mustGet(*this->store_, "s");
  EXPECT_EQ(marshal(api::EncodeMessages(all)), marshal(api::EncodeMessages(s.Messages)));
  // Looks for the escape itself, since the comparison above would also pass if the encoder dropped
  // the zero byte from both sides.
  EXPECT_NE(std::string::npos, marshal(api::EncodeMessages(s.Messages)).find(R"(zero \u0000 byte)"));
  EXPECT_EQ(created, s.CreatedAt);
  // Advancing by whole seconds leaves the clock's fraction as it was, so cutting it off both times
  // gives a difference of exactly 90.
  EXPECT_EQ(created.unixSeconds + 90, s.LastActive.unixSeconds);
}

// A session imported reads back exactly as it was given, times included; an
// id that exists already is left as it is, so a copy run twice stores once.
TYPED_TEST(StoreContractTest, ImportedSessionsReadBackAsGivenAndOnlyOnce) {
  // Created before "a-moved" is imported, and for another tenant, so the List check below can tell
  // id order from insertion order and sees both tenants.
  ASSERT_TRUE(this->store_->Create("b-live", "app", "t2", "u", api::JsonValue()).has_value());
  api::Message parts = TextMessage("user", "");
  parts.Content = parseOrdered(R"([{"type":"text","text":"zero \u0000","z":{"y":1,"x":2}}])");
  Session moved;
  moved.ID = "a-moved";
  moved.ApplicationID = "app";
  moved.TenantID = "t";
  moved.UserID = "user";
  moved.Messages = {TextMessage("system", "be <brief>"), parts, TextMessage("assistant", "h\xc3\xa9")};
  moved.Config = parseOrdered(R"({"b":1,"a":[true]})");
  // Nanos are 0 because stored times carry whole seconds; a fraction would not read back equal.
  moved.CreatedAt = platform::WallTime{1700000000, 0, 3600};
  moved.LastActive = platform::WallTime{1700000090, 0, 3600};

  auto stored = this->store_->Import(moved);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_TRUE(*stored);
  auto again = moved;
  // One message short of the first import: if the second call overwrote the session, two messages
  // would be read back below instead of three.
  again.Messages.pop_back();
  stored = this->store_->Import(again);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_FALSE(*stored);

  const Session s = mustGet(*this->store_, "a-moved");
  EXPECT_EQ("user", s.UserID);
  EXPECT_EQ(marshal(api::EncodeMessages(moved.Messages)), marshal(api::EncodeMessages(s.Messages)));
  EXPECT_EQ(R"({"a":[true],"b":1})", marshal(api::EncodeJsonValue(s.Config)));
  EXPECT_EQ(moved.CreatedAt, s.CreatedAt);
  EXPECT_EQ(moved.LastActive, s.LastActive);
  // Appends continue after the imported messages.
  ASSERT_TRUE(this->store_->Append("a-moved", "t", {TextMessage("user", "more")}).ok());
  // Three imported messages plus the one appended.
  EXPECT_EQ(4u, mustGet(*this->store_, "a-moved").Messages.size());

  auto listed = this->store_->List();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ((std::vector<SessionRef>{{"a-moved", "t"}, {"b-live", "t2"}}), *listed);
}

TYPED_TEST(StoreContractTest, AnotherTenantsSessionIsUnknownToEveryOperation) {
  ASSERT_TRUE(this->store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  ASSERT_TRUE(this->store_->Append("s", "t", {TextMessage("user", "mine")}).ok());
  // The right id with a wrong tenant, the right id with an empty tenant, and an unknown id. All
  // three must give the same answers, so a caller cannot learn that another tenant's id exists.
  const struct {
    const char* id;
    const char* tenant;
  } strangers[] = {{"s", "other"}, {"s", ""}, {"nope", "t"}};
  for (const auto& c : strangers) {
    SCOPED_TRACE(std::string(c.id) + " for " + c.tenant);
    EXPECT_FALSE(this->exists(c.id, c.tenant));
    EXPECT_EQ(std::string("session not found: ") + c.id,
              this->store_->Append(c.id, c.tenant, {TextMessage("user", "theirs")}).message());
    EXPECT_TRUE(this->store_->Delete(c.id, c.tenant).ok());
  }
  // Delete reported success to the strangers, so only reading as the owner shows that nothing was
  // removed or added.
  const Session s = mustGet(*this->store_, "s");
  ASSERT_EQ(1u, s.Messages.size());
  EXPECT_EQ("mine", s.Messages[0].Content.StringOrEmpty());
}

TYPED_TEST(StoreContractTest, DeletedSessionIsGoneForGoodAndItsIdFree) {
  ASSERT_TRUE(this->store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  ASSERT_TRUE(this->store_->Append("s", "t", {TextMessage("user", "old")}).ok());
  EXPECT_TRUE(this->store_->Delete("s", "t").ok());
  EXPECT_TRUE(this->store_->Delete("s", "t").ok());
  EXPECT_FALSE(this->exists("s", "t"));
  EXPECT_EQ("session not found: s", this->store_->Append("s", "t", {TextMessage("user", "x")}).message());
  // The id may be taken again, and starts with no messages.
  ASSERT_TRUE(this->store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  // Messages left behind by Delete would reappear here as "old".
  EXPECT_TRUE(mustGet(*this->store_, "s").Messages.empty());
}

TYPED_TEST(StoreContractTest, CreatingAnExistingIdFailsAndKeepsTheFirst) {
  ASSERT_TRUE(this->store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  auto again = this->store_->Create("s", "other", "t2", "u", api::JsonValue());
  ASSERT_FALSE(again.has_value());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // database's own wording open.
  EXPECT_EQ(0u, again.error().message().rfind("insert session: ", 0)) << again.error().message();
  EXPECT_EQ("app", mustGet(*this->store_, "s").ApplicationID);
  // Ids are unique across tenants: the failed Create must not give t2 a session "s" either.
  EXPECT_FALSE(this->exists("s", "t2"));
}

TYPED_TEST(StoreContractTest, ConcurrentExchangesLoseNothingAndNeverInterleave) {
  ASSERT_TRUE(this->store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  constexpr int kThreads = 8;
  constexpr int kExchanges = 10;
  constexpr int kPerExchange = 3;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kExchanges; ++i) {
        std::vector<api::Message> exchange;
        for (int m = 0; m < kPerExchange; ++m) {
          // The text names its origin: "2:7:1" is message 1 of exchange 7 from thread 2.
          exchange.push_back(TextMessage("user", std::to_string(t) + ":" + std::to_string(i) + ":" + std::to_string(m)));
        }
        if (!this->store_->Append("s", "t", exchange).ok()) ++failures[t];
        // Reads at exchanges 0, 3, 6 and 9 mix with the other threads' appends and must not fail
        // either.
        if (i % 3 == 0 && !this->store_->Get("s", "t").has_value()) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(0, f);

  const Session s = mustGet(*this->store_, "s");
  // 8 * 10 * 3 = 240 messages. Fatal, because the loop below indexes at + m and relies on the size
  // being a multiple of three.
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kExchanges * kPerExchange), s.Messages.size());
  std::vector<int> nextOfThread(kThreads, 0);
  // Takes one exchange per turn. If the head is "2:7:0", then t is 2, and nextOfThread[2] must
  // have reached 7 for the expected prefix "2:7:" to match all three messages.
  for (std::size_t at = 0; at < s.Messages.size(); at += kPerExchange) {
    const std::string& head = s.Messages[at].Content.StringOrEmpty();
    const int t = std::stoi(head.substr(0, head.find(':')));
    const std::string exchange = std::to_string(t) + ":" + std::to_string(nextOfThread[t]++) + ":";
    // An exchange's messages sit together, and each thread's exchanges in the
    // order it sent them.
    for (int m = 0; m < kPerExchange; ++m) {
      EXPECT_EQ(exchange + std::to_string(m), s.Messages[at + m].Content.StringOrEmpty());
    }
  }
}

TYPED_TEST(StoreContractTest, EveryOperationAfterCloseFailsCleanly) {
  ASSERT_TRUE(this->store_->Create("s", "app", "t", "u", api::JsonValue()).has_value());
  EXPECT_TRUE(this->store_->Close().ok());
  EXPECT_TRUE(this->store_->Close().ok());
  auto created = this->store_->Create("s2", "app", "t", "u", api::JsonValue());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(0u, created.error().message().rfind("insert session: ", 0)) << created.error().message();
  auto got = this->store_->Get("s", "t");
  // Must be an error: nullopt from a closed store would read as "no such session".
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(0u, got.error().message().rfind("query session: ", 0)) << got.error().message();
  EXPECT_FALSE(this->store_->Append("s", "t", {TextMessage("user", "x")}).ok());
  platform::Error deleted = this->store_->Delete("s", "t");
  EXPECT_EQ(0u, deleted.message().rfind("delete session: ", 0)) << deleted.message();
}

TYPED_TEST(StoreContractTest, OpeningAgainKeepsTheSessions) {
  ASSERT_TRUE(this->store_->Create("kept", "app", "t", "u", parseOrdered(R"({"k":"v"})")).has_value());
  ASSERT_TRUE(this->store_->Append("kept", "t", {TextMessage("user", "hello")}).ok());
  ASSERT_TRUE(this->store_->Close().ok());
  // Same location as SetUp used, so creating the schema where needed must leave existing rows
  // alone.
  auto reopened = NewStore(this->location_, this->clock_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  auto got = (*reopened)->Get("kept", "t");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(1u, (*got)->Messages.size());
  EXPECT_EQ(R"({"k":"v"})", marshal(api::EncodeJsonValue((*got)->Config)));
}

}  // namespace
}  // namespace orvane::session
