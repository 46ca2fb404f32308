// Whole-process tests of gateways that keep their sessions in one PostgreSQL
// database: a conversation continued through either, appends from many
// clients through both, a server that cannot be reached at start, and one
// that goes away and comes back while the gateways run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/postgres_suite.h"
#include "tests/integration/harness.h"
#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// A gateway run in `dir` with `sessionDB` as its session store, for starts
// that must fail (the harness's Gateway waits for one that comes up).
std::unique_ptr<Process> startGateway(const TempDir& dir, const std::string& name, const std::string& sessionDB,
                                      const std::string& modelsYaml, std::vector<std::string> env = {}) {
  const std::string config =
      dir.Write(name + ".yaml", "server:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(FreePort()) +
                                    "\nstorage:\n  session_db: \"" + sessionDB + "\"\n" + modelsYaml);
  return std::make_unique<Process>(
      std::vector<std::string>{"/bin/sh", "-c", "cd '" + dir.path() + "' && exec '" + BinDir() +
                                                    "/orvane-gateway' -config '" + config + "'"},
      std::move(env));
}

// Two gateways on one database of the suite's server, which holds their keys
// beside the sessions: a key of tenant1 and one of tenant2, made through `a`.
class PostgresGatewaysTest : public testutil::PostgresSuite {
 protected:
  void SetUp() override {
    const std::string dsn = NewDatabase();
    ASSERT_FALSE(dsn.empty());
    const std::string models = "models:\n" + ModelYaml("e", "vllm", "mock?echo=1", mock_.url());
    a_ = std::make_unique<Gateway>(models, std::vector<GatewayKey>{KeyFor("app1", "tenant1"), KeyFor("app1", "tenant2")},
                                   "", std::vector<std::string>{}, std::vector<int>{}, dsn);
    b_ = std::make_unique<Gateway>(models, std::vector<GatewayKey>{}, "", std::vector<std::string>{},
                                   std::vector<int>{}, dsn);
  }

  HttpResponse call(Gateway& gw, const std::string& method, const std::string& path, const std::string& body = "",
                    std::size_t key = 0) {
    return Http(method, gw.url(path), body, {a_->AuthHeader(key)});
  }
  std::string createSession(Gateway& gw) {
    const auto resp = call(gw, "POST", "/v1/sessions", R"({"application_id":"app1"})");
    EXPECT_EQ(201, resp.status) << resp.body;
    return resp.Json().value("session_id", "");
  }
  HttpResponse chat(Gateway& gw, const std::string& sessionID, const std::string& text) {
    json body = UserChat("e", text);
    if (!sessionID.empty()) body["session_id"] = sessionID;
    return call(gw, "POST", "/v1/chat/completions", body.dump());
  }
  // The session's messages as "role:text".
  std::vector<std::string> history(Gateway& gw, const std::string& id) {
    const auto resp = call(gw, "GET", "/v1/sessions/" + id);
    EXPECT_EQ(200, resp.status) << resp.body;
    std::vector<std::string> out;
    const json doc = resp.Json();
    for (const json& m : doc["Messages"]) {
      out.push_back(m.value("role", "") + ":" + m.value("content", ""));
    }
    return out;
  }

  MockBackend mock_;
  std::unique_ptr<Gateway> a_;
  std::unique_ptr<Gateway> b_;
};

TEST_F(PostgresGatewaysTest, ConversationContinuedThroughEitherGatewaySeesTheWholeHistory) {
  const std::string id = createSession(*a_);
  const char* turns[] = {"one", "two", "three", "four"};
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    Gateway& via = i % 2 == 0 ? *a_ : *b_;
    const auto resp = chat(via, id, turns[i]);
    ASSERT_EQ(200, resp.status) << resp.body;
    // The backend got the history the other gateway stored.
    const json sent = MockLastBody(mock_)["messages"];
    ASSERT_EQ(expected.size() + 1, sent.size()) << sent.dump();
    expected.push_back(std::string("user:") + turns[i]);
    expected.push_back(std::string("assistant:") + turns[i]);
  }
  EXPECT_EQ(expected, history(*a_, id));
  // Both answer the read byte for byte alike.
  EXPECT_EQ(call(*a_, "GET", "/v1/sessions/" + id).body, call(*b_, "GET", "/v1/sessions/" + id).body);

  // Another tenant sees it through neither, and deleting it through either
  // removes it for both.
  EXPECT_EQ(400, call(*b_, "GET", "/v1/sessions/" + id, "", 1).status);
  EXPECT_EQ(200, call(*b_, "DELETE", "/v1/sessions/" + id, "", 1).status);
  EXPECT_EQ(200, call(*a_, "GET", "/v1/sessions/" + id).status);
  EXPECT_EQ(200, call(*b_, "DELETE", "/v1/sessions/" + id).status);
  EXPECT_EQ(400, call(*a_, "GET", "/v1/sessions/" + id).status);
}

TEST_F(PostgresGatewaysTest, EightClientsThroughBothGatewaysLoseDuplicateAndSplitNothing) {
  const std::string id = createSession(*b_);
  constexpr int kClients = 8;
  constexpr int kTurns = 4;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&, c] {
      int failed = 0;
      for (int t = 0; t < kTurns; ++t) {
        Gateway& via = (c + t) % 2 == 0 ? *a_ : *b_;
        if (chat(via, id, "c" + std::to_string(c) + "t" + std::to_string(t)).status != 200) ++failed;
      }
      return failed;
    }));
  }
  for (auto& f : clients) EXPECT_EQ(0, f.get());

  const std::vector<std::string> all = history(*a_, id);
  ASSERT_EQ(static_cast<std::size_t>(2 * kClients * kTurns), all.size());
  std::set<std::string> seen;
  std::vector<int> nextTurn(kClients, 0);
  for (std::size_t i = 0; i < all.size(); i += 2) {
    ASSERT_EQ(0u, all[i].rfind("user:c", 0)) << all[i];
    const std::string text = all[i].substr(5);
    // Each exchange whole: the answer right after its question.
    EXPECT_EQ("assistant:" + text, all[i + 1]);
    EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
    // A client's turns in the order it made them.
    const int c = std::stoi(text.substr(1, text.find('t') - 1));
    EXPECT_EQ("c" + std::to_string(c) + "t" + std::to_string(nextTurn[c]++), text);
  }
}

TEST_F(PostgresGatewaysTest, ServerAwayFailsSessionsOnlyAndGatewaysPickUpWhenItIsBack) {
  const std::string id = createSession(*a_);
  ASSERT_EQ(200, chat(*a_, id, "before").status);
  ASSERT_TRUE(Server().Stop().ok());

  for (Gateway* r : {a_.get(), b_.get()}) {
    // Requests without sessions are served; one with a session is answered
    // without its history, which it cannot save.
    EXPECT_EQ(200, chat(*r, "", "no session").status);
    EXPECT_EQ(200, chat(*r, id, "during").status);
    EXPECT_EQ(1u, MockLastBody(mock_)["messages"].size());
    EXPECT_EQ(400, call(*r, "GET", "/v1/sessions/" + id).status);
    const auto created = call(*r, "POST", "/v1/sessions", R"({"application_id":"app1"})");
    EXPECT_EQ(500, created.status) << created.body;
    EXPECT_NE(std::string::npos, ErrorOf(created).value("message", "").find("insert session: connect to "))
        << created.body;
  }
  EXPECT_FALSE(LogEvents(*a_, "session_save_error").empty()) << a_->process().Stdout();

  ASSERT_TRUE(Server().Resume().ok());
  ASSERT_EQ(200, chat(*b_, id, "after").status);
  EXPECT_EQ(3u, MockLastBody(mock_)["messages"].size());  // the history from before the outage
  EXPECT_EQ((std::vector<std::string>{"user:before", "assistant:before", "user:after", "assistant:after"}),
            history(*a_, id));
  EXPECT_TRUE(a_->process().Running());
  EXPECT_TRUE(b_->process().Running());
}

// A server that cannot be reached at start, and a database directory from
// the environment beside a PostgreSQL session store: the gateway ends with 1
// and says why in one line that never shows the password.
TEST(PostgresStartTest, RefusedStartsEndWithOneClearLine) {
  MockBackend mock;
  const std::string models = "models:\n" + ModelYaml("e", "vllm", "mock", mock.url());
  TempDir dir;
  const std::string unreachable =
      "postgresql://orvane:hunter2-pw@/orvane?host=" + dir.path() + "/no-server&port=5999";
  {
    const auto gw = startGateway(dir, "down", unreachable, models);
    ASSERT_EQ(1, gw->Wait(seconds(30)));
    std::vector<json> errors;
    for (const json& line : gw->JsonLines()) {
      if (line.value("level", "") == "ERROR") errors.push_back(line);
    }
    ASSERT_EQ(1u, errors.size()) << gw->Stdout() << gw->Stderr();
    EXPECT_EQ(0u, errors[0].value("reason", "").rfind("init session store: open session db: connect to postgresql:///"
                                                      "orvane?host=" + dir.path() + "/no-server&port=5999: ", 0))
        << errors[0].dump();
    EXPECT_EQ(std::string::npos, (gw->Stdout() + gw->Stderr()).find("hunter2"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/auth.db"));  // nothing made before the refusal
  }
  {
    const auto gw = startGateway(dir, "env", unreachable, models, {"ORVANE_DB_PATH=" + dir.path() + "/data"});
    ASSERT_EQ(1, gw->Wait(seconds(30)));
    const std::string err = gw->Stderr();
    EXPECT_NE(std::string::npos, err.find("config validation: ORVANE_DB_PATH is set but storage.session_db names a "
                                          "PostgreSQL server postgresql:///orvane?host="))
        << err;
    EXPECT_EQ(std::string::npos, (gw->Stdout() + err).find("hunter2"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data"));
  }
}

}  // namespace
}  // namespace orvane::testing
