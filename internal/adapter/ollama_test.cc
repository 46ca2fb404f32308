/*
 * Runs the Ollama adapter on a test loop against a stub HTTP server and checks both sides of the
 * exchange: the request bytes the stub recorded and the response, chunks or error the caller gets.
 * Most tests set the stub's reply first, await a call through the loop, then read the latest
 * recorded request. Streams are compared as short descriptions, one string per chunk, so that
 * order and ending are checked together. Bodies are mostly compared as exact text, which makes
 * member order part of the expectation. The translation cases call the body builder directly and
 * need no server.
 */
#include "internal/adapter/ollama.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <stop_token>

#include "internal/adapter/test_helpers.h"
#include "internal/testutil/stub_backend.h"

namespace orvane::adapter {
namespace {

using testing::Chat;
using testing::ExpectChunks;
using testing::Msg;
using testing::StreamDescribed;
using testutil::StubBackend;

// One complete stream value, ended by a newline. The content is pasted in without escaping, so it
// must not hold quotes, backslashes or control characters. With done true it carries no counts and
// no done_reason, which is why such a stream is expected to end as "stop 0 0".
std::string value(const std::string& content, bool done = false) {
  return R"({"model":"llama3","created_at":"2024-01-01T00:00:00Z","message":{"role":"assistant","content":")" +
         content + R"("},"done":)" + (done ? "true" : "false") + "}\n";
}
// The terminal value with its token counts, prompt tokens first: doneValue(5, 2) is expected to
// end a stream as "end stop 5 2".
std::string doneValue(int in, int out) {
  return R"({"model":"llama3","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop",)"
         R"("prompt_eval_count":)" +
         std::to_string(in) + R"(,"eval_count":)" + std::to_string(out) + "}\n";
}

StubBackend::Reply ndjson(const std::string& body, std::size_t step = 0) {
  return testing::ChunkedReply("application/x-ndjson", body, step);
}

// Presence, not truth, decides whether a sampling option is sent: a temperature of 0.0 must appear
// in the body, while an absent one must not. MaxTokens differs, since both 0 and -1 mean no limit
// and leave "num_predict" out.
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
  testing::TestLoop loop;
  // One reply serves all the cases, as only the recorded request differs between them. It has no
  // model and no counts, and the adapter must accept that.
  stub.SetReply(StubBackend::Text(R"({"message":{"content":"x"},"done":true})"));
  auto adapter = NewOllamaAdapter(stub.URL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest req = Chat("llama3");
    req.MaxTokens = c.maxTokens;
    req.Temperature = c.temperature;
    req.TopP = c.topP;
    ASSERT_TRUE(loop.Run([&] { return adapter->ChatCompletion(platform::Context(), req); }).has_value());
    // The text is compared as sent, so this also pins the order temperature, top_p, num_predict,
    // and "options" being sent as {} when nothing is set.
    EXPECT_EQ(R"({"model":"llama3","messages":[{"role":"user","content":"hi"}],"stream":false,"options":)" +
                  c.wantOptions + "}",
              stub.Requests().back().Body);
  }
}

TEST(OllamaAdapterTest, EachExchangeUsesItsPathMethodAndHeaders) {
  StubBackend stub;
  testing::TestLoop loop;
  // Both chat calls use the same path, so the body's "stream" member picks the kind of reply. The
  // path test has to come first: the GET exchanges have empty bodies, and parsing an empty text as
  // JSON throws.
  stub.SetHandler([](const StubBackend::Request& r) {
    if (r.Path == "/api/tags") return StubBackend::Text(R"({"models":[]})");
    if (nlohmann::json::parse(r.Body)["stream"] == true) return ndjson(doneValue(1, 1));
    return StubBackend::Text(R"({"message":{"content":"x"},"done":true})");
  });
  // Several trailing slashes must all go, or the paths recorded below would begin with extra ones.
  auto adapter = NewOllamaAdapter(stub.URL() + "///");
  EXPECT_EQ(stub.URL(), adapter->Endpoint());
  EXPECT_EQ("ollama", adapter->Name());
  // Cancel must accept an identifier no task has, and it sends nothing: an exchange of its own
  // would break the count of four below.
  EXPECT_TRUE(adapter->Cancel("anything").ok());

  ChatRequest req = Chat();
  // The empty user message checks that "content":"" is still sent instead of being dropped.
  req.Messages = {Msg("system", "s"), Msg("user", "")};
  ASSERT_TRUE(loop.Run([&] { return adapter->ChatCompletion(platform::Context(), req); }).has_value());
  auto stream = StreamDescribed(loop, *adapter, platform::Context(), req);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_TRUE(loop.Run([&] { return adapter->HealthCheck(platform::Context()); }).ok());
  ASSERT_TRUE(loop.Run([&] { return adapter->ListModels(platform::Context()); }).has_value());

  // Requests are recorded in call order: 0 is the plain chat, 1 the stream, 2 the health check and
  // 3 the model list. The size is asserted before the indexing that relies on it.
  const auto reqs = stub.Requests();
  ASSERT_EQ(4u, reqs.size());
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ("POST /api/chat", reqs[i].Method + " " + reqs[i].Path);
    EXPECT_EQ("application/json", reqs[i].Header("Content-Type"));
    EXPECT_FALSE(reqs[i].Has("Accept"));
    // The two chat bodies may differ only in "stream", false for request 0 and true for request 1.
    EXPECT_EQ(std::string(R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":""}],)") +
                  R"("stream":)" + (i == 0 ? "false" : "true") + R"(,"options":{}})",
              reqs[i].Body);
  }
  // The health check and the model list share one endpoint and send no body.
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ("GET /api/tags", reqs[i].Method + " " + reqs[i].Path);
    EXPECT_EQ("", reqs[i].Body);
  }
  for (const auto& r : reqs) EXPECT_FALSE(r.Has("Authorization"));
}

TEST(OllamaAdapterTest, AnswersMapToResponsesOrDecodeErrors) {
  // Columns after the name: the server's body, then the expected content, finish reason, model,
  // prompt tokens, completion tokens and error. In the first row prompt_eval_count 12 and
  // eval_count 4 become 12 and 4, and counts the server leaves out read as 0. The "oops" row gives
  // just the adapter's prefix, the wrong type row the full text with the member's name.
  const testing::AnswerCase cases[] = {
      {"complete, a length limit reads length",
       R"({"model":"llama3","message":{"role":"assistant","content":"Hi"},"done":true,"done_reason":"length",)"
       R"("prompt_eval_count":12,"eval_count":4})",
       "Hi", "length", "llama3", 12, 4, ""},
      {"any other done reason reads stop",
       R"({"model":"llama3","message":{"content":"Hi"},"done":true,"done_reason":"unload"})", "Hi", "stop", "llama3",
       0, 0, ""},
      {"counts left out", R"({"model":"llama3","message":{"content":"Hi"},"done":true})", "Hi", "stop", "llama3", 0,
       0, ""},
      {"not JSON", "oops", "", "", "", 0, 0, "decode ollama response: "},
      {"wrong type", R"({"done":"yes"})", "", "", "", 0, 0,
       R"(decode ollama response: "done": want boolean, got string)"},
  };
  StubBackend stub;
  testing::TestLoop loop;
  auto adapter = NewOllamaAdapter(stub.URL());
  testing::ExpectAnswers(loop, *adapter, stub, cases);
}

TEST(OllamaAdapterTest, ListModelsReadsNames) {
  StubBackend stub;
  testing::TestLoop loop;
  // "size" stands for members the adapter does not read; they must be ignored, not rejected.
  stub.SetReply(StubBackend::Text(R"({"models":[{"name":"llama3:8b","size":1},{"name":"qwen2:7b"}]})"));
  auto adapter = NewOllamaAdapter(stub.URL());
  auto models = loop.Run([&] { return adapter->ListModels(platform::Context()); });
  ASSERT_TRUE(models.has_value()) << models.error().message();
  // An assertion, not an expectation, because the lines below index both entries.
  ASSERT_EQ(2u, models->size());
  EXPECT_EQ("llama3:8b", (*models)[0].Name);
  EXPECT_EQ("qwen2:7b", (*models)[1].Name);
  EXPECT_EQ(0, (*models)[0].ContextWindow);
}

TEST(OllamaAdapterTest, StreamsFollowTheValuesOfTheBody) {
  // The content alone is 1048576 bytes, the whole limit; the 26 bytes of JSON around it push the
  // value over. The limit therefore counts the value's text, not just its content.
  const std::string big = R"({"message":{"content":")" + std::string(1 << 20, 'x') + "\"}}\n";
  // In the descriptions "+x" is a text piece, "end" is followed by the finish reason and the two
  // token counts, and "*" covers error text the case does not pin down. The body's end is a clean
  // finish when it falls between values, even in an empty body, but an error inside one. Nothing
  // may follow an error, hence the value "never" placed after several of them. The whitespace case
  // cuts the newline off value("b") so that two values share a line.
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
      {"long value within the limit", value(std::string(300000, 'y')) + doneValue(1, 1),
       {"+" + std::string(300000, 'y'), "end stop 1 1"}},
      {"value over 1 MiB", value("a") + big + value("never"), {"+a", "error: decode stream chunk: value exceeds 1048576 bytes"}},
  };
  StubBackend stub;
  testing::TestLoop loop;
  auto adapter = NewOllamaAdapter(stub.URL());
  testing::ExpectStreams(loop, *adapter, stub, "application/x-ndjson", cases, 5);
}

// Indexes count through the whole stream, not per value: the first value's calls get 0 and 1, so
// the call in the next value gets 2. A client that merges deltas by index would otherwise mix up
// different calls.
TEST(OllamaAdapterTest, StreamedToolCallsComeWholeWithIndexAndGeneratedIDs) {
  const std::string calls =
      R"({"model":"llama3","message":{"role":"assistant","content":"","thinking":"plan",)"
      R"("tool_calls":[{"function":{"name":"a","arguments":{"x":1}}},{"function":{"name":"b","arguments":{}}}]},"done":false})"
      "\n";
  // This call has no "arguments" member at all, and the client must still receive the text "{}".
  const std::string more = R"({"message":{"content":"","tool_calls":[{"function":{"name":"c"}}]},"done":false})"
                           "\n";
  // "~plan" is the thinking, which arrives in the same chunk as the two calls of its value. The
  // stream ends as "tool_calls" although the server said "stop", because calls were seen earlier.
  // The done values here have no "message", which must not be an error.
  const testing::StreamCase cases[] = {
      {"calls, then done",
       calls + more + R"({"done":true,"done_reason":"stop","prompt_eval_count":3,"eval_count":2})" + "\n",
       {R"(~plan tools [{"function":{"arguments":"{\"x\":1}","name":"a"},"id":"call_*","index":0,"type":"function"},)"
        R"({"function":{"arguments":"{}","name":"b"},"id":"call_*","index":1,"type":"function"}])",
        R"(tools [{"function":{"arguments":"{}","name":"c"},"id":"call_*","index":2,"type":"function"}])",
        "end tool_calls 3 2"}},
      {"length", value("a") + R"({"done":true,"done_reason":"length"})" + "\n", {"+a", "end length 0 0"}},
  };
  StubBackend stub;
  testing::TestLoop loop;
  auto adapter = NewOllamaAdapter(stub.URL());
  testing::ExpectStreams(loop, *adapter, stub, "application/x-ndjson", cases, 11);
}

TEST(OllamaAdapterTest, AnswerToolCallsGetIdsAndArgumentText) {
  StubBackend stub;
  testing::TestLoop loop;
  stub.SetReply(StubBackend::Text(
      R"({"model":"llama3","message":{"role":"assistant","content":"","thinking":"t",)"
      R"("tool_calls":[{"function":{"name":"get_weather","arguments":{"city":"Paris"}}}]},"done":true,"done_reason":"stop"})"));
  auto adapter = NewOllamaAdapter(stub.URL());
  auto resp = loop.Run([&] { return adapter->ChatCompletion(platform::Context(), Chat()); });
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // The server's done_reason is "stop"; the presence of calls overrides it.
  EXPECT_EQ("tool_calls", resp->FinishReason);
  EXPECT_EQ("t", resp->ReasoningContent);
  ASSERT_EQ(1u, resp->ToolCalls.Get().size());
  const auto& call = resp->ToolCalls.Get()[0];
  // "call_" is 5 characters and the generated part 24, so 29. The digits vary, so just the length
  // and the prefix are checked.
  EXPECT_EQ(29u, call["id"].get<std::string>().size());
  // rfind with position 0 can match only at the start, so a result of 0 means the identifier
  // begins with "call_".
  EXPECT_EQ(0u, call["id"].get<std::string>().rfind("call_", 0));
  EXPECT_EQ("function", call["type"]);
  EXPECT_EQ("get_weather", call["function"]["name"]);
  // This compares with a JSON string: arguments left as an object would not be equal to it.
  EXPECT_EQ(R"({"city":"Paris"})", call["function"]["arguments"]);
  // "index" belongs to streamed deltas; a complete answer must not carry it.
  EXPECT_FALSE(call.contains("index"));
}

// What OpenAI's clients send, as Ollama takes it.
TEST(OllamaAdapterTest, TranslatesOpenAIRequests) {
  // Parses with ordered_json because the plain json type sorts object members. The inputs below
  // put "z" before "a" and "b" before "a" so that a sort anywhere on the way shows up in the text.
  auto ordered = [](const char* text) { return api::JsonValue(nlohmann::ordered_json::parse(text)); };
  struct Case {
    std::string name;
    std::function<void(ChatRequest&)> set;
    std::string want;  // the body after "stream":false
  };
  api::Message call = Msg("assistant", "");
  // Replaces the empty text with a default value, as for an assistant message that only calls
  // tools. The body must still send "content":"".
  call.Content = api::JsonValue();
  call.ToolCalls = ordered(R"([{"id":"c1","type":"function","function":{"name":"get_weather","arguments":"{\"z\":1,\"a\":2}"}}])");
  api::Message answer = Msg("tool", "sunny");
  answer.ToolCallID = "c1";
  // A tool answer whose identifier matches no call in the conversation. It is not refused; it goes
  // out without "tool_name".
  api::Message orphan = Msg("tool", "?");
  orphan.ToolCallID = "unknown";
  const std::string tools = R"([{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"z":{},"a":{}}}}}])";
  const Case cases[] = {
      {"options", [](ChatRequest& r) {
         // A single stop text becomes a list of one. The expected order comes from the body
         // builder, not from these assignments: MaxTokens is set near the end, yet "num_predict"
         // comes first.
         r.Options.Stop = api::JsonValue::String("END");
         r.Options.Seed = 42;
         r.Options.PresencePenalty = 0.5;
         r.Options.FrequencyPenalty = 0.25;
         r.Options.TopK = 40;
         r.Options.MinP = 0.05;
         r.Options.RepetitionPenalty = 1.1;
         r.Options.User = "u";  // nothing to send it as
         r.MaxTokens = 7;
         r.ContextWindow = 8192;
       },
       R"("options":{"num_predict":7,"stop":["END"],"seed":42,"presence_penalty":0.5,"frequency_penalty":0.25,)"
       R"("top_k":40,"min_p":0.05,"repeat_penalty":1.1,"num_ctx":8192}})"},
      {"stop list", [&](ChatRequest& r) { r.Options.Stop = ordered(R"(["a","b"])"); }, R"("options":{"stop":["a","b"]}})"},
      {"tools keep their member order", [&](ChatRequest& r) { r.Options.Tools = ordered(tools.c_str()); },
       R"("options":{},"tools":)" + tools + "}"},
      {"tool_choice none sends no tools", [&](ChatRequest& r) {
         // Tools are set on purpose, so that their absence from the body can come only from the
         // choice "none".
         r.Options.Tools = ordered(tools.c_str());
         r.Options.ToolChoice = api::JsonValue::String("none");
       },
       R"("options":{}})"},
      {"json_object", [&](ChatRequest& r) { r.Options.ResponseFormat = ordered(R"({"type":"json_object"})"); },
       R"("options":{},"format":"json"})"},
      {"json_schema", [&](ChatRequest& r) {
         // Only the inner "schema" object is sent as "format"; the wrapper and its name "x" are
         // dropped.
         r.Options.ResponseFormat = ordered(R"({"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object","properties":{"b":{},"a":{}}}}})");
       },
       R"("options":{},"format":{"type":"object","properties":{"b":{},"a":{}}}})"},
      {"text format sends nothing", [&](ChatRequest& r) { r.Options.ResponseFormat = ordered(R"({"type":"text"})"); },
       R"("options":{}})"},
      {"neutral values pass", [&](ChatRequest& r) {
         // These ask for nothing beyond what the server does anyway, so they must pass without
         // leaving a trace in the body. Their counterparts, such as logprobs true or
         // parallel_tool_calls false, are refused in the next test.
         r.Options.Logprobs = false;
         r.Options.TopLogprobs = 0;
         r.Options.ParallelToolCalls = true;
         r.Options.ToolChoice = api::JsonValue::String("auto");
       },
       R"("options":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest req = Chat();
    c.set(req);
    auto body = OllamaChatBody(req, false);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,)" + c.want, body->dump());
  }

  // Messages: parts joined, images from data: URLs, tool calls with object
  // arguments (member order kept), tool answers named after their call.
  ChatRequest req = Chat();
  // The answer's identifier "c1" leads back to the call before it, which supplies the name
  // get_weather. The image sits between the two texts to show that parts are sorted by kind: the
  // texts join as "What is\nthis?" and the data after the URL's comma goes to "images".
  req.Messages = {
      testing::WithContent("user", ordered(R"([{"type":"text","text":"What is"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}},{"type":"text","text":"this?"}])")),
      call, answer, orphan};
  auto body = OllamaChatBody(req, true);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  // The call's "id" and "type" are not sent, and its arguments go from JSON text to an object.
  EXPECT_EQ(R"([{"role":"user","content":"What is\nthis?","images":["iVBORw0KGgo="]},)"
            R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"get_weather","arguments":{"z":1,"a":2}}}]},)"
            R"({"role":"tool","content":"sunny","tool_name":"get_weather"},{"role":"tool","content":"?"}])",
            (*body)["messages"].dump());
}

// What Ollama cannot honour is refused before anything is sent, naming the
// member; the same request then never reaches the server.
TEST(OllamaAdapterTest, RefusesWhatItCannotHonour) {
  auto ordered = [](const char* text) { return api::JsonValue(nlohmann::ordered_json::parse(text)); };
  // Builds a conversation of one message, so the paths in the expected errors start at
  // messages[0].
  auto parts = [&](const char* text) {
    return std::vector<api::Message>{testing::WithContent("user", ordered(text))};
  };
  struct Case {
    std::string name;
    std::function<void(ChatRequest&)> set;
    std::string err;
  };
  api::Message badArgs = Msg("assistant", "");
  badArgs.ToolCalls = ordered(R"([{"id":"c","type":"function","function":{"name":"f","arguments":"not json"}}])");
  const Case cases[] = {
      {"logprobs", [](ChatRequest& r) { r.Options.Logprobs = true; }, "logprobs is not supported by ollama models"},
      {"top_logprobs", [](ChatRequest& r) { r.Options.TopLogprobs = 2; }, "top_logprobs is not supported by ollama models"},
      {"parallel_tool_calls false", [](ChatRequest& r) { r.Options.ParallelToolCalls = false; },
       "parallel_tool_calls: false is not supported by ollama models"},
      {"tool_choice required", [](ChatRequest& r) { r.Options.ToolChoice = api::JsonValue::String("required"); },
       "a tool_choice that requires a tool call is not supported by ollama models"},
      {"tool_choice naming a function",
       [&](ChatRequest& r) { r.Options.ToolChoice = ordered(R"({"type":"function","function":{"name":"f"}})"); },
       "a tool_choice that requires a tool call is not supported by ollama models"},
      {"image by URL",
       [&](ChatRequest& r) { r.Messages = parts(R"([{"type":"image_url","image_url":{"url":"https://example.com/a.png"}}])"); },
       "messages[0].content[0].image_url: ollama models take only base64 data: URLs (the gateway fetches no images)"},
      {"audio part", [&](ChatRequest& r) { r.Messages = parts(R"([{"type":"input_audio","input_audio":{}}])"); },
       R"(messages[0].content[0].type: ollama models take text and image_url parts, not "input_audio")"},
      {"arguments that are not JSON", [&](ChatRequest& r) { r.Messages = {badArgs}; },
       "messages[0].tool_calls[0].function.arguments: want the JSON text of an object"},
      {"json_schema without a schema", [&](ChatRequest& r) { r.Options.ResponseFormat = ordered(R"({"type":"json_schema"})"); },
       "response_format.json_schema.schema: want an object"},
  };
  StubBackend stub;
  testing::TestLoop loop;
  auto adapter = NewOllamaAdapter(stub.URL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest req = Chat();
    c.set(req);
    // The check runs first without any exchange, then the same request goes through
    // ChatCompletion, which must refuse it by itself and not rely on callers having checked.
    platform::Error err = adapter->CheckRequest(req);
    EXPECT_TRUE(err.IsRefused());
    EXPECT_EQ(c.err, err.message());
    auto resp = loop.Run([&] { return adapter->ChatCompletion(platform::Context(), req); });
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().IsRefused());
  }
  // Looked at once after the loop, this covers all the cases: a single request that slipped
  // through would be recorded here.
  EXPECT_TRUE(stub.Requests().empty());
}

TEST(OllamaAdapterTest, EmbeddingsOfTextsWithTheContextWindow) {
  StubBackend stub;
  testing::TestLoop loop;
  stub.SetReply(StubBackend::Text(R"({"model":"nomic","embeddings":[[0.5,1],[2,-0.25]],"prompt_eval_count":6})"));
  auto adapter = NewOllamaAdapter(stub.URL());
  EmbeddingRequest req;
  req.Model = "nomic";
  req.Input = api::JsonValue(nlohmann::ordered_json::parse(R"(["a","b"])"));
  // Reaches the server as "num_ctx" inside "options", as it does for chat.
  req.ContextWindow = 2048;
  auto resp = loop.Run([&] { return adapter->Embeddings(platform::Context(), req); });
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // Exact comparison of doubles works here because 0.5, 1, 2 and -0.25 have exact binary forms.
  EXPECT_EQ((std::vector<std::vector<double>>{{0.5, 1}, {2, -0.25}}), resp->Vectors);
  EXPECT_EQ(6, resp->PromptTokens);
  EXPECT_EQ("POST /api/embed", stub.Requests().back().Method + " " + stub.Requests().back().Path);
  EXPECT_EQ(R"({"model":"nomic","input":["a","b"],"options":{"num_ctx":2048}})", stub.Requests().back().Body);

  // Lists of token numbers are valid JSON but not text, so they must be refused, with a message
  // naming "input".
  req.Input = api::JsonValue(nlohmann::ordered_json::parse("[[1,2,3]]"));
  auto tokens = loop.Run([&] { return adapter->Embeddings(platform::Context(), req); });
  ASSERT_FALSE(tokens.has_value());
  EXPECT_TRUE(tokens.error().IsRefused());
  EXPECT_EQ("input: ollama models take a text or a list of texts", tokens.error().message());
}

// The residency is the same on the three calls a model gets, and absent
// leaves Ollama its own idle default.
TEST(OllamaAdapterTest, KeepAliveRidesOnEveryCallOnlyWhenSet) {
  struct Case {
    std::string name;
    std::int64_t seconds;
    std::string want;  // the body's keep_alive member, or "" for none
  };
  const Case cases[] = {
      {"absent", 0, ""},
      {"seconds as a duration text", 300, R"("keep_alive":"300s")"},
      {"one second", 1, R"("keep_alive":"1s")"},
  };
  StubBackend stub;
  testing::TestLoop loop;
  auto adapter = NewOllamaAdapter(stub.URL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads the latest recorded request, so it must run right after the call it checks. A
    // substring search suits the three bodies, which otherwise differ; for the absent case it
    // looks for the bare name, so a member with any value would fail.
    auto expectBody = [&](const char* call) {
      SCOPED_TRACE(call);
      const std::string body = stub.Requests().back().Body;
      if (c.want.empty()) {
        EXPECT_EQ(std::string::npos, body.find("keep_alive")) << body;
      } else {
        EXPECT_NE(std::string::npos, body.find(c.want)) << body;
      }
    };
    ChatRequest req = Chat("llama3");
    req.KeepAliveSeconds = c.seconds;
    // The reply is replaced before each of the three calls, because a chat answer, a stream and an
    // embedding answer have different shapes.
    stub.SetReply(StubBackend::Text(R"({"message":{"content":"x"},"done":true})"));
    ASSERT_TRUE(loop.Run([&] { return adapter->ChatCompletion(platform::Context(), req); }).has_value());
    expectBody("chat");

    stub.SetReply(ndjson(value("a") + doneValue(1, 1)));
    auto chunks = StreamDescribed(loop, *adapter, platform::Context(), req);
    ASSERT_TRUE(chunks.has_value()) << chunks.error().message();
    expectBody("stream");

    EmbeddingRequest embed;
    embed.Model = "nomic";
    // A single text, where the embeddings test above sends a list; both forms are accepted.
    embed.Input = api::JsonValue(nlohmann::ordered_json::parse(R"("a")"));
    embed.KeepAliveSeconds = c.seconds;
    stub.SetReply(StubBackend::Text(R"({"embeddings":[[1]]})"));
    ASSERT_TRUE(loop.Run([&] { return adapter->Embeddings(platform::Context(), embed); }).has_value());
    expectBody("embeddings");
  }
}

TEST(OllamaAdapterTest, CancelSignalIsSeenAfterTheNextValue) {
  StubBackend stub;
  testing::TestLoop loop;
  auto adapter = NewOllamaAdapter(stub.URL());
  std::stop_source cancelled;
  // Stopping before the exchange starts makes the result independent of timing: the signal is
  // already set when the first value is read.
  cancelled.request_stop();
  ChatRequest req = Chat();
  req.CancelCh = cancelled.get_token();
  stub.SetReply(ndjson(value("a") + value("b") + doneValue(1, 1)));
  auto stream = StreamDescribed(loop, *adapter, platform::Context(), req);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  // No "+a" comes first, so the value read when the signal is noticed is dropped. The counts stay
  // 0 because the done value with 1 and 1 is not used, and cancelling ends the stream with a
  // normal terminal chunk, not an error.
  ExpectChunks({"end cancelled 0 0"}, *stream);
}

}  // namespace
}  // namespace orvane::adapter
