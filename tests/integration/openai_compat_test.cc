// Whole-process tests of what OpenAI's clients rely on beyond plain chat: tool
// calls carried through a conversation, reasoning, stream usage, request
// options as each backend kind receives them, embeddings, model lookup, and
// the statuses and headers that tell clients whether to retry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/helpers.h"
#include "tests/integration/harness.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::seconds;

// The requests the stand-in backend received, oldest first, each with its
// path and its body (member order kept).
std::vector<ordered_json> MockRequests(const MockBackend& mock) {
  const auto resp = Http("GET", mock.url() + "/mock/requests");
  const ordered_json doc = ParseOrdered(resp.body);
  std::vector<ordered_json> out;
  if (doc.is_object() && doc.contains("requests")) {
    for (const auto& r : doc["requests"]) out.push_back(r);
  }
  return out;
}

ordered_json LastMockRequest(const MockBackend& mock) {
  auto all = MockRequests(mock);
  return all.empty() ? ordered_json() : all.back()["body"];
}

// A chat request sent as written: the gateway must keep the member order of
// what it passes on, so the body is not re-sorted on the way.
HttpResponse ChatOrdered(Gateway& gw, const ordered_json& body) {
  return Http("POST", gw.url("/v1/chat/completions"), body.dump(), {gw.AuthHeader()});
}

json StoredMessages(Gateway& gw, const std::string& id) {
  const auto resp = gw.Get("/v1/sessions/" + id);
  return resp.Json()["Messages"];
}

// A tool whose parameter schema lists "unit" before "city": the order models
// see steers the order they fill fields in, so it must arrive as sent.
const char* kTools =
    R"([{"type":"function","function":{"name":"get_weather","parameters":{"type":"object",)"
    R"("properties":{"unit":{"type":"string"},"city":{"type":"string"}},"required":["city"]}}}])";

std::string ModelsWithBothKinds(const MockBackend& mock, const std::string& suffix) {
  return ModelYaml("v", "vllm", "mock" + suffix, mock.url()) + ModelYaml("o", "ollama", "mock" + suffix, mock.url());
}

// A call to a tool, answered by the client in the next turn through the same
// session: the backend sees the call and its answer in order, each in its own
// protocol, and the conversation keeps both.
TEST(OpenAIToolsTest, ToolCallRoundTripThroughASession) {
  MockBackend mock;
  Gateway gw("models:\n" + ModelsWithBothKinds(mock, "?tool_calls=1&reply=It%20is%20sunny."));
  for (const std::string model : {"v", "o"}) {
    SCOPED_TRACE(model);
    const std::string session = CreateSession(gw);
    ordered_json body = UserChat(model, "Weather in Paris?");
    body["tools"] = ordered_json::parse(kTools);
    body["session_id"] = session;
    const auto first = ChatOrdered(gw, body);
    ASSERT_EQ(200, first.status) << first.body;
    const json choice = first.Json()["choices"][0];
    EXPECT_EQ("tool_calls", choice["finish_reason"]);
    EXPECT_TRUE(choice["message"]["content"].is_null()) << first.body;
    ASSERT_EQ(1u, choice["message"]["tool_calls"].size()) << first.body;
    const json call = choice["message"]["tool_calls"][0];
    EXPECT_EQ("function", call["type"]);
    EXPECT_EQ("get_weather", call["function"]["name"]);
    EXPECT_EQ(json::parse(R"({"city":"Paris"})"), json::parse(call["function"]["arguments"].get<std::string>()));
    const std::string callID = call["id"];
    EXPECT_EQ(model == "v" ? "call_mock_0" : callID.substr(0, 5), model == "v" ? callID : "call_");

    // The schema arrived in its own order.
    const ordered_json sent = LastMockRequest(mock);
    EXPECT_EQ(ordered_json::parse(kTools), sent["tools"]) << sent.dump();

    // The answer is kept as given: null content and the call.
    json stored = StoredMessages(gw, session);
    ASSERT_EQ(2u, stored.size()) << stored;
    EXPECT_TRUE(stored[1]["content"].is_null());
    EXPECT_EQ(call, stored[1]["tool_calls"][0]);

    json answer = {{"model", model},
                   {"session_id", session},
                   {"tools", json::parse(kTools)},
                   {"messages", {{{"role", "tool"}, {"tool_call_id", callID}, {"content", "sunny, 21 C"}}}}};
    const auto second = gw.Chat(answer);
    ASSERT_EQ(200, second.status) << second.body;
    EXPECT_EQ("It is sunny.", second.Json()["choices"][0]["message"]["content"]);
    EXPECT_EQ("stop", second.Json()["choices"][0]["finish_reason"]);

    const ordered_json history = LastMockRequest(mock)["messages"];
    ASSERT_EQ(3u, history.size()) << history.dump();
    EXPECT_EQ("user", history[0]["role"]);
    EXPECT_EQ("assistant", history[1]["role"]);
    EXPECT_EQ("tool", history[2]["role"]);
    if (model == "v") {
      EXPECT_EQ(callID, history[1]["tool_calls"][0]["id"]);
      EXPECT_EQ(callID, history[2]["tool_call_id"]);
    } else {
      // Ollama takes arguments as an object and names the tool an answer is from.
      EXPECT_EQ(ordered_json::parse(R"({"city":"Paris"})"), history[1]["tool_calls"][0]["function"]["arguments"]);
      EXPECT_EQ("get_weather", history[2]["tool_name"]);
      EXPECT_EQ("sunny, 21 C", history[2]["content"]);
    }
    stored = StoredMessages(gw, session);
    ASSERT_EQ(4u, stored.size()) << stored;
    EXPECT_EQ("tool", stored[2]["role"]);
    EXPECT_EQ("It is sunny.", stored[3]["content"]);
  }
}

// Streamed calls come as deltas with their index; reasoning as its own delta;
// asked for, the usage comes in one more event with no choices. The
// conversation keeps the call whole.
TEST(OpenAIToolsTest, StreamedToolCallsReasoningAndUsage) {
  MockBackend mock;
  Gateway gw("models:\n" + ModelsWithBothKinds(mock, "?tool_calls=1&reasoning=Let%20me%20see"));
  for (const std::string model : {"v", "o"}) {
    SCOPED_TRACE(model);
    const std::string session = CreateSession(gw);
    json body = UserChat(model, "Weather?");
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    body["tools"] = json::parse(kTools);
    body["session_id"] = session;
    const auto resp = gw.Chat(body);
    ASSERT_EQ(200, resp.status) << resp.body;
    const auto events = EventPayloads(resp.body);
    ASSERT_GE(events.size(), 4u) << resp.body;
    EXPECT_EQ("[DONE]", events.back());

    std::string reasoning, arguments, name;
    for (std::size_t i = 0; i + 2 < events.size(); ++i) {
      const json delta = json::parse(events[i])["choices"][0]["delta"];
      reasoning += delta.value("reasoning_content", "");
      if (!delta.contains("tool_calls")) continue;
      for (const json& d : delta["tool_calls"]) {
        EXPECT_EQ(0, d["index"]);
        name += d["function"].value("name", "");
        arguments += d["function"].value("arguments", "");
      }
    }
    EXPECT_EQ("Let me see", reasoning);
    EXPECT_EQ("get_weather", name);
    EXPECT_EQ(json::parse(R"({"city":"Paris"})"), json::parse(arguments));

    const json closing = json::parse(events[events.size() - 3]);
    EXPECT_EQ("tool_calls", closing["choices"][0]["finish_reason"]);
    const json usage = json::parse(events[events.size() - 2]);
    EXPECT_EQ(json::array(), usage["choices"]);
    EXPECT_GT(usage["usage"]["prompt_tokens"].get<long>(), 0) << events[events.size() - 2];
    EXPECT_EQ(usage["usage"]["prompt_tokens"].get<long>() + usage["usage"]["completion_tokens"].get<long>(),
              usage["usage"]["total_tokens"].get<long>());

    const json stored = StoredMessages(gw, session);
    ASSERT_EQ(2u, stored.size()) << stored;
    EXPECT_TRUE(stored[1]["content"].is_null());
    EXPECT_EQ("get_weather", stored[1]["tool_calls"][0]["function"]["name"]);
    EXPECT_EQ(json::parse(R"({"city":"Paris"})"),
              json::parse(stored[1]["tool_calls"][0]["function"]["arguments"].get<std::string>()));
  }
}

// Each backend kind receives the options in its own terms; the limit a
// client asks for goes by OpenAI's names too.
TEST(OpenAIOptionsTest, OptionsReachEachBackendKindInItsOwnTerms) {
  MockBackend mock;
  Gateway gw("models:\n" + ModelYaml("v", "vllm", "mock", mock.url()) + ModelYaml("o", "ollama", "mock", mock.url(), 128, 6144) +
             ModelYaml("quiet", "vllm", "mock", mock.url()) + "    stream_usage: false\n");

  // Streams ask an OpenAI-compatible server for usage unless its model says
  // the server refuses stream_options.
  for (const std::string model : {"v", "quiet"}) {
    json stream = UserChat(model);
    stream["stream"] = true;
    ASSERT_EQ(200, gw.Chat(stream).status);
    const ordered_json sent = LastMockRequest(mock);
    EXPECT_EQ(model == "v", sent.contains("stream_options")) << sent.dump();
  }

  json body = UserChat("v");
  body["max_tokens"] = 7;
  body["stop"] = "END";
  body["seed"] = 11;
  body["response_format"] = {{"type", "json_object"}};
  ASSERT_EQ(200, gw.Chat(body).status);
  ordered_json sent = LastMockRequest(mock);
  EXPECT_EQ(7, sent["max_tokens"]);
  EXPECT_EQ("END", sent["stop"]);
  EXPECT_EQ(11, sent["seed"]);
  EXPECT_EQ(ordered_json::parse(R"({"type":"json_object"})"), sent["response_format"]);

  // max_output_tokens wins over max_completion_tokens, which wins over max_tokens.
  body["max_completion_tokens"] = 9;
  ASSERT_EQ(200, gw.Chat(body).status);
  EXPECT_EQ(9, LastMockRequest(mock)["max_tokens"]);
  body["max_output_tokens"] = 5;
  ASSERT_EQ(200, gw.Chat(body).status);
  EXPECT_EQ(5, LastMockRequest(mock)["max_tokens"]);

  body = UserChat("o");
  body["max_tokens"] = 7;
  body["stop"] = "END";
  body["seed"] = 11;
  body["frequency_penalty"] = 0.5;
  body["messages"] = json::parse(
      R"([{"role":"user","content":[{"type":"text","text":"What is this?"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}])");
  ordered_json withSchema = body;
  withSchema["response_format"] = ordered_json::parse(
      R"({"type":"json_schema","json_schema":{"name":"w","schema":{"type":"object","properties":{"b":{},"a":{}}}}})");
  ASSERT_EQ(200, ChatOrdered(gw, withSchema).status);
  sent = LastMockRequest(mock);
  EXPECT_EQ(ordered_json::parse(R"({"num_predict":7,"stop":["END"],"seed":11,"frequency_penalty":0.5,"num_ctx":6144})"),
            sent["options"]);
  EXPECT_EQ(ordered_json::parse(R"({"type":"object","properties":{"b":{},"a":{}}})"), sent["format"]);
  EXPECT_EQ("What is this?", sent["messages"][0]["content"]);
  EXPECT_EQ(ordered_json::parse(R"(["iVBORw0KGgo="])"), sent["messages"][0]["images"]);
}

// A backend refusing the request itself (400/404/422) is the client's to mend:
// 400 with the backend's text, no fallback, nothing on the breaker. A backend
// that fails (500) still falls back.
TEST(OpenAIErrorsTest, BackendRefusalsAre400WithoutFallbackOrBreaker) {
  MockBackend primary;
  MockBackend backup;
  Gateway gw(TouchyBreakerYaml() + "routing:\n  overload_strategy: [\"backup_edge_node\"]\n" + "models:\n" +
             ModelYaml("bad", "vllm", "mock?status=422", primary.url()) +
             ModelYaml("down", "vllm", "mock?status=500", primary.url()) +
             ModelYaml("fo", "ollama", "mock?reply=from%20ollama", backup.url()) +
             ModelYaml("fv", "vllm", "mock?reply=from%20vllm", backup.url()));
  for (int i = 0; i < 3; ++i) {
    const auto resp = gw.Chat(UserChat("bad"));
    EXPECT_EQ(400, resp.status) << resp.body;
    const json err = ErrorOf(resp);
    EXPECT_EQ("INVALID_REQUEST", err["code"]);
    EXPECT_EQ("invalid_request_error", err["type"]);
    EXPECT_EQ(0u, err["message"].get<std::string>().rfind("vllm returned status 422: ", 0)) << resp.body;
  }
  EXPECT_EQ(0, MockStat(backup, "chat_requests"));
  EXPECT_EQ(0, gw.Metric(RequestsTotal("circuit_open")));

  // A failure falls back; a candidate that would refuse the request (Ollama
  // cannot give logprobs) is passed over for one that can serve it.
  json body = UserChat("down");
  body["logprobs"] = true;
  const auto degraded = gw.Chat(body);
  ASSERT_EQ(200, degraded.status) << degraded.body;
  EXPECT_TRUE(degraded.Json().value("degraded", false));
  EXPECT_EQ("from vllm", degraded.Json()["choices"][0]["message"]["content"]);
  EXPECT_EQ(true, LastMockRequest(backup)["logprobs"]);
}

// The statuses and headers that steer clients' retries.
TEST(OpenAIErrorsTest, RetryHeadersAndNotFoundStatuses) {
  MockBackend mock;
  Gateway gw(LimitsYaml(4, 10, 3000, 500) + TouchyBreakerYaml() + "models:\n" +
                 ModelYaml("slow", "vllm", "mock?first_byte_delay_ms=3000", mock.url()) +
                 ModelYaml("down", "vllm", "mock?status=500", mock.url()) + ModelYaml("ok", "vllm", "mock", mock.url()),
             {KeyFor("app1", "tenant1"), KeyFor("narrow", "tenant1", "ok")});

  const auto timedOut = gw.Chat(UserChat("slow"));
  EXPECT_EQ(408, timedOut.status) << timedOut.body;
  EXPECT_EQ("false", timedOut.Header("x-should-retry"));
  EXPECT_EQ("server_error", ErrorOf(timedOut)["type"]);

  // Two failures of two outcomes open the breaker for 60 s.
  (void)gw.Chat(UserChat("down"));
  const auto open = gw.Chat(UserChat("ok"));
  EXPECT_EQ(503, open.status) << open.body;
  EXPECT_EQ("circuit breaker open, please retry later", ErrorOf(open)["message"]);
  const int retryAfter = std::stoi(open.Header("retry-after").empty() ? "0" : open.Header("retry-after"));
  EXPECT_GE(retryAfter, 55);
  EXPECT_LE(retryAfter, 60);

  // Models: one by name, 404 for an unknown one and one the key may not use.
  const auto model = gw.Get("/v1/models/ok");
  ASSERT_EQ(200, model.status) << model.body;
  EXPECT_EQ((std::vector<std::string>{"id", "object", "created", "owned_by"}), MemberOrder(model.body));
  EXPECT_EQ("ok", model.Json()["id"]);
  for (const auto& [path, key] : std::vector<std::pair<std::string, std::size_t>>{{"/v1/models/nope", 0}, {"/v1/models/slow", 1}}) {
    SCOPED_TRACE(path);
    const auto missing = gw.Get(path, key);
    EXPECT_EQ(404, missing.status) << missing.body;
    EXPECT_EQ("MODEL_NOT_FOUND", ErrorOf(missing)["code"]);
  }
  EXPECT_EQ(200, gw.Get("/v1/models/ok", 1).status);
  ExpectStillServing(gw);
}

// Embeddings: admitted like a chat request, answered as floats or as the
// base64 of little-endian float32 values (the official client's default),
// never from another model.
TEST(OpenAIEmbeddingsTest, FloatAndBase64AgreeForBothKindsAndNothingFallsBack) {
  MockBackend mock;
  const std::string embedding = "    kind: embedding\n";
  Gateway gw("routing:\n  overload_strategy: [\"backup_edge_node\"]\nmodels:\n" +
             ModelYaml("ev", "vllm", "mock", mock.url()) + embedding +
             ModelYaml("eo", "ollama", "mock", mock.url(), 128, 2048) + embedding +
             ModelYaml("broken", "vllm", "mock?status=500", mock.url()) + embedding +
             ModelYaml("chat", "vllm", "mock", "http://127.0.0.1:" + std::to_string(FreePort())));
  auto embed = [&](const json& body) { return Http("POST", gw.url("/v1/embeddings"), body.dump(), {gw.AuthHeader()}); };
  for (const std::string model : {"ev", "eo"}) {
    SCOPED_TRACE(model);
    const auto floats = embed({{"model", model}, {"input", {"alpha", "beta"}}});
    ASSERT_EQ(200, floats.status) << floats.body;
    const json f = floats.Json();
    EXPECT_EQ((std::vector<std::string>{"object", "data", "model", "usage"}), MemberOrder(floats.body));
    EXPECT_EQ("list", f["object"]);
    EXPECT_EQ(model, f["model"]);
    ASSERT_EQ(2u, f["data"].size());
    EXPECT_EQ(1, f["data"][1]["index"]);
    EXPECT_EQ("embedding", f["data"][0]["object"]);
    EXPECT_EQ(8u, f["data"][0]["embedding"].size());
    EXPECT_NE(f["data"][0]["embedding"], f["data"][1]["embedding"]);
    EXPECT_EQ(f["usage"]["prompt_tokens"], f["usage"]["total_tokens"]);

    const auto packed = embed({{"model", model}, {"input", {"alpha", "beta"}}, {"encoding_format", "base64"}});
    ASSERT_EQ(200, packed.status) << packed.body;
    for (int i = 0; i < 2; ++i) {
      // Decode the little-endian float32 values and compare bit for bit.
      const std::string b64 = packed.Json()["data"][i]["embedding"];
      static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string bytes;
      unsigned buffer = 0;
      int bits = 0;
      for (char c : b64) {
        if (c == '=') break;
        buffer = (buffer << 6) | static_cast<unsigned>(kAlphabet.find(c));
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
      }
      ASSERT_EQ(4 * f["data"][i]["embedding"].size(), bytes.size());
      for (std::size_t k = 0; k < bytes.size() / 4; ++k) {
        std::uint32_t word = 0;
        for (int b = 0; b < 4; ++b) word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[4 * k + b])) << (8 * b);
        float value;
        std::memcpy(&value, &word, 4);
        EXPECT_EQ(f["data"][i]["embedding"][k].get<float>(), value);
      }
    }
  }
  // Ollama is sent the model's window, like every call for the model.
  EXPECT_EQ(ordered_json::parse(R"({"num_ctx":2048})"), LastMockRequest(mock)["options"]);

  struct Case {
    json body;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {{{"model", "chat"}, {"input", "x"}}, 400, "INVALID_REQUEST", "model chat is not an embedding model"},
      {{{"model", "nope"}, {"input", "x"}}, 404, "MODEL_NOT_FOUND", "logical model not found: nope"},
      {{{"model", "ev"}}, 400, "INVALID_REQUEST", "input must be a text or a non-empty list of texts or token lists"},
      {{{"model", "ev"}, {"input", json::array()}}, 400, "INVALID_REQUEST",
       "input must be a text or a non-empty list of texts or token lists"},
      {{{"model", "ev"}, {"input", "x"}, {"encoding_format", "int8"}}, 400, "INVALID_REQUEST",
       "encoding_format must be float or base64"},
      {{{"model", "eo"}, {"input", json::parse("[[1,2,3]]")}}, 400, "INVALID_REQUEST",
       "input: ollama models take a text or a list of texts"},
      {{{"input", "x"}}, 400, "INVALID_REQUEST", "model is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto resp = embed(c.body);
    EXPECT_EQ(c.status, resp.status) << resp.body;
    EXPECT_EQ(c.code, ErrorOf(resp)["code"]);
    EXPECT_EQ(c.message, ErrorOf(resp)["message"]);
  }
  // Token lists pass to an OpenAI-compatible server as they are; this one
  // refuses them (400), which the client is told as its own error.
  const auto tokens = embed({{"model", "ev"}, {"input", json::parse("[[1,2,3]]")}});
  EXPECT_EQ(ordered_json::parse("[[1,2,3]]"), LastMockRequest(mock)["input"]);
  EXPECT_EQ(400, tokens.status) << tokens.body;
  EXPECT_EQ(0u, ErrorOf(tokens)["message"].get<std::string>().rfind("vllm embeddings returned status 400", 0)) << tokens.body;

  const long before = MockStat(mock, "requests");
  const auto failed = embed({{"model", "broken"}, {"input", "x"}});
  EXPECT_EQ(503, failed.status) << failed.body;
  EXPECT_EQ("MODEL_UNAVAILABLE", ErrorOf(failed)["code"]);
  // One call to the broken model (and the stats read), no fallback anywhere.
  EXPECT_EQ(before + 2, MockStat(mock, "requests"));
  EXPECT_EQ(0, gw.Metric(RequestsTotal("overload_fallback")));
  ExpectStillServing(gw);
}

}  // namespace
}  // namespace orvane::testing
