#include "internal/adapter/vllm.h"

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

std::string event(const std::string& json) { return "data: " + json + "\n\n"; }
std::string piece(const std::string& text) {
  return event(R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":")" + text +
               R"("},"finish_reason":null}]})");
}
std::string finish(const std::string& reason, const std::string& usage = "") {
  return event(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":")" + reason + "\"}]" +
               (usage.empty() ? "" : ",\"usage\":" + usage) + "}");
}

// A reply with `body` cut into pieces of `step` bytes (0: one piece).
StubBackend::Reply streamReply(const std::string& body, std::size_t step = 0) {
  return testing::ChunkedReply("text/event-stream", body, step);
}

TEST(VLLMAdapterTest, SendsTheKeysThatArePresentInOrder) {
  struct Case {
    std::string name;
    std::int64_t maxTokens;
    std::optional<double> temperature, topP;
    std::string wantTail;
  };
  const Case cases[] = {
      {"nothing optional", 0, std::nullopt, std::nullopt, R"("stream":false})"},
      {"negative max tokens", -5, std::nullopt, std::nullopt, R"("stream":false})"},
      {"zero temperature is sent", 0, 0.0, std::nullopt, R"("stream":false,"temperature":0.0})"},
      {"all", 64, 0.7, 0.0, R"("stream":false,"max_tokens":64,"temperature":0.7,"top_p":0.0})"},
  };
  StubBackend stub;
  stub.SetReply(StubBackend::Text(R"({"choices":[]})"));
  auto adapter = NewVLLMAdapter(stub.URL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest req = Chat("qwen");
    req.MaxTokens = c.maxTokens;
    req.Temperature = c.temperature;
    req.TopP = c.topP;
    ASSERT_TRUE(adapter->ChatCompletion(platform::Context(), req).has_value());
    const auto sent = stub.Requests().back();
    EXPECT_EQ(R"({"model":"qwen","messages":[{"role":"user","content":"hi"}],)" + c.wantTail, sent.Body);
  }
}

TEST(VLLMAdapterTest, EachExchangeUsesItsPathMethodAndHeaders) {
  StubBackend stub;
  stub.SetHandler([](const StubBackend::Request& r) {
    if (r.Path == "/v1/models") return StubBackend::Text(R"({"data":[]})");
    if (nlohmann::json::parse(r.Body)["stream"] == true) return streamReply(event("[DONE]"));
    return StubBackend::Text(R"({"choices":[]})");
  });
  // Trailing slashes are dropped: exactly one "/" before "v1".
  auto adapter = NewVLLMAdapter(stub.URL() + "//");
  EXPECT_EQ(stub.URL(), adapter->Endpoint());
  EXPECT_EQ("vllm", adapter->Name());
  EXPECT_TRUE(adapter->Cancel("anything").ok());

  ASSERT_TRUE(adapter->ChatCompletion(platform::Context(), Chat()).has_value());
  auto stream = adapter->ChatCompletionStream(platform::Context(), Chat());
  ASSERT_TRUE(stream.has_value());
  Drain(**stream);
  EXPECT_TRUE(adapter->HealthCheck(platform::Context()).ok());
  ASSERT_TRUE(adapter->ListModels(platform::Context()).has_value());

  const auto reqs = stub.Requests();
  ASSERT_EQ(4u, reqs.size());
  EXPECT_EQ("POST /v1/chat/completions", reqs[0].Method + " " + reqs[0].Path);
  EXPECT_EQ("application/json", reqs[0].Header("Content-Type"));
  EXPECT_FALSE(reqs[0].Has("Accept"));
  EXPECT_EQ("POST /v1/chat/completions", reqs[1].Method + " " + reqs[1].Path);
  EXPECT_EQ("application/json", reqs[1].Header("Content-Type"));
  EXPECT_EQ("text/event-stream", reqs[1].Header("Accept"));
  EXPECT_NE(std::string::npos, reqs[1].Body.find(R"("stream":true)"));
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ("GET /v1/models", reqs[i].Method + " " + reqs[i].Path);
    EXPECT_FALSE(reqs[i].Has("Content-Type"));
    EXPECT_EQ("", reqs[i].Body);
  }
  for (const auto& r : reqs) EXPECT_FALSE(r.Has("Authorization"));
}

TEST(VLLMAdapterTest, NonTextContentIsSentEmptyInItsPlace) {
  StubBackend stub;
  stub.SetReply(StubBackend::Text(R"({"choices":[]})"));
  auto adapter = NewVLLMAdapter(stub.URL());
  ChatRequest req = Chat();
  req.Messages = {
      Msg("system", "be brief"),
      {"user", api::JsonValue(nlohmann::json::parse(R"([{"type":"text","text":"a <b>"}])"))},
      {"user", api::JsonValue(nlohmann::json::parse(R"({"k":1})"))},
      {"assistant", api::JsonValue(nlohmann::json(42))},
      {"user", api::JsonValue()},
      Msg("user", "x<y & z>"),
  };
  ASSERT_TRUE(adapter->ChatCompletion(platform::Context(), req).has_value());
  EXPECT_EQ(R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":""},)"
            R"({"role":"user","content":""},{"role":"assistant","content":""},{"role":"user","content":""},)"
            R"({"role":"user","content":"x\u003cy \u0026 z\u003e"}],"stream":false})",
            stub.Requests().back().Body);
}

TEST(VLLMAdapterTest, AnswersMapToResponsesOrDecodeErrors) {
  const testing::AnswerCase cases[] = {
      {"complete",
       R"({"id":"x","model":"qwen-7b","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},)"
       R"("finish_reason":"length"},{"index":1,"message":{"content":"other"}}],)"
       R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15},"extra":[1]})",
       "Hello", "length", "qwen-7b", 10, 5, ""},
      {"empty finish reason", R"({"choices":[{"message":{"content":"a"},"finish_reason":""}]})", "a", "stop", "", 0,
       0, ""},
      {"null finish reason and no usage", R"({"model":"m","choices":[{"message":{"content":"a"},"finish_reason":null}]})",
       "a", "stop", "m", 0, 0, ""},
      {"no choices", R"({"model":"m","choices":[],"usage":{"prompt_tokens":3}})", "", "stop", "m", 3, 0, ""},
      {"trailing text after the value", R"({"choices":[]} trailing)", "", "stop", "", 0, 0, ""},
      {"not JSON", "<html>", "", "", "", 0, 0, "decode vllm response: "},
      {"cut off", R"({"choices":[)", "", "", "", 0, 0, "decode vllm response: "},
      {"wrong type", R"({"choices":[{"message":{"content":7}}]})", "", "", "", 0, 0,
       R"(decode vllm response: "choices[0].message.content": want string, got number)"},
      {"fractional count", R"({"usage":{"prompt_tokens":1.5}})", "", "", "", 0, 0,
       R"(decode vllm response: "usage.prompt_tokens": want integer, got number)"},
      {"not an object", R"([1,2])", "", "", "", 0, 0, R"(decode vllm response: ".": want object, got array)"},
  };
  StubBackend stub;
  auto adapter = NewVLLMAdapter(stub.URL());
  testing::ExpectAnswers(*adapter, stub, cases);
}

TEST(VLLMAdapterTest, ListModelsReadsIdsAndContextLengths) {
  StubBackend stub;
  stub.SetReply(StubBackend::Text(
      R"({"object":"list","data":[{"id":"qwen","object":"model","max_model_len":32768},{"id":"llama"}]})"));
  auto adapter = NewVLLMAdapter(stub.URL());
  auto models = adapter->ListModels(platform::Context());
  ASSERT_TRUE(models.has_value()) << models.error().message();
  ASSERT_EQ(2u, models->size());
  EXPECT_EQ("qwen", (*models)[0].Name);
  EXPECT_EQ(32768, (*models)[0].ContextWindow);
  EXPECT_EQ("llama", (*models)[1].Name);
  EXPECT_EQ(0, (*models)[1].ContextWindow);
}

TEST(VLLMAdapterTest, StreamsFollowTheEventsOfTheBody) {
  const std::string bigLine = "data: " + std::string(1 << 20, 'x') + "\n";
  const testing::StreamCase cases[] = {
      {"pieces then finish with usage",
       piece("Hel") + piece("lo") + finish("stop", R"({"prompt_tokens":5,"completion_tokens":2,"total_tokens":7})") +
           event("[DONE]"),
       {"+Hel", "+lo", "end stop 5 2"}},
      {"no [DONE] and no finish reason", piece("a") + piece("b"), {"+a", "+b", "end stop 0 0"}},
      {"no data lines at all", ": keep-alive\n\nevent: ping\n\n", {"end stop 0 0"}},
      {"usage-only event is skipped",
       piece("a") + event(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":9}})") + event("[DONE]"),
       {"+a", "end stop 0 0"}},
      {"data: without the blank is skipped", "data:" + piece("x").substr(6) + piece("y"), {"+y", "end stop 0 0"}},
      {"other fields are skipped", "id: 1\nevent: message\nretry: 10\n" + piece("a"), {"+a", "end stop 0 0"}},
      {"content and finish reason in one event",
       event(R"({"choices":[{"delta":{"content":"all"},"finish_reason":"length"}]})") + piece("never"),
       {"+all", "end length 0 0"}},
      {"empty finish reason still ends", event(R"({"choices":[{"delta":{},"finish_reason":""}]})") + piece("never"),
       {"end  0 0"}},
      {"empty pieces are not sent", piece("") + event(R"({"choices":[{"delta":{"role":"assistant"}}]})") + piece("a"),
       {"+a", "end stop 0 0"}},
      {"[DONE] ends the stream", piece("a") + event("[DONE]") + piece("late"), {"+a", "end stop 0 0"}},
      {"CRLF line ends and a last line without a line feed",
       "data: " + piece("a").substr(6, piece("a").size() - 8) + "\r\n\r\ndata: [DONE]",
       {"+a", "end stop 0 0"}},
      {"invalid JSON", piece("a") + event("{not json"), {"+a", "error: decode stream chunk: *"}},
      {"trailing garbage after the event", event(R"({"choices":[]} x)"),
       {"error: decode stream chunk: invalid character 'x' after top-level value"}},
      {"wrong type in the event", event(R"({"choices":[{"delta":{"content":["a"]}}]})"),
       {R"(error: decode stream chunk: "choices[0].delta.content": want string, got array)"}},
      {"error object from the backend",
       piece("a") + event(R"({"error":{"object":"error","message":"out of memory","code":500}})") + piece("never"),
       {"+a", "error: backend stream error: out of memory"}},
      {"error object without message",
       event(R"({"error":{"code":500}})"), {R"(error: backend stream error: {"code":500})"}},
      {"line over 1 MiB", piece("a") + bigLine + piece("never"),
       {"+a", "error: stream read error: line exceeds 1048576 bytes"}},
  };
  StubBackend stub;
  auto adapter = NewVLLMAdapter(stub.URL());
  testing::ExpectStreams(*adapter, stub, "text/event-stream", cases, 7);
}

TEST(VLLMAdapterTest, CancelSignalIsSeenAtTheNextDataLineAfterDone) {
  StubBackend stub;
  auto adapter = NewVLLMAdapter(stub.URL());
  std::stop_source cancelled;
  cancelled.request_stop();
  ChatRequest req = Chat();
  req.CancelCh = cancelled.get_token();

  // "[DONE]" is honoured before the signal is looked at.
  stub.SetReply(streamReply(": comment\n\n" + event("[DONE]")));
  auto done = adapter->ChatCompletionStream(platform::Context(), req);
  ASSERT_TRUE(done.has_value());
  ExpectChunks({"end stop 0 0"}, Drain(**done));

  // Otherwise the first data line ends the stream, its content unsent.
  stub.SetReply(streamReply(piece("a") + piece("b")));
  auto first = adapter->ChatCompletionStream(platform::Context(), req);
  ASSERT_TRUE(first.has_value());
  ExpectChunks({"end cancelled 0 0"}, Drain(**first));
}

}  // namespace
}  // namespace orvane::adapter
