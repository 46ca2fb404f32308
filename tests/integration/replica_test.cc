// Whole-process tests of what lets several gateways stand behind one load
// balancer: each names itself on every answer and in every task id it hands
// out, so a task's later requests can be sent to the replica that holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/testutil/postgres.h"
#include "internal/testutil/postgres_suite.h"
#include "tests/integration/harness.h"
#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

constexpr const char* kReplica = "X-Orvane-Replica";

std::string modelsYaml(const MockBackend& mock) {
  return LimitsYaml(2, 10, 3000, 5000) + "models:\n" + ModelYaml("m1", "vllm", "mock", mock.url()) +
         ModelYaml("slow", "vllm", "mock?first_byte_delay_ms=1000", mock.url());
}

GatewayKey adminKey() {
  GatewayKey key;
  key.app = "ops";
  key.admin = true;
  return key;
}

// Answers of every kind, on both listeners: a success, a refused key, an
// unknown route, a refused body, a model call, the admin API, and a request
// the HTTP server refuses before any handler sees it.
TEST(ReplicaTest, EveryAnswerOfBothListenersNamesTheReplica) {
  MockBackend mock;
  const int adminPort = FreePort();
  Gateway gw(modelsYaml(mock), {GatewayKey{}, adminKey()},
             "  replica_id: gw-a\n  admin_api: true\n  admin_port: " + std::to_string(adminPort) + "\n");
  const std::string admin = "http://127.0.0.1:" + std::to_string(adminPort);
  struct Case {
    const char* name;
    HttpResponse resp;
    int status;
  };
  const Case cases[] = {
      {"health", Http("GET", gw.url("/health")), 200},
      {"no key", Http("GET", gw.url("/v1/models")), 401},
      {"models", gw.Get("/v1/models"), 200},
      {"unknown route", gw.Get("/v1/nothing-here"), 404},
      {"invalid JSON", Http("POST", gw.url("/v1/chat/completions"), "{", {gw.AuthHeader()}), 400},
      {"chat", gw.Chat(UserChat("m1")), 200},
      {"admin list", Http("GET", admin + "/v1/admin/keys", "", {gw.AuthHeader(1)}), 200},
      {"admin without admin key", Http("GET", admin + "/v1/admin/keys", "", {gw.AuthHeader(0)}), 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, c.resp.status) << c.resp.body;
    EXPECT_EQ("gw-a", c.resp.Header(kReplica));
  }
  for (const int port : {gw.port(), adminPort}) {
    RawConnection conn(port);
    conn.Send("GET /health HTTP/1.1\r\n\r\n");  // no Host
    const HttpResponse refused = conn.ReadResponse(std::chrono::seconds(5));
    EXPECT_EQ(400, refused.status);
    EXPECT_EQ("gw-a", refused.Header(kReplica));
  }
}

// A configured replica id and the default "<host>:<port>" both begin the ids
// of the tasks that replica holds, and the id finds its task again, also with
// the colon percent-encoded as some clients send it.
TEST(ReplicaTest, TaskIDsBeginWithTheReplicaAndFindTheirTask) {
  MockBackend mock;
  Gateway named(modelsYaml(mock), {GatewayKey{}}, "  replica_id: gw1.example.com\n");
  Gateway unnamed(modelsYaml(mock));
  struct Case {
    Gateway& gw;
    std::string replica;
    std::string encoded;  // the replica as the path carries it
  };
  const std::string unnamedID = DefaultReplicaID(unnamed);
  const Case cases[] = {
      {named, "gw1.example.com", "gw1.example.com"},
      {unnamed, unnamedID, unnamedID.substr(0, unnamedID.rfind(':')) + "%3A" + std::to_string(unnamed.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replica);
    auto running = ChatAsync(c.gw, UserChat("slow"));
    const std::string id = NthQueuedTaskID(c.gw, 1);
    ASSERT_TRUE(IsTaskIDOf(c.replica, id)) << id;
    const std::string uuid = id.substr(c.replica.size() + 1);
    for (const std::string& path : {"/v1/tasks/" + id, "/v1/tasks/" + c.encoded + "." + uuid}) {
      const HttpResponse view = c.gw.Get(path);
      EXPECT_EQ(200, view.status) << path << ": " << view.body;
      EXPECT_EQ(id, view.Json().value("task_id", "")) << path;
      EXPECT_EQ(c.replica, view.Header(kReplica));
    }
    const HttpResponse answer = running.get();
    ASSERT_EQ(200, answer.status) << answer.body;
    EXPECT_EQ(id, answer.Json().value("task_id", ""));
    EXPECT_EQ(c.replica, answer.Header(kReplica));
  }
}

// The nginx example of the README as written, its addresses swapped for two
// local replicas and its port for a free one.
std::string readmeNginxConfig(const TempDir& dir, int listenPort, int portA, int portB) {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const std::size_t open = readme.find("```nginx\n");
  EXPECT_NE(std::string::npos, open) << "README has no nginx example";
  if (open == std::string::npos) return "";
  const std::size_t from = open + 9;
  std::string example = readme.substr(from, readme.find("```", from) - from);
  auto swap = [&example](const std::string& was, const std::string& now) {
    const std::size_t at = example.find(was);
    EXPECT_NE(std::string::npos, at) << was;
    for (std::size_t i = at; i != std::string::npos; i = example.find(was, i + now.size())) {
      example.replace(i, was.size(), now);
    }
  };
  swap("10.0.0.11:8080", "127.0.0.1:" + std::to_string(portA));
  swap("10.0.0.12:8080", "127.0.0.1:" + std::to_string(portB));
  swap("listen 80;", "listen 127.0.0.1:" + std::to_string(listenPort) + ";");
  const std::string& d = dir.path();
  return "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
         "/error.log;\nevents {}\nhttp {\naccess_log off;\nclient_body_temp_path " + d +
         "/body;\nproxy_temp_path " + d + "/proxy;\nfastcgi_temp_path " + d + "/fastcgi;\nuwsgi_temp_path " + d +
         "/uwsgi;\nscgi_temp_path " + d + "/scgi;\n" + example + "}\n";
}

// Behind the README's nginx example, two replicas on one database: any
// request may go to either, and a task's own requests always reach the
// replica its id names.
TEST(ReplicaTest, TheReadmesNginxExampleSendsATaskToTheReplicaItNames) {
  auto server = testutil::PostgresServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto dsn = (*server)->NewDatabase();
  ASSERT_TRUE(dsn.has_value()) << dsn.error().message();
  MockBackend mock;
  Gateway a(modelsYaml(mock), {GatewayKey{}}, "  replica_id: gw-a:8080\n", {}, {}, *dsn);
  Gateway b(modelsYaml(mock), {}, "  replica_id: gw-b:8080\n", {}, {}, *dsn);
  TempDir dir;
  const int port = FreePort();
  const std::string conf = dir.Write("nginx.conf", readmeNginxConfig(dir, port, a.port(), b.port()));
  Process nginx({"/usr/sbin/nginx", "-p", dir.path(), "-c", conf, "-e", dir.path() + "/error.log"});
  const std::string front = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(Eventually([&] { return Http("GET", front + "/health").status == 200; }, std::chrono::seconds(10)))
      << nginx.Stderr();

  std::set<std::string> served;
  for (int i = 0; i < 6; ++i) served.insert(Http("GET", front + "/v1/models", "", {a.AuthHeader()}).Header(kReplica));
  EXPECT_EQ((std::set<std::string>{"gw-a:8080", "gw-b:8080"}), served) << "requests are balanced";

  for (Gateway* holder : {&a, &b}) {
    const std::string replica = holder == &a ? "gw-a:8080" : "gw-b:8080";
    SCOPED_TRACE(replica);
    // The key lives in the shared database; only `a` made it.
    auto running = std::async(std::launch::async, [&] {
      return Http("POST", holder->url("/v1/chat/completions"), UserChat("slow").dump(),
                  {a.AuthHeader(), "Content-Type: application/json"});
    });
    const std::string id = NthQueuedTaskID(*holder, 1);
    ASSERT_TRUE(IsTaskIDOf(replica, id)) << id;
    for (int i = 0; i < 4; ++i) {
      const HttpResponse view = Http("GET", front + "/v1/tasks/" + id, "", {a.AuthHeader()});
      EXPECT_EQ(200, view.status) << view.body;
      EXPECT_EQ(replica, view.Header(kReplica));
    }
    EXPECT_EQ(200, running.get().status);
  }
}

// Runs orvane-keys with `args` and gives what it printed, without the last
// line end.
std::string keyTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinDir() + "/orvane-keys"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process tool(argv);
  EXPECT_EQ(0, tool.Wait(std::chrono::seconds(20))) << tool.Stderr();
  std::string out = tool.Stdout();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Replicas whose keys live in one database of the suite's PostgreSQL server.
class ReplicaKeysTest : public testutil::PostgresSuite {};

// Two replicas on one PostgreSQL database serve the same keys: a key
// disabled through one replica's admin API, or created or deleted with
// orvane-keys, counts on every replica within two seconds (the one that made
// a change through its admin API at once).
TEST_F(ReplicaKeysTest, KeyChangesThroughOneReplicaOrTheToolReachEveryReplicaWithinTwoSeconds) {
  const std::string dsn = NewDatabase();
  ASSERT_FALSE(dsn.empty());
  MockBackend mock;
  const int adminPort = FreePort();
  Gateway a(modelsYaml(mock), {GatewayKey{}, adminKey()},
            "  replica_id: gw-a\n  admin_api: true\n  admin_port: " + std::to_string(adminPort) + "\n", {}, {}, dsn);
  Gateway b(modelsYaml(mock), {}, "  replica_id: gw-b\n", {}, {}, dsn);
  const std::string admin = "http://127.0.0.1:" + std::to_string(adminPort);

  auto status = [](Gateway& gw, const std::string& key) {
    return Http("GET", gw.url("/v1/models"), "", {"Authorization: Bearer " + key}).status;
  };
  // Waits until `gw` answers `key` with `want`; how long that took.
  auto takes = [&](Gateway& gw, const std::string& key, int want) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return status(gw, key) == want; }, std::chrono::seconds(6)))
        << gw.port() << " never answered " << want;
    return std::chrono::steady_clock::now() - start;
  };
  const auto limit = std::chrono::milliseconds(2500);  // the 2 s poll and one reload
  const std::string first = a.keys()[0];
  EXPECT_EQ(200, status(b, first)) << "a key made for one replica is every replica's";

  const HttpResponse disabled =
      Http("PATCH", admin + "/v1/admin/keys/1", R"({"enabled":false})", {a.AuthHeader(1)});
  ASSERT_EQ(200, disabled.status) << disabled.body;
  EXPECT_EQ(401, status(a, first)) << "the replica that made the change refuses at once";
  EXPECT_LE(takes(b, first, 401), limit);

  const std::string made = keyTool({"create", "--db", dsn, "--app", "late", "--tenant", "tenant1", "--name", "n"});
  ASSERT_EQ(0u, made.rfind("orv-", 0)) << made;
  EXPECT_LE(takes(a, made, 200), limit);
  EXPECT_LE(takes(b, made, 200), limit);

  const std::string listed = keyTool({"list", "--db", dsn});
  EXPECT_NE(std::string::npos, listed.find("\n3\tlate\t")) << listed;
  (void)keyTool({"delete", "--db", dsn, "--id", "3"});
  EXPECT_LE(takes(a, made, 401), limit);
  EXPECT_LE(takes(b, made, 401), limit);
  EXPECT_EQ("1", keyTool({"count-enabled", "--db", dsn})) << "the admin key is left";
}

// With PostgreSQL away the gateway goes on serving the keys it last loaded,
// key operations fail naming the cause, and once the server is back a key
// made meanwhile elsewhere counts within two seconds.
TEST_F(ReplicaKeysTest, WithPostgreSQLAwayKeysLastLoadedServeAndKeyOperationsFail) {
  const std::string dsn = NewDatabase();
  ASSERT_FALSE(dsn.empty());
  MockBackend mock;
  const int adminPort = FreePort();
  Gateway gw(modelsYaml(mock), {GatewayKey{}, adminKey()},
             "  admin_api: true\n  admin_port: " + std::to_string(adminPort) + "\n", {}, {}, dsn);
  const std::string admin = "http://127.0.0.1:" + std::to_string(adminPort);

  ASSERT_TRUE(Server().Stop().ok());
  ASSERT_TRUE(Eventually([&] { return !LogEvents(gw, "keys_reload_error").empty(); }, std::chrono::seconds(5)))
      << gw.process().Stdout();
  EXPECT_EQ(200, gw.Get("/v1/models").status) << "the keys last loaded still admit";
  const HttpResponse listed = Http("GET", admin + "/v1/admin/keys", "", {gw.AuthHeader(1)});
  EXPECT_EQ(500, listed.status) << listed.body;
  EXPECT_EQ(0u, ErrorOf(listed).value("message", "").rfind("list keys: ", 0)) << listed.body;

  ASSERT_TRUE(Server().Resume().ok());
  const std::string made = keyTool({"create", "--db", dsn, "--app", "late", "--tenant", "tenant1", "--name", "n"});
  ASSERT_EQ(0u, made.rfind("orv-", 0)) << made;
  EXPECT_TRUE(Eventually([&] { return Http("GET", gw.url("/v1/models"), "", {"Authorization: Bearer " + made}).status == 200; },
                         std::chrono::milliseconds(2500)));
  ExpectStillServing(gw);
}

}  // namespace
}  // namespace orvane::testing
