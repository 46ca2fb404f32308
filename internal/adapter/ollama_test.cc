#include "internal/adapter/ollama.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stop_token>

#include "internal/adapter/test_helpers.h"
#include "internal/testutil/stub_backend.h"

namespace orvane::adapter {
namespace {

using testing::Chat;
using testing::Drain;
using testing::ExpectChunks;
using testing::Msg;
using testutil::StubBackend;

std::string value(const std::string& content, bool done = false) {
  return R"({"model":"llama3","created_at":"2024-01-01T00:00:00Z","message":{"role":"assistant","content":")" +
         content + R"("},"done":)" + (done ? "true" : "false") + "}\n";
}
std::string doneValue(int in, int out) {
  return R"({"model":"llama3","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop",)"
         R"("prompt_eval_count":)" +
         std::to_string(in) + R"(,"eval_count":)" + std::to_string(out) + "}\n";
}

StubBackend::Reply ndjson(const std::string& body, std::size_t step = 0) {
  return testing::ChunkedReply("application/x-ndjson", body, step);
}

TEST(OllamaAdapterTest, SendsOptionsWithEveryPresentValue) {
  struct Case {
    std::string name;
    std::int64_t maxTokens;
    std::optional<double> temperature, topP;
    std::string wantOptions;
  };
  const Case cases[] = {
      {"nothing optional", 0, std::nullopt, std::nullopt, "{}"},
      {"greedy decoding reaches the server", 0, 0.0, std::nullopt, R"({"temperature":0.0})"},
      {"zero top_p too", -1, std::nullopt, 0.0, R"({"top_p":0.0})"},
      {"all", 64, 0.7, 0.9, R"({"temperature":0.7,"top_p":0.9,"num_predict":64})"},
  };
  StubBackend stub;
  stub.SetReply(StubBackend::Text(R"({"message":{"content":"x"},"done":true})"));
  auto adapter = NewOllamaAdapter(stub.URL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest req = Chat("llama3");
    req.MaxTokens = c.maxTokens;
    req.Temperature = c.temperature;
    req.TopP = c.topP;
    ASSERT_TRUE(adapter->ChatCompletion(platform::Context(), req).has_value());
    EXPECT_EQ(R"({"model":"llama3","messages":[{"role":"user","content":"hi"}],"stream":false,"options":)" +
                  c.wantOptions + "}",
              stub.Requests().back().Body);
  }
}

TEST(OllamaAdapterTest, EachExchangeUsesItsPathMethodAndHeaders) {
  StubBackend stub;
  stub.SetHandler([](const StubBackend::Request& r) {
    if (r.Path == "/api/tags") return StubBackend::Text(R"({"models":[]})");
    if (nlohmann::json::parse(r.Body)["stream"] == true) return ndjson(doneValue(1, 1));
    return StubBackend::Text(R"({"message":{"content":"x"},"done":true})");
  });
  auto adapter = NewOllamaAdapter(stub.URL() + "///");
  EXPECT_EQ(stub.URL(), adapter->Endpoint());
  EXPECT_EQ("ollama", adapter->Name());
  EXPECT_TRUE(adapter->Cancel("anything").ok());

  ChatRequest req = Chat();
  req.Messages = {Msg("system", "s"), {"user", api::JsonValue(nlohmann::json::parse(R"([{"type":"image"}])"))}};
  ASSERT_TRUE(adapter->ChatCompletion(platform::Context(), req).has_value());
  auto stream = adapter->ChatCompletionStream(platform::Context(), req);
  ASSERT_TRUE(stream.has_value());
  Drain(**stream);
  EXPECT_TRUE(adapter->HealthCheck(platform::Context()).ok());
  ASSERT_TRUE(adapter->ListModels(platform::Context()).has_value());

  const auto reqs = stub.Requests();
  ASSERT_EQ(4u, reqs.size());
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ("POST /api/chat", reqs[i].Method + " " + reqs[i].Path);
    EXPECT_EQ("application/json", reqs[i].Header("Content-Type"));
    EXPECT_FALSE(reqs[i].Has("Accept"));
    EXPECT_EQ(std::string(R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":""}],)") +
                  R"("stream":)" + (i == 0 ? "false" : "true") + R"(,"options":{}})",
              reqs[i].Body);
  }
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ("GET /api/tags", reqs[i].Method + " " + reqs[i].Path);
    EXPECT_EQ("", reqs[i].Body);
  }
  for (const auto& r : reqs) EXPECT_FALSE(r.Has("Authorization"));
}

TEST(OllamaAdapterTest, AnswersMapToResponsesOrDecodeErrors) {
  const testing::AnswerCase cases[] = {
      {"complete, a length limit still reads stop",
       R"({"model":"llama3","message":{"role":"assistant","content":"Hi"},"done":true,"done_reason":"length",)"
       R"("prompt_eval_count":12,"eval_count":4})",
       "Hi", "stop", "llama3", 12, 4, ""},
      {"counts left out", R"({"model":"llama3","message":{"content":"Hi"},"done":true})", "Hi", "stop", "llama3", 0,
       0, ""},
      {"not JSON", "oops", "", "", "", 0, 0, "decode ollama response: "},
      {"wrong type", R"({"done":"yes"})", "", "", "", 0, 0,
       R"(decode ollama response: "done": want boolean, got string)"},
  };
  StubBackend stub;
  auto adapter = NewOllamaAdapter(stub.URL());
  testing::ExpectAnswers(*adapter, stub, cases);
}

TEST(OllamaAdapterTest, ListModelsReadsNames) {
  StubBackend stub;
  stub.SetReply(StubBackend::Text(R"({"models":[{"name":"llama3:8b","size":1},{"name":"qwen2:7b"}]})"));
  auto adapter = NewOllamaAdapter(stub.URL());
  auto models = adapter->ListModels(platform::Context());
  ASSERT_TRUE(models.has_value()) << models.error().message();
  ASSERT_EQ(2u, models->size());
  EXPECT_EQ("llama3:8b", (*models)[0].Name);
  EXPECT_EQ("qwen2:7b", (*models)[1].Name);
  EXPECT_EQ(0, (*models)[0].ContextWindow);
}

TEST(OllamaAdapterTest, StreamsFollowTheValuesOfTheBody) {
  const std::string big = R"({"message":{"content":")" + std::string(1 << 20, 'x') + "\"}}\n";
  const testing::StreamCase cases[] = {
      {"pieces then done with counts", value("Hel") + value("lo") + doneValue(5, 2), {"+Hel", "+lo", "end stop 5 2"}},
      {"done value's content is not forwarded", value("a") + value("tail", true), {"+a", "end stop 0 0"}},
      {"clean end without done", value("a") + value("b"), {"+a", "+b", "end stop 0 0"}},
      {"empty body", "", {"end stop 0 0"}},
      {"empty content produces nothing", value("") + value("a") + value(""), {"+a", "end stop 0 0"}},
      {"values spread over lines, several per line, any whitespace",
       "{\"message\":\n {\"content\":\"a\"}\n}\r\n\t" + value("b").substr(0, value("b").size() - 1) + " " +
           value("c") + "\n\n",
       {"+a", "+b", "+c", "end stop 0 0"}},
      {"null value is skipped", "null\n" + value("a"), {"+a", "end stop 0 0"}},
      {"cut inside a value", value("a") + R"({"message":{"content":"b)", {"+a", "error: decode stream chunk: unexpected EOF"}},
      {"malformed value", value("a") + "{\"message\" 1}\n" + value("never"), {"+a", "error: decode stream chunk: *"}},
      {"not JSON at all", "hello\n", {"error: decode stream chunk: *"}},
      {"wrong type", R"({"message":{"content":1}})", {R"(error: decode stream chunk: "message.content": want string, got number)"}},
      {"error value from the backend", value("a") + R"({"error":"model runner crashed"})" + "\n" + value("never"),
       {"+a", "error: backend stream error: model runner crashed"}},
      {"value over 1 MiB", value("a") + big + value("never"), {"+a", "error: decode stream chunk: value exceeds 1048576 bytes"}},
  };
  StubBackend stub;
  auto adapter = NewOllamaAdapter(stub.URL());
  testing::ExpectStreams(*adapter, stub, "application/x-ndjson", cases, 5);
}

TEST(OllamaAdapterTest, CancelSignalIsSeenAfterTheNextValue) {
  StubBackend stub;
  auto adapter = NewOllamaAdapter(stub.URL());
  std::stop_source cancelled;
  cancelled.request_stop();
  ChatRequest req = Chat();
  req.CancelCh = cancelled.get_token();
  stub.SetReply(ndjson(value("a") + value("b") + doneValue(1, 1)));
  auto stream = adapter->ChatCompletionStream(platform::Context(), req);
  ASSERT_TRUE(stream.has_value());
  ExpectChunks({"end cancelled 0 0"}, Drain(**stream));
}

}  // namespace
}  // namespace orvane::adapter
