/*
 * Tests the vLLM adapter against a stub HTTP server, and the two answer readers behind it against
 * each other. An adapter test sets the stub's reply first, builds an adapter on the stub's URL,
 * drives the coroutine through TestLoop::Run, and then looks at the result or at the requests the
 * stub recorded. Stream bodies are put together from event, piece and finish. The VLLMAnswerTest
 * cases need no server: they hand the same text to the quick reader and the tree reader and
 * compare one-line descriptions. Each test makes its own stub and loop, so nothing carries over
 * between tests.
 */
#include "internal/adapter/vllm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <stop_token>

#include "internal/adapter/test_helpers.h"
#include "internal/adapter/vllm_answer.h"
#include "internal/platform/json_random_test_util.h"
#include "internal/testutil/stub_backend.h"
#include "internal/testutil/vllm_answer_text.h"

namespace orvane::adapter {
namespace {

using testing::Chat;
using testing::ExpectChunks;
using testing::Msg;
using testing::StreamDescribed;
using testutil::StubBackend;

// The blank line ends the event. Some stream cases below cut the six characters of "data: " off
// again with substr(6), so the prefix length matters to them.
std::string event(const std::string& json) { return "data: " + json + "\n\n"; }
// `text` is pasted into the JSON string as it stands, so it must not hold quotes, backslashes or
// control characters. The null finish_reason keeps the stream going after this event.
std::string piece(const std::string& text) {
  return event(R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":")" + text +
               R"("},"finish_reason":null}]})");
}
// `usage` is the raw text of a JSON object, and an empty string leaves the member out. The
// brackets around the conditional are needed, since + binds tighter than ?:.
std::string finish(const std::string& reason, const std::string& usage = "") {
  return event(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":")" + reason + "\"}]" +
               (usage.empty() ? "" : ",\"usage\":" + usage) + "}");
}

// A reply with `body` cut into pieces of `step` bytes (0: one piece).
StubBackend::Reply streamReply(const std::string& body, std::size_t step = 0) {
  return testing::ChunkedReply("text/event-stream", body, step);
}

// The body is compared as one string, so the order of the keys and the absence of a key both
// count. A max_tokens of 0 or -5 is left out, while a temperature of 0.0 is sent: for the optional
// fields only nullopt means absent.
TEST(VLLMAdapterTest, SendsTheKeysThatArePresentInOrder) {
  struct Case {
    std::string name;
    std::int64_t maxTokens;
    std::optional<double> temperature, topP;
    // What follows the messages, closing brace included; the part before it is the same in each
    // case.
    std::string wantTail;
  };
  const Case cases[] = {
      {"nothing optional", 0, std::nullopt, std::nullopt, R"("stream":false})"},
      {"negative max tokens", -5, std::nullopt, std::nullopt, R"("stream":false})"},
      {"zero temperature is sent", 0, 0.0, std::nullopt, R"("stream":false,"temperature":0.0})"},
      {"all", 64, 0.7, 0.0, R"("stream":false,"max_tokens":64,"temperature":0.7,"top_p":0.0})"},
  };
  StubBackend stub;
  testing::TestLoop loop;
  // An empty list of choices decodes as a success, which is enough here because the test is about
  // the request.
  stub.SetReply(StubBackend::Text(R"({"choices":[]})"));
  auto adapter = NewVLLMAdapter(stub.URL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest req = Chat("qwen");
    req.MaxTokens = c.maxTokens;
    req.Temperature = c.temperature;
    req.TopP = c.topP;
    ASSERT_TRUE(loop.Run([&] { return adapter->ChatCompletion(platform::Context(), req); }).has_value());
    // The stub keeps the requests of earlier cases as well, so the one just sent is the last.
    const auto sent = stub.Requests().back();
    EXPECT_EQ(R"({"model":"qwen","messages":[{"role":"user","content":"hi"}],)" + c.wantTail, sent.Body);
  }
}

// Runs four exchanges in a fixed order, chat, stream, health check and model list, and the indexes
// 0 to 3 further down rely on that order. The total of four also shows that Cancel sends nothing
// to the server.
TEST(VLLMAdapterTest, EachExchangeUsesItsPathMethodAndHeaders) {
  StubBackend stub;
  testing::TestLoop loop;
  // The path is tested first because the GET requests have an empty body, which json::parse would
  // throw on. The two chat calls share one path and are told apart by "stream" in the body.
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

  ASSERT_TRUE(loop.Run([&] { return adapter->ChatCompletion(platform::Context(), Chat()); }).has_value());
  auto stream = StreamDescribed(loop, *adapter, platform::Context(), Chat());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_TRUE(loop.Run([&] { return adapter->HealthCheck(platform::Context()); }).ok());
  ASSERT_TRUE(loop.Run([&] { return adapter->ListModels(platform::Context()); }).has_value());

  const auto reqs = stub.Requests();
  ASSERT_EQ(4u, reqs.size());
  EXPECT_EQ("POST /v1/chat/completions", reqs[0].Method + " " + reqs[0].Path);
  EXPECT_EQ("application/json", reqs[0].Header("Content-Type"));
  EXPECT_FALSE(reqs[0].Has("Accept"));
  EXPECT_EQ("POST /v1/chat/completions", reqs[1].Method + " " + reqs[1].Path);
  EXPECT_EQ("application/json", reqs[1].Header("Content-Type"));
  EXPECT_EQ("text/event-stream", reqs[1].Header("Accept"));
  EXPECT_NE(std::string::npos, reqs[1].Body.find(R"("stream":true)"));
  // The health check and the model list are the same request on the wire: a GET with no body and
  // so no Content-Type.
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ("GET /v1/models", reqs[i].Method + " " + reqs[i].Path);
    EXPECT_FALSE(reqs[i].Has("Content-Type"));
    EXPECT_EQ("", reqs[i].Body);
  }
  // The adapter was made from a URL alone, and none of its four exchanges may carry credentials.
  for (const auto& r : reqs) EXPECT_FALSE(r.Has("Authorization"));
}

// The server speaks the clients' own API: messages, content parts and tool
// schemas go out as they came, member order included.
TEST(VLLMAdapterTest, MessagesAndOptionsAreSentUnchanged) {
  StubBackend stub;
  testing::TestLoop loop;
  stub.SetReply(StubBackend::Text(R"({"choices":[]})"));
  auto adapter = NewVLLMAdapter(stub.URL());
  ChatRequest req = Chat();
  // ordered_json keeps members as written, where nlohmann::json would sort them. The tool schema
  // below has "z" before "a" so that a sorted copy would show up in the comparison.
  auto ordered = [](const char* text) { return api::JsonValue(nlohmann::ordered_json::parse(text)); };
  api::Message call = Msg("assistant", "");
  // Replaces the empty string with an empty JsonValue, which must go out as "content":null rather
  // than "" or no member at all.
  call.Content = api::JsonValue();
  call.ToolCalls = ordered(R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}])");
  // Set so that the comparison of the whole body fails if reasoning from an earlier turn is ever
  // passed on.
  call.ReasoningContent = "never sent back";
  api::Message answer = Msg("tool", "sunny");
  answer.ToolCallID = "c1";
  req.Messages = {
      Msg("system", "be brief"),
      testing::WithContent("user", ordered(R"([{"type":"text","text":"a <b>"},{"type":"image_url","image_url":{"url":"https://x/y.png"}}])")),
      call,
      answer,
      Msg("user", "x<y & z>"),
  };
  req.Options.Stop = ordered(R"(["\n"])");
  req.Options.Seed = 7;
  req.Options.Tools = ordered(R"([{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"z":{},"a":{}}}}}])");
  req.Options.ToolChoice = api::JsonValue::String("auto");
  req.Options.ResponseFormat = ordered(R"({"type":"json_object"})");
  req.Options.Logprobs = true;
  req.Options.TopK = 40;
  req.Options.RepetitionPenalty = 1.1;
  req.MaxTokens = 7;
  req.KeepAliveSeconds = 300;  // Ollama's residency: nothing for vLLM
  ASSERT_TRUE(adapter->CheckRequest(req).ok());
  ASSERT_TRUE(loop.Run([&] { return adapter->ChatCompletion(platform::Context(), req); }).has_value());
  EXPECT_EQ(R"({"model":"m","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":[{"type":"text","text":"a \u003cb\u003e"},{"type":"image_url","image_url":{"url":"https://x/y.png"}}]},)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
            R"({"role":"tool","content":"sunny","tool_call_id":"c1"},)"
            R"({"role":"user","content":"x\u003cy \u0026 z\u003e"}],"stream":false,"max_tokens":7,)"
            R"("stop":["\n"],"seed":7,"logprobs":true,)"
            R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"z":{},"a":{}}}}}],)"
            R"("tool_choice":"auto","response_format":{"type":"json_object"},"top_k":40,"repetition_penalty":1.1})",
            stub.Requests().back().Body);

  // Streams ask for usage when the model's server is told to report it.
  stub.SetReply(streamReply(event("[DONE]")));
  // The flag is set only now, after the plain call, whose body has no "stream_options". A search
  // for a fragment is enough here since the other members were compared above; the fragment still
  // fixes the place of "stream_options" between "stream" and "max_tokens".
  req.StreamUsage = true;
  auto stream = StreamDescribed(loop, *adapter, platform::Context(), req);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_NE(std::string::npos,
            stub.Requests().back().Body.find(R"("stream":true,"stream_options":{"include_usage":true},"max_tokens":7)"));
}

// A refusal of the request itself is told apart from a failing server:
// neither another try nor another model can mend it.
TEST(VLLMAdapterTest, RefusalsOfTheRequestAreOfKindRefused) {
  StubBackend stub;
  testing::TestLoop loop;
  auto adapter = NewVLLMAdapter(stub.URL());
  // The values lie on both sides of the border at 500: 400, 404 and 422 must count as refusals,
  // 500 and 503 must not.
  for (int status : {400, 404, 422, 500, 503}) {
    SCOPED_TRACE(status);
    StubBackend::Reply r = StubBackend::Text(R"({"object":"error","message":"bad tool schema"})");
    r.Status = status;
    stub.SetReply(r);
    auto resp = loop.Run([&] { return adapter->ChatCompletion(platform::Context(), Chat()); });
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(status < 500, resp.error().IsRefused());
    // The server's body follows the status unparsed, so its own words reach whoever reads the
    // error.
    EXPECT_EQ("vllm returned status " + std::to_string(status) + R"(: {"object":"error","message":"bad tool schema"})",
              resp.error().message());
    // The streaming call has to draw the same line, through the error of its own result.
    auto stream = StreamDescribed(loop, *adapter, platform::Context(), Chat());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(status < 500, stream.error().IsRefused());
  }
}

// Tool calls and logprobs each make the quick reader give up, so this answer comes from the tree
// reader by way of the adapter.
TEST(VLLMAdapterTest, AnswersCarryToolCallsReasoningAndLogprobs) {
  StubBackend stub;
  testing::TestLoop loop;
  stub.SetReply(StubBackend::Text(
      R"({"id":"x","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
      R"("reasoning_content":"think","tool_calls":[{"id":"call_9","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
      R"("logprobs":{"content":[]},"finish_reason":"tool_calls"}]})"));
  auto adapter = NewVLLMAdapter(stub.URL());
  auto resp = loop.Run([&] { return adapter->ChatCompletion(platform::Context(), Chat()); });
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // A null content reads as an empty string, not as an error.
  EXPECT_EQ("", resp->Content);
  EXPECT_EQ("tool_calls", resp->FinishReason);
  EXPECT_EQ("think", resp->ReasoningContent);
  // The expected keys are in sorted order, "function" before "id", although the server sent "id"
  // first: the tree is an nlohmann::json, which sorts members. The arguments are a string and keep
  // their text.
  EXPECT_EQ(R"([{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"call_9","type":"function"}])",
            resp->ToolCalls.Get().dump());
  EXPECT_EQ(R"({"content":[]})", resp->Logprobs.Get().dump());
}

// The server's list has index 1 ahead of index 0, and the vectors must come back placed by index:
// {1, -2} first, then {0.5}.
TEST(VLLMAdapterTest, EmbeddingsAskForFloatsAndComeBackInInputOrder) {
  StubBackend stub;
  testing::TestLoop loop;
  stub.SetReply(StubBackend::Text(
      R"({"object":"list","model":"e5","data":[{"object":"embedding","index":1,"embedding":[0.5]},)"
      R"({"object":"embedding","index":0,"embedding":[1,-2]}],"usage":{"prompt_tokens":4,"total_tokens":4}})"));
  auto adapter = NewVLLMAdapter(stub.URL());
  EmbeddingRequest req;
  req.Model = "e5";
  req.Input = api::JsonValue(nlohmann::ordered_json::parse(R"(["a","b"])"));
  // Passed on to the server as "dimensions". The reply holds one vector of length 2 and one of
  // length 1, and both are accepted.
  req.Dimensions = 2;
  req.KeepAliveSeconds = 300;  // not sent
  auto resp = loop.Run([&] { return adapter->Embeddings(platform::Context(), req); });
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((std::vector<std::vector<double>>{{1, -2}, {0.5}}), resp->Vectors);
  EXPECT_EQ(4, resp->PromptTokens);
  EXPECT_EQ("POST /v1/embeddings", stub.Requests().back().Method + " " + stub.Requests().back().Path);
  EXPECT_EQ(R"({"model":"e5","input":["a","b"],"encoding_format":"float","dimensions":2})", stub.Requests().back().Body);

  // Three ways for a reply to be unusable: an embedding given as a string though floats were asked
  // for, an index of 3 in a list of one, and no "data" at all. Each must come back as a decode
  // error rather than as missing or empty vectors.
  for (const char* bad : {R"({"data":[{"index":0,"embedding":"AAAA"}]})", R"({"data":[{"index":3,"embedding":[1]}]})",
                          R"({"model":"m"})"}) {
    SCOPED_TRACE(bad);
    stub.SetReply(StubBackend::Text(bad));
    auto r = loop.Run([&] { return adapter->Embeddings(platform::Context(), req); });
    ASSERT_FALSE(r.has_value());
    // rfind with a start of 0 can match only at the beginning, so this checks the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(0u, r.error().message().rfind("decode vllm embeddings response: ", 0)) << r.error().message();
  }
}

TEST(VLLMAdapterTest, AnswersMapToResponsesOrDecodeErrors) {
  // After the body, each case gives the content, finish reason, model, input tokens, output tokens
  // and error. The first one has two choices, so the quick reader leaves it to the tree and
  // "other" is dropped. The type errors name the whole path: a 7 as content is reported at
  // "choices[0].message.content".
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
  testing::TestLoop loop;
  auto adapter = NewVLLMAdapter(stub.URL());
  testing::ExpectAnswers(loop, *adapter, stub, cases);
}

// `quick` means something only when quickTook is true; `tree` is filled either way, with a
// description or an error.
struct BothAnswers {
  bool quickTook = false;
  std::string quick, tree;
};

// Both readers' results for `text`, each as one line ("error: ..." for a
// refusal), and whether the quick one took it.
template <class T>
BothAnswers readWithBoth(std::string_view text, bool (*quick)(std::string_view, T&),
                         platform::Result<T> (*tree)(std::string_view), std::string (*describe)(const T&)) {
  BothAnswers both;
  T quickOut;
  // The quick half is called by itself. Through the public decoder a give-up would fall back to
  // the tree unseen, and the test could not tell which reader had answered.
  both.quickTook = quick(text, quickOut);
  if (both.quickTook) both.quick = describe(quickOut);
  auto treeOut = tree(text);
  // A refusal becomes text too, so if the quick reader takes something the tree refuses, the two
  // strings differ and the comparison fails.
  both.tree = treeOut ? describe(*treeOut) : "error: " + treeOut.error().message();
  return both;
}

// The quick reader took the text exactly when `want`, and then read from it
// what the tree reads.
void expectTaken(const BothAnswers& both, bool want) {
  // Prints the tree's view on a mismatch, which tells whether the text was readable at all.
  EXPECT_EQ(want, both.quickTook) << both.tree;
  if (both.quickTook) {
    EXPECT_EQ(both.tree, both.quick);
  }
}

BothAnswers readBoth(std::string_view text) {
  return readWithBoth<ChatResponse>(text, detail::QuickDecodeVLLMAnswer, detail::DecodeVLLMAnswerTree,
                                    testutil::DescribeVLLMAnswer);
}

BothAnswers readBothEvent(std::string_view payload) {
  return readWithBoth<VLLMEvent>(payload, detail::QuickDecodeVLLMEvent, detail::DecodeVLLMEventTree,
                                 testutil::DescribeVLLMEvent);
}

// The usual answers are read without a tree, to the same result; whatever
// the quick reader is not sure of is left to the tree.
TEST(VLLMAnswerTest, QuickReaderTakesTheUsualAnswersAndLeavesTheRestToTheTree) {
  const std::string usual =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hi \u00e9\ud83d\ude00 \"x\"\n","reasoning_content":null,"tool_calls":[]},"logprobs":null,"finish_reason":"length","stop_reason":null}],"usage":{"prompt_tokens":5,"total_tokens":7,"completion_tokens":2,"prompt_tokens_details":null},"prompt_logprobs":null})";
  struct Case {
    const char* name;
    std::string text;
    // False says no more than that the quick reader gives up. The tree may still take the text, as
    // it does with two choices or with tool calls.
    bool quick;  // the quick reader takes it
  };
  const Case cases[] = {
      {"a vLLM answer", usual, true},
      {"spaces everywhere and trailing text",
       " \n{ \"model\" : \"m\" , \"choices\" : [ { \"message\" : { \"content\" : \"a\" } } ] } trailing", true},
      {"no choices, no usage", R"({"id":"x","model":"m","choices":[]})", true},
      {"nulls count as absent", R"({"id":null,"model":null,"choices":[{"index":null,"finish_reason":null,"message":{"role":null,"content":null}}],"usage":null})", true},
      {"reasoning under either name",
       R"({"choices":[{"message":{"content":"a","reasoning_content":"","reasoning":"think"}}]})", true},
      {"escaped key names", R"({"mod\u0065l":"m","choices":[{"message":{"content":"a"}}]})", true},
      {"unknown members of every kind",
       R"({"x":{"y":[1,2.5e3,-0,true,false,null,{"z":"w"}]},"choices":[{"k":[[]],"message":{"content":"a","extra":{}}}],"usage":{"prompt_tokens":1,"more":[1]}})",
       true},
      {"tool calls", R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})", false},
      {"logprobs", R"({"choices":[{"logprobs":{"content":[]},"message":{"content":"a"}}]})", false},
      {"two choices", R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", false},
      {"a repeated member", R"({"model":"a","model":"b"})", false},
      {"a fractional index", R"({"choices":[{"index":1.5,"message":{"content":"a"}}]})", false},
      {"an index beyond 64 bits", R"({"choices":[{"index":9223372036854775808}]})", false},
      {"content that is no string", R"({"choices":[{"message":{"content":["a"]}}]})", false},
      {"usage counts that are no integers", R"({"usage":{"prompt_tokens":"5"}})", false},
      {"a null choice", R"({"choices":[null]})", false},
      {"not an object", R"(["a"])", false},
      {"a byte order mark", "\xEF\xBB\xBF{}", false},
      {"cut off", usual.substr(0, usual.size() / 2), false},
      {"invalid UTF-8 in a string", "{\"model\":\"\xC3\x28\"}", false},
      {"a lone surrogate", R"({"model":"\udc00"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectTaken(readBoth(c.text), c.quick);
  }
  EXPECT_EQ(readBoth(usual).quick,
            "model=m content=Hi \xC3\xA9\xF0\x9F\x98\x80 \"x\"\n reasoning= finish=length in=5 out=2 tools=- logprobs=-");
}

// The same for stream events, which must be the whole payload and may be an
// in-band error.
TEST(VLLMAnswerTest, QuickEventReaderTakesTheUsualEventsAndLeavesTheRestToTheTree) {
  struct Case {
    const char* name;
    std::string payload;
    bool quick;
  };
  // The rules differ from those for answers in two ways. Text after the value, fine behind an
  // answer, makes the quick reader give up on an event. And an "error" member other than null goes
  // to the tree, which can return it as a backend error instead of failing.
  const Case cases[] = {
      {"a content delta",
       R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"Hel"},"logprobs":null,"finish_reason":null}]})",
       true},
      {"the role alone", R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})", true},
      {"the finish with usage",
       R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})",
       true},
      {"usage alone", R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3}})", true},
      {"spaces around", "  {\"choices\":[{\"delta\":{\"content\":\"a\"}}]} \r\n", true},
      {"a reasoning delta", R"({"choices":[{"delta":{"reasoning_content":"hm"}}]})", true},
      {"an error event", R"({"error":{"message":"out of memory"}})", false},
      {"an error string", R"({"error":"late"})", false},
      {"a tool-call delta", R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", false},
      {"text after the event", R"({"choices":[]} x)", false},
      {"a second value", R"({"choices":[]}{})", false},
      {"a delta of a wrong type", R"({"choices":[{"delta":{"content":["a"]}}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectTaken(readBothEvent(c.payload), c.quick);
  }
}

// Random answers and events, whole and damaged: whenever a quick reader takes
// one, the tree reads the same from it.
TEST(VLLMAnswerTest, QuickReadersAgreeWithTheTreeOnRandomAnswersAndEvents) {
  // A fixed seed makes a failure repeatable. The numbers from mt19937 are set by the C++ standard,
  // but std::shuffle may use them differently from one standard library to another, so the
  // documents can vary between platforms.
  std::mt19937 rng(20261219);
  platform::json::testutil::RandomDocuments docs(7, "ab \"\\/\n\x01\xC3\xA9\xE2\x80\xA8");
  // Yields 0 to n - 1. `n` must be above zero, as the remainder by zero is undefined; the callers
  // that pass a size make sure it isn't empty.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  // Strings as raw text: pieces where the rules turn, now and then a byte
  // that breaks UTF-8 (for both readers to refuse), with quotes, backslashes
  // and control bytes escaped and some other characters as \u escapes.
  auto str = [&] {
    // Eleven pieces, matching the pick(11) below; a piece added here needs that number raised or
    // it is never drawn.
    static const char* const kPieces[] = {"a", "b", " ", "\"", "\\", "/", "\n", "\x01", "\xC3\xA9", "\xE2\x80\xA8",
                                          "\xF0\x9F\x98\x80"};
    std::string out = "\"";
    for (int n = pick(8); n > 0; --n) {
      // About one piece in forty is a lone C3 byte. No piece begins with a UTF-8 continuation
      // byte, so whatever follows can't complete it, and the string is certain to be invalid.
      const std::string piece = pick(40) == 0 ? std::string("\xC3") : kPieces[pick(11)];
      if (piece == "\"" || piece == "\\") {
        out += "\\" + piece;
      } else if (piece == "\n" || piece == "\x01") {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(piece[0]));
        out += buf;
      } else if (piece == "\xC3\xA9" && pick(2) == 0) {
        // Half the time the character is escaped and otherwise it goes in raw, so both spellings
        // of the same text reach both readers.
        out += "\\u00e9";
      } else if (piece == "\xF0\x9F\x98\x80" && pick(2) == 0) {
        out += "\\ud83d\\ude00";
      } else {
        out += piece;
      }
    }
    return out + "\"";
  };
  auto anything = [&] {
    // With the default handler dump throws on invalid UTF-8; `replace` puts in a replacement
    // character, so building a document can't end the test.
    return docs.Value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  // A member's value: mostly of the kind the answer has, else anything.
  auto valueOr = [&](const std::string& usual, int inTen) {
    // A draw of 0 to 9, with 9 kept for null. With inTen at 8, eight draws give the usual value,
    // one gives anything and one gives null. With 9 nothing is left for "anything", and with 3 it
    // gets six draws of the ten. A value of 10 would shut out null.
    const int r = pick(10);
    if (r < inTen) return usual;
    if (r == 9) return std::string("null");
    return anything();
  };
  auto object = [&](std::vector<std::pair<std::string, std::string>> members) {
    // Shuffled because JSON members have no fixed order, and a reader that leaned on one would go
    // unnoticed with tidy documents.
    std::shuffle(members.begin(), members.end(), rng);
    // One object in ten gets a copy of one of its members at the end, which tests the give-up on
    // members given twice.
    if (!members.empty() && pick(10) == 0) members.push_back(members[pick(static_cast<int>(members.size()))]);
    std::string out = "{";
    // `out` holds just the brace before the first member, so a size above 1 means that a comma is
    // due. Keys are quoted by dump, while values are already JSON text.
    for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + nlohmann::ordered_json(k).dump() + ":" + v;
    return out + "}";
  };
  auto some = [&](std::vector<std::pair<std::string, std::string>> members) {
    // Drops each member with a chance of one in five, so that missing members are covered at each
    // level of the document.
    std::erase_if(members, [&](const auto&) { return pick(5) == 0; });
    return members;
  };
  // Indexed by the bool `event`, where false counts as 0 and true as 1.
  int taken[2] = {0, 0};  // answers, events
  // Even numbers are answers and odd ones events, 4000 of each. The bounds at the end therefore
  // ask that each quick reader take more than 400, a tenth of its share.
  const int kDocs = 8000;
  for (int i = 0; i < kDocs; ++i) {
    const bool event = i % 2 == 1;
    // Built from the inside out: the message goes into the choice, the choice into the list, and
    // the list into the document. valueOr may replace a finished part with null or, where inTen is
    // below 9, with anything.
    const std::string message = object(some({{"role", valueOr("\"assistant\"", 8)},
                                             {"content", valueOr(str(), 7)},
                                             {"reasoning_content", valueOr(str(), 3)},
                                             {"reasoning", valueOr(str(), 3)},
                                             {"tool_calls", valueOr("[]", 6)},
                                             {"x", anything()}}));
    const std::string choice = object(some({{"index", valueOr(std::to_string(pick(3)), 8)},
                                            {event ? "delta" : "message", valueOr(message, 9)},
                                            {"logprobs", valueOr("null", 8)},
                                            {"finish_reason", valueOr(str(), 6)},
                                            {"y", anything()}}));
    // One list in twenty holds the same choice twice, which the quick reader must leave to the
    // tree. One in fifteen is then emptied, whatever it held.
    std::string choices = "[" + choice + (pick(20) == 0 ? "," + choice : "") + "]";
    if (pick(15) == 0) choices = "[]";
    const std::string usage = object(some({{"prompt_tokens", valueOr(std::to_string(pick(1000)), 8)},
                                           {"completion_tokens", valueOr(std::to_string(pick(1000)), 8)},
                                           {"total_tokens", valueOr(std::to_string(pick(2000)), 8)},
                                           {"prompt_tokens_details", "null"}}));
    std::string text = object(some({{"id", valueOr(str(), 8)},
                                    {"model", valueOr(str(), 8)},
                                    {"choices", valueOr(choices, 9)},
                                    {"usage", valueOr(usage, 8)},
                                    {"error", valueOr("null", 8)},
                                    {"z", anything()}}));
    // Three draws in eight damage the text and the other five leave it whole. The cut keeps 0 to
    // size - 1 bytes, so at least the closing brace is lost. The trailing garbage may still be
    // taken behind an answer, but not behind an event.
    switch (pick(8)) {
      case 0: text.resize(static_cast<std::size_t>(pick(static_cast<int>(text.size())))); break;
      // The literal has twelve characters, and pick(13) can also reach its terminator, so a zero
      // byte is among the replacements.
      case 1: text[static_cast<std::size_t>(pick(static_cast<int>(text.size())))] = "{}[],:\"\\ 0a-"[pick(13)]; break;
      case 2: text += " garbage"; break;
      default: break;
    }
    SCOPED_TRACE(text);
    const BothAnswers both = event ? readBothEvent(text) : readBoth(text);
    // A give-up is correct for any text, so there is nothing to compare. The counts after the loop
    // guard against a reader that always gives up.
    if (!both.quickTook) continue;
    ++taken[event];
    ASSERT_EQ(both.tree, both.quick);
  }
  // The quick readers are not merely giving up: each takes a fair share.
  EXPECT_GT(taken[0], kDocs / 20);
  EXPECT_GT(taken[1], kDocs / 20);
}

// The context length comes from "max_model_len". A model listed without it is still returned, with
// a window of 0.
TEST(VLLMAdapterTest, ListModelsReadsIdsAndContextLengths) {
  StubBackend stub;
  testing::TestLoop loop;
  stub.SetReply(StubBackend::Text(
      R"({"object":"list","data":[{"id":"qwen","object":"model","max_model_len":32768},{"id":"llama"}]})"));
  auto adapter = NewVLLMAdapter(stub.URL());
  auto models = loop.Run([&] { return adapter->ListModels(platform::Context()); });
  ASSERT_TRUE(models.has_value()) << models.error().message();
  ASSERT_EQ(2u, models->size());
  EXPECT_EQ("qwen", (*models)[0].Name);
  EXPECT_EQ(32768, (*models)[0].ContextWindow);
  EXPECT_EQ("llama", (*models)[1].Name);
  EXPECT_EQ(0, (*models)[1].ContextWindow);
}

TEST(VLLMAdapterTest, StreamsFollowTheEventsOfTheBody) {
  // The x's alone number 1048576, exactly the limit, and "data: " takes the line over it.
  const std::string bigLine = "data: " + std::string(1 << 20, 'x') + "\n";
  // In the expected lists "+a" is a piece of content, "end stop 5 2" the last chunk with its
  // reason and the input and output tokens, and "error: ..." a failure. A null finish_reason lets
  // the stream go on, but an empty one ends it as "stop". A usage event by itself is passed over
  // here because the request doesn't ask for usage. In the CRLF case substr(6, size - 8) strips
  // the six characters of "data: " and the two line feeds, leaving the bare JSON.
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
      {"empty finish reason ends as stop", event(R"({"choices":[{"delta":{},"finish_reason":""}]})") + piece("never"),
       {"end stop 0 0"}},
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
      // The buffer starts small and grows to hold a long line whole.
      {"long line within the limit", piece(std::string(300000, 'y')) + event("[DONE]"),
       {"+" + std::string(300000, 'y'), "end stop 0 0"}},
      {"line over 1 MiB", piece("a") + bigLine + piece("never"),
       {"+a", "error: stream read error: line exceeds 1048576 bytes"}},
  };
  StubBackend stub;
  testing::TestLoop loop;
  auto adapter = NewVLLMAdapter(stub.URL());
  testing::ExpectStreams(loop, *adapter, stub, "text/event-stream", cases, 7);
}

// Asked for stream usage, a server sends the counts in an event of their own
// after the finish event: the reader goes on to it, and nothing after the
// finish can undo the answer.
TEST(VLLMAdapterTest, StreamUsageIsReadPastTheFinishEvent) {
  // Has an empty list of choices, so it brings counts and no content. The sums after a finish
  // event come from here: "end stop 9 3".
  const std::string usage = event(R"({"id":"c1","model":"m","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})");
  // Once the finish has been read, broken JSON or an error event ends the stream with the finish
  // reason it already has and counts of 0, where the same events after plain content would end it
  // as an error. Tool-call deltas are handed on one chunk per event, unjoined: the second carries
  // only its piece of the arguments.
  const testing::StreamCase cases[] = {
      {"usage event after the finish", piece("a") + finish("stop") + usage + event("[DONE]"), {"+a", "end stop 9 3"}},
      {"usage on the finish event itself",
       piece("a") + finish("length", R"({"prompt_tokens":2,"completion_tokens":1,"total_tokens":3})") + event("[DONE]"),
       {"+a", "end length 2 1"}},
      {"body ends after the finish", piece("a") + finish("stop"), {"+a", "end stop 0 0"}},
      {"garbage after the finish", piece("a") + finish("stop") + event("{oops"), {"+a", "end stop 0 0"}},
      {"error event after the finish", piece("a") + finish("stop") + event(R"({"error":"late"})"), {"+a", "end stop 0 0"}},
      {"reasoning and tool-call deltas",
       event(R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"reasoning_content":"hm"}}]})") +
           event(R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":""}}]}}]})") +
           event(R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})") +
           finish("tool_calls") + usage + event("[DONE]"),
       {"~hm", R"(tools [{"function":{"arguments":"","name":"f"},"id":"call_1","index":0}])",
        R"(tools [{"function":{"arguments":"{}"},"index":0}])", "end tool_calls 9 3"}},
  };
  StubBackend stub;
  testing::TestLoop loop;
  auto adapter = NewVLLMAdapter(stub.URL());
  ChatRequest req = Chat();
  // This is what makes the reader go on past the finish event. The cases of the test before, run
  // without it, stop there.
  req.StreamUsage = true;
  testing::ExpectStreams(loop, *adapter, stub, "text/event-stream", cases, 7, req);
}

// Waiting for the next chunk with a limit: half an event is no chunk, and
// what the wait read is handed out afterwards, nothing lost or doubled.
TEST(VLLMAdapterTest, WaitUntilCountsOnlyWholeEventsAndLosesNothing) {
  const std::string first = piece("a");
  StubBackend stub;
  StubBackend::Reply reply = streamReply("");
  // The first ten bytes come at once and the rest of that event 300 ms later, along with a whole
  // second one. A wait of 80 ms thus ends with only half an event read, and the wait of 10 s ends
  // as soon as the rest is in.
  reply.Body = {{first.substr(0, 10), std::chrono::milliseconds(0)},
                {first.substr(10) + piece("b"), std::chrono::milliseconds(300)},
                {event("[DONE]"), std::chrono::milliseconds(0)}};
  stub.SetReply(reply);
  testing::TestLoop loop;
  auto adapter = NewVLLMAdapter(stub.URL());
  using Clock = std::chrono::steady_clock;
  struct Seen {
    // The starting values are the opposite of what is expected, so a wait that never ran can't
    // pass for a good one.
    bool early = true, later = false;
    std::vector<StreamChunk> chunks;
  };
  auto got = loop.Run([&]() -> platform::Awaitable<platform::Result<Seen>> {
    auto stream = co_await adapter->ChatCompletionStream(platform::Context(), Chat());
    if (!stream) co_return stream.error();
    Seen seen;
    seen.early = co_await (*stream)->WaitUntil(Clock::now() + std::chrono::milliseconds(80));
    seen.later = co_await (*stream)->WaitUntil(Clock::now() + std::chrono::seconds(10));
    // Reads from the start of the stream after both waits. Finding "+a", "+b" and the end once
    // each shows that waiting kept what it had read.
    seen.chunks = co_await testing::ReadAll(**stream);
    co_return seen;
  });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->early);
  EXPECT_TRUE(got->later);
  EXPECT_EQ((std::vector<std::string>{"+a", "+b", "end stop 0 0"}), testing::Described(got->chunks));
}

// Ready tells which chunks are here already: those parsed from a piece of the
// body that came, never one still on its way.
TEST(VLLMAdapterTest, ReadyOnlyForChunksThatCameAlready) {
  StubBackend stub;
  StubBackend::Reply reply = streamReply("");
  // "a" and "b" share one piece of the body, while "c" and the end each come 300 ms after what
  // precedes them. That gap gives the test time to ask about a chunk that is certain not to have
  // come.
  reply.Body = {{piece("a") + piece("b"), std::chrono::milliseconds(0)},
                {piece("c"), std::chrono::milliseconds(300)},
                {event("[DONE]"), std::chrono::milliseconds(300)}};
  stub.SetReply(reply);
  testing::TestLoop loop;
  auto adapter = NewVLLMAdapter(stub.URL());
  auto got = loop.Run([&]() -> platform::Awaitable<platform::Result<std::vector<std::string>>> {
    auto stream = co_await adapter->ChatCompletionStream(platform::Context(), Chat());
    if (!stream) co_return stream.error();
    std::vector<std::string> seen;
    for (;;) {
      std::optional<StreamChunk> chunk = co_await (*stream)->Next();
      if (!chunk) break;
      const std::string what = chunk->IsTerminal() ? "end" : "+" + chunk->Delta;
      // Ready is asked right after Next, with no co_await in between, so nothing more can be read
      // before the answer. After "a" the next chunk is "b", already here; after "b" it is "c",
      // still on its way; after the end there is none.
      seen.push_back(what + ((*stream)->Ready() ? ", next here" : ", next not here"));
    }
    co_return seen;
  });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((std::vector<std::string>{"+a, next here", "+b, next not here", "+c, next not here",
                                      "end, next not here"}),
            *got);
}

// Events that came in one piece of the body are decoded as they are handed
// out, not all at once: a cancel signal raised after the first is seen at
// the second, and the rest of the burst is never handed out.
TEST(VLLMAdapterTest, ABurstIsDecodedAsItIsHandedOut) {
  StubBackend stub;
  StubBackend::Reply reply = streamReply("");
  // Three events in one piece, so "b" and "c" have already arrived when the first chunk is handed
  // out. Only the moment of decoding decides whether the signal can still hold them back.
  reply.Body = {{piece("a") + piece("b") + piece("c"), std::chrono::milliseconds(0)},
                {event("[DONE]"), std::chrono::milliseconds(300)}};
  stub.SetReply(reply);
  testing::TestLoop loop;
  auto adapter = NewVLLMAdapter(stub.URL());
  std::stop_source cancel;
  ChatRequest req = Chat();
  req.CancelCh = cancel.get_token();
  auto got = loop.Run([&]() -> platform::Awaitable<platform::Result<std::vector<std::string>>> {
    auto stream = co_await adapter->ChatCompletionStream(platform::Context(), req);
    if (!stream) co_return stream.error();
    std::vector<StreamChunk> chunks;
    std::optional<StreamChunk> first = co_await (*stream)->Next();
    if (first) chunks.push_back(std::move(*first));
    // Raised between the first chunk and the second. Had the burst been decoded ahead, "+b" would
    // still come out; instead the list goes from "+a" straight to the cancelled end.
    cancel.request_stop();
    std::vector<StreamChunk> rest = co_await testing::ReadAll(**stream);
    chunks.insert(chunks.end(), rest.begin(), rest.end());
    co_return testing::Described(chunks);
  });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((std::vector<std::string>{"+a", "end cancelled 0 0"}), *got);
}

TEST(VLLMAdapterTest, CancelSignalIsSeenAtTheNextDataLineAfterDone) {
  StubBackend stub;
  testing::TestLoop loop;
  auto adapter = NewVLLMAdapter(stub.URL());
  std::stop_source cancelled;
  // Raised before the request is made, yet both streams below still open and deliver a last chunk:
  // the signal doesn't fail the call, it shows up as the finish reason.
  cancelled.request_stop();
  ChatRequest req = Chat();
  req.CancelCh = cancelled.get_token();

  // "[DONE]" is honoured before the signal is looked at.
  stub.SetReply(streamReply(": comment\n\n" + event("[DONE]")));
  // The comment line ahead of "[DONE]" isn't a data line, so it doesn't bring on the cancelled end
  // either. The answer was complete, and it is reported with "stop".
  auto done = StreamDescribed(loop, *adapter, platform::Context(), req);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ExpectChunks({"end stop 0 0"}, *done);

  // Otherwise the first data line ends the stream, its content unsent.
  stub.SetReply(streamReply(piece("a") + piece("b")));
  auto first = StreamDescribed(loop, *adapter, platform::Context(), req);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ExpectChunks({"end cancelled 0 0"}, *first);
}

}  // namespace
}  // namespace orvane::adapter
