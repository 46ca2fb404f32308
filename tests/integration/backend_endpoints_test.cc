// Whole-process tests of what the gateway tells its backends besides the
// request, and what it tells others about them: Ollama's keep_alive taken
// from a model's idle_unload_seconds on every kind of call, and endpoint
// credentials that reach the backend but never a client, a log line or
// /ready.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/integration/harness.h"
#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

TEST(OllamaResidencyTest, IdleUnloadSecondsRidesOnChatStreamAndEmbeddings) {
  MockBackend mock;
  const std::string resident = "    idle_unload_seconds: 300\n";
  const std::string embedding = "    kind: embedding\n";
  Gateway gw("models:\n" + ModelYaml("o", "ollama", "mock", mock.url()) + resident +
             ModelYaml("eo", "ollama", "mock", mock.url()) + resident + embedding +
             ModelYaml("plain", "ollama", "mock", mock.url()) +
             ModelYaml("eplain", "ollama", "mock", mock.url()) + embedding +
             ModelYaml("v", "vllm", "mock", mock.url()) + resident +
             ModelYaml("ev", "vllm", "mock", mock.url()) + resident + embedding);
  auto chat = [&](const std::string& model, bool stream) {
    json body = UserChat(model);
    if (stream) body["stream"] = true;
    return gw.Chat(body);
  };
  auto embed = [&](const std::string& model) {
    return Http("POST", gw.url("/v1/embeddings"), json{{"model", model}, {"input", "alpha"}}.dump(),
                {gw.AuthHeader()});
  };
  struct Case {
    const char* name;
    std::function<HttpResponse()> call;
    const char* wantKeepAlive;  // nullptr: the body has none
  };
  const Case cases[] = {
      {"ollama chat", [&] { return chat("o", false); }, "300s"},
      {"ollama stream", [&] { return chat("o", true); }, "300s"},
      {"ollama embeddings", [&] { return embed("eo"); }, "300s"},
      {"ollama chat without the setting", [&] { return chat("plain", false); }, nullptr},
      {"ollama stream without the setting", [&] { return chat("plain", true); }, nullptr},
      {"ollama embeddings without the setting", [&] { return embed("eplain"); }, nullptr},
      {"vllm chat", [&] { return chat("v", false); }, nullptr},
      {"vllm stream", [&] { return chat("v", true); }, nullptr},
      {"vllm embeddings", [&] { return embed("ev"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse resp = c.call();
    ASSERT_EQ(200, resp.status) << resp.body;
    const json sent = MockLastBody(mock);
    ASSERT_TRUE(sent.is_object()) << sent;
    if (c.wantKeepAlive == nullptr) {
      EXPECT_FALSE(sent.contains("keep_alive")) << sent;
    } else {
      EXPECT_EQ(c.wantKeepAlive, sent.value("keep_alive", "")) << sent;
    }
  }
  ExpectStillServing(gw);
}

// A backend reached through an endpoint with user-info: the credentials are
// sent (the mock answers), and when the backend cannot be reached, neither the
// client's error, the ERROR log line, /ready nor the metrics name them.
TEST(EndpointCredentialsTest, PasswordNeverLeavesTheConnection) {
  MockBackend mock;
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  const std::string live = mock.url().substr(std::string("http://").size());
  Gateway gw("models:\n" + ModelYaml("down", "vllm", "mock", "http://alice:s3cret@" + dead + "/") +
             ModelYaml("odown", "ollama", "mock", "http://bob:s3cret@" + dead) +
             ModelYaml("up", "vllm", "mock", "http://carol:s3cret@" + live));

  const HttpResponse ok = gw.Chat(UserChat("up"));
  EXPECT_EQ(200, ok.status) << ok.body;

  for (const std::string model : {"down", "odown"}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(model + (stream ? " stream" : ""));
      json body = UserChat(model);
      if (stream) body["stream"] = true;
      const HttpResponse failed = gw.Chat(body);
      EXPECT_GE(failed.status, 500) << failed.body;
      EXPECT_EQ(std::string::npos, failed.body.find("s3cret")) << failed.body;
    }
  }

  const HttpResponse ready = Http("GET", gw.url("/ready"));
  EXPECT_EQ(503, ready.status);
  EXPECT_NE(std::string::npos, ready.body.find("http://" + dead)) << ready.body;  // still says where
  EXPECT_EQ(std::string::npos, ready.body.find("s3cret")) << ready.body;

  std::vector<json> failures;
  ASSERT_TRUE(Eventually(
      [&] {
        failures = LogEvents(gw, "backend_error");
        return failures.size() >= 4;
      },
      seconds(5)))
      << gw.process().Stdout();
  for (const json& f : failures) {
    EXPECT_EQ("ERROR", f.value("level", ""));
    const std::string endpoint = f["extra"].value("endpoint", "");
    EXPECT_TRUE(endpoint == "http://" + dead + "/" || endpoint == "http://" + dead) << f;
    EXPECT_NE(std::string::npos, f.value("reason", "").find("http://" + dead)) << f;
  }
  EXPECT_EQ(std::string::npos, gw.process().Stdout().find("s3cret"));
  EXPECT_EQ(std::string::npos, gw.process().Stderr().find("s3cret"));
  EXPECT_EQ(std::string::npos, gw.Metrics().find("s3cret"));
  ExpectStillServing(gw);
}

}  // namespace
}  // namespace orvane::testing
