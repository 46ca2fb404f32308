/*
 * Drives the stream relay with scripted backend chunks and compares what reaches a fake client,
 * byte for byte, with the expected event text. Helpers build the chunks, a fake stream hands them
 * out in order, and `relay` runs the coroutine to its end on a loop and returns the filled result.
 * Three fakes differ in what they control: just the order, which chunks arrived together, or how
 * long each takes under a cancelable context. The expected events are shared constants, all tied
 * to the id, model and creation time in `kInfo`, so those have to change together. The limit tests
 * at the end use real sleeps, so their durations are chosen with wide gaps between what must and
 * must not happen.
 */
#include "internal/handler/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/handler/errors.h"
#include "internal/handler/sse.h"
#include "internal/platform/event_loop.h"
#include "internal/platform/json.h"
#include "internal/platform/loop_context.h"
#include "internal/testutil/fake_response_writer.h"
#include "pkg/api/codec.h"

namespace orvane::handler {
namespace {

// Hands out its chunks in order, then ends.
class ScriptedStream final : public adapter::ChunkStream {
 public:
  explicit ScriptedStream(std::vector<adapter::StreamChunk> chunks) : chunks_(std::move(chunks)) {}
  platform::Awaitable<std::optional<adapter::StreamChunk>> Read() override {
    // Running out of chunks is an end without a terminal chunk. A script that leaves out
    // `end(...)` therefore tests the relay's path for a backend that simply stops: no closing
    // event and no "[DONE]".
    if (next_ == chunks_.size()) co_return std::nullopt;
    co_return chunks_[next_++];
  }

 private:
  std::vector<adapter::StreamChunk> chunks_;
  std::size_t next_ = 0;
};

// Hands out its chunks in order, then ends, and tells which of them came
// together with the one before: those are Ready.
class BurstStream final : public adapter::ChunkStream {
 public:
  // `withPrevious` belongs to the later chunk of a pair: it says this chunk was already there when
  // the one before it was read.
  struct Arrival {
    adapter::StreamChunk chunk;
    bool withPrevious;
  };
  explicit BurstStream(std::vector<Arrival> arrivals) : arrivals_(std::move(arrivals)) {}
  // `next_` has already moved past the chunk being relayed, so this looks at the one after it.
  // While "y <" is relayed in "all at once", it reports the flag of the end chunk, and the relay
  // holds "y <" back. At the end of the script it is false, so nothing is held for a chunk that
  // will not come.
  bool Ready() override { return next_ < arrivals_.size() && arrivals_[next_].withPrevious; }
  platform::Awaitable<std::optional<adapter::StreamChunk>> Read() override {
    if (next_ == arrivals_.size()) co_return std::nullopt;
    co_return arrivals_[next_++].chunk;
  }

 private:
  std::vector<Arrival> arrivals_;
  std::size_t next_ = 0;
};

// Hands out each chunk after its delay, read under `ctx` as a backend body
// is: once the context ends, the chunk being read becomes an error chunk with
// the context's error, and the stream ends.
class SlowStream final : public adapter::ChunkStream {
 public:
  SlowStream(std::vector<std::pair<std::chrono::milliseconds, adapter::StreamChunk>> chunks, platform::Context ctx)
      : chunks_(std::move(chunks)), ctx_(std::move(ctx)) {}
  platform::Awaitable<std::optional<adapter::StreamChunk>> Read() override {
    if (ended_ || next_ == chunks_.size()) co_return std::nullopt;
    // The sleep stands in for a slow backend read. It returns an error as soon as `ctx_` ends,
    // which is how the relay's `Abandon` cuts a 3000 ms wait short.
    platform::Error err = co_await platform::SleepFor(ctx_, chunks_[next_].first);
    if (!err.ok()) {
      // `next_` stays where it is, so `ended_` is what keeps a later read from sleeping for the
      // same chunk again.
      ended_ = true;
      adapter::StreamChunk failed;
      failed.Error = err;
      co_return failed;
    }
    co_return chunks_[next_++].second;
  }

 private:
  // Each delay counts from the moment its chunk is asked for, not from the start of the stream:
  // delays of 0, 40 and 3000 ms put the third chunk at about 3040 ms.
  std::vector<std::pair<std::chrono::milliseconds, adapter::StreamChunk>> chunks_;
  platform::Context ctx_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

// Sets only the text. An empty text still makes a chunk that is relayed, as an event whose delta
// has no "content".
adapter::StreamChunk piece(std::string text) {
  adapter::StreamChunk c;
  c.Delta = std::move(text);
  return c;
}

// The counts are passed on as given, negative ones too, since bringing those to 0 is the relay's
// work and is tested here.
adapter::StreamChunk end(std::int64_t in, std::int64_t out) {
  adapter::StreamChunk c;
  c.FinishReason = "stop";
  c.InputTokens = in;
  c.OutputTokens = out;
  c.Done = true;
  return c;
}

adapter::StreamChunk failure(std::string text) {
  adapter::StreamChunk c;
  c.Error = platform::Error::New(std::move(text));
  return c;
}

// Parsed as ordered JSON, so the keys keep the order written in the test. That lets a test see
// that the relay itself puts them in byte order.
adapter::StreamChunk toolDelta(const char* json) {
  adapter::StreamChunk c;
  c.ToolCalls = api::JsonValue(nlohmann::ordered_json::parse(json));
  return c;
}

// The event for "He" when it comes first: only the first event's delta has a "role".
constexpr const char* kPieceA =
    R"(data: {"choices":[{"delta":{"content":"He","role":"assistant"},"finish_reason":null,"index":0}],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk"})"
    "\n\n";
constexpr const char* kPieceB =
    R"(data: {"choices":[{"delta":{"content":"y \u003c"},"finish_reason":null,"index":0}],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk"})"
    "\n\n";
// Stops before the event's last brace, so that a test can add `,"usage":...` or nothing and then
// close it with "}" and the blank line. It fits only a stream that had a piece before, because the
// delta is empty.
constexpr const char* kClosingPrefix =
    R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk")";
// The usage of `end(5, 2)`: each count appears under two names, and the total is 5 + 2 = 7.
constexpr const char* kUsage =
    R"({"completion_tokens":2,"input_tokens":5,"output_tokens":2,"prompt_tokens":5,"total_tokens":7})";

// The last value given is `IncludeUsage`; `Degraded` keeps its default of false. Tests that need
// either flag change a copy.
const StreamEventInfo kInfo{"r1", "chat", 1700000000, false};

// The relay run to its end on a loop of the test's own.
StreamResult relay(SSEWriter& sse, adapter::ChunkStream& chunks, const StreamEventInfo& info,
                   StreamLimits limits = {}) {
  // The coroutine keeps references to `info`, `limits` and `result`. They stay valid because
  // `RunToEnd` returns only after the relay has finished, and `limits` is a copy owned by this
  // call.
  StreamResult result;
  platform::RunToEnd(StreamChatCompletion(sse, chunks, info, limits, result));
  return result;
}

// The four ways a stream can finish after the same two pieces. With counts of -1 and -3 both
// become 0, and a closing event whose counts are both 0 has no "usage" at all, rather than one
// full of zeros.
TEST(StreamChatCompletionTest, RelaysPiecesThenTheClosingEventAndDone) {
  struct Case {
    const char* name;
    std::vector<adapter::StreamChunk> chunks;
    std::string body;
    std::int64_t in, out;
    bool failed;
  };
  const Case cases[] = {
      {"with usage", {piece("He"), piece("y <"), end(5, 2)},
       std::string(kPieceA) + kPieceB + kClosingPrefix + R"(,"usage":)" + kUsage + "}\n\ndata: [DONE]\n\n", 5, 2,
       false},
      {"negative counts become 0 and no usage", {piece("He"), piece("y <"), end(-1, -3)},
       std::string(kPieceA) + kPieceB + kClosingPrefix + "}\n\ndata: [DONE]\n\n", 0, 0, false},
      // Clients must not take a cut answer for a whole one.
      {"an error chunk ends it with an error event and no closing", {piece("He"), piece("y <"), failure("gone")},
       std::string(kPieceA) + kPieceB +
           R"(data: {"error":{"code":"MODEL_UNAVAILABLE","message":"gone","type":"server_error"}})" + "\n\n",
       0, 0, true},
      {"a stream that just stops", {piece("He"), piece("y <")}, std::string(kPieceA) + kPieceB, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeResponseWriter w;
    auto sse = NewSSEWriter(w);
    ASSERT_NE(nullptr, sse);
    ScriptedStream chunks(c.chunks);
    StreamResult result = relay(*sse, chunks, kInfo);
    EXPECT_EQ(c.body, w.Body());
    // The text is the same in every case: what was relayed before a failure stays in the result.
    EXPECT_EQ("Hey <", result.Text);
    EXPECT_EQ(c.in, result.InputTokens);
    EXPECT_EQ(c.out, result.OutputTokens);
    // A stream that just stops is not reported as an error; only the missing closing event and
    // "[DONE]" tell it from a whole answer.
    EXPECT_EQ(c.failed ? "gone" : "", result.Error.message());
  }
}

// Events that came from the backend together leave in one write; an event
// whose next one is not here yet is sent before the relay waits, and the
// first is never held. The bytes are the same either way.
TEST(StreamChatCompletionTest, EventsThatCameTogetherLeaveInOneWrite) {
  const std::string pieceA = kPieceA, pieceB = kPieceB;
  const std::string pieceC =
      R"(data: {"choices":[{"delta":{"content":"!"},"finish_reason":null,"index":0}],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk"})"
      "\n\n";
  const std::string closing = std::string(kClosingPrefix) + R"(,"usage":)" + kUsage + "}\n\n";
  const std::string failed = std::string(R"(data: {"error":{"code":"MODEL_UNAVAILABLE","message":"gone","type":"server_error"}})") + "\n\n";
  // NaN has no JSON form, so the writer refuses it and the event's text comes out empty. The end
  // chunk after it is not ready, so the relay must still send "y <", which was waiting, before it
  // waits itself.
  adapter::StreamChunk unwritable;
  unwritable.ToolCalls = api::JsonValue(nlohmann::ordered_json::array({{{"index", 0}, {"x", std::nan("")}}}));
  struct Case {
    const char* name;
    std::vector<BurstStream::Arrival> arrivals;
    // One string per write, in order. Comparing the joined body would not show whether events were
    // held or sent apart.
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"one after another", {{piece("He"), false}, {piece("y <"), false}, {end(5, 2), false}},
       {pieceA, pieceB, closing + "data: [DONE]\n\n"}},
      {"all at once", {{piece("He"), false}, {piece("y <"), true}, {end(5, 2), true}},
       {pieceA, pieceB + closing + "data: [DONE]\n\n"}},
      {"the end on its own", {{piece("He"), false}, {piece("y <"), true}, {piece("!"), true}, {end(5, 2), false}},
       {pieceA, pieceB + pieceC, closing + "data: [DONE]\n\n"}},
      {"a failure that came with the pieces", {{piece("He"), false}, {piece("y <"), true}, {failure("gone"), true}},
       {pieceA, pieceB + failed}},
      // An event that cannot be written is left out; what waited for it
      // still goes out before the relay waits.
      {"an unwritable event before a wait",
       {{piece("He"), false}, {piece("y <"), true}, {unwritable, true}, {end(5, 2), false}},
       {pieceA, pieceB, closing + "data: [DONE]\n\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeResponseWriter w;
    BurstStream chunks(c.arrivals);
    relay(*NewSSEWriter(w), chunks, kInfo);  // a writer that can flush: never null
    EXPECT_EQ(c.sent, w.Sent());
  }
}

// With nothing written the client has no status yet, so the relay leaves the body empty and hands
// the error back in the result for the caller to answer with.
TEST(StreamChatCompletionTest, FailureBeforeAnyEventWritesNothing) {
  testutil::FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ScriptedStream chunks({failure("refused mid-way")});
  StreamResult result = relay(*sse, chunks, kInfo);
  EXPECT_EQ("", w.Body());
  EXPECT_FALSE(sse->Wrote());
  EXPECT_EQ("refused mid-way", result.Error.message());
}

// The end chunk is also the first one here, so the closing event is the only place left for
// "role". Both counts are 0, so it has no "usage".
TEST(StreamChatCompletionTest, AnEmptyAnswerNamesItsAuthorInTheClosingEvent) {
  testutil::FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ScriptedStream chunks({end(0, 0)});
  (void)relay(*sse, chunks, kInfo);
  EXPECT_EQ(
      R"(data: {"choices":[{"delta":{"role":"assistant"},"finish_reason":"stop","index":0}],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk"})"
      "\n\ndata: [DONE]\n\n",
      w.Body());
}

// The two usages follow different rules. The closing event has one only when some count is above
// 0, while the extra event asked for with `IncludeUsage` is sent even when all counts are 0.
TEST(StreamChatCompletionTest, IncludeUsageAddsAUsageEventWithEmptyChoicesBeforeDone) {
  for (bool counted : {true, false}) {
    SCOPED_TRACE(counted);
    testutil::FakeResponseWriter w;
    auto sse = NewSSEWriter(w);
    ScriptedStream chunks({piece("He"), counted ? end(5, 2) : end(0, 0)});
    StreamEventInfo info = kInfo;
    info.IncludeUsage = true;
    (void)relay(*sse, chunks, info);
    const std::string usage =
        counted ? kUsage
                : R"({"completion_tokens":0,"input_tokens":0,"output_tokens":0,"prompt_tokens":0,"total_tokens":0})";
    const std::string want = std::string(kPieceA) + kClosingPrefix + (counted ? std::string(R"(,"usage":)") + kUsage : "") +
                             "}\n\n" +
                             R"(data: {"choices":[],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk","usage":)" +
                             usage + "}\n\ndata: [DONE]\n\n";
    EXPECT_EQ(want, w.Body());
  }
}

// A fallback's stream says it is degraded in its closing event only, the key
// in its byte-order place; the pieces, the usage event and [DONE] stay as
// they are, and an error event carries no such flag.
TEST(StreamChatCompletionTest, DegradedStreamMarksOnlyItsClosingEvent) {
  StreamEventInfo info = kInfo;
  info.Degraded = true;
  // Asks for the usage event too, to show that the flag stays out of an event that comes after the
  // closing one.
  info.IncludeUsage = true;
  {
    testutil::FakeResponseWriter w;
    auto sse = NewSSEWriter(w);
    ScriptedStream chunks({piece("He"), end(5, 2)});
    (void)relay(*sse, chunks, info);
    EXPECT_EQ(
        std::string(kPieceA) +
            R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":1700000000,"degraded":true,"id":"r1","model":"chat","object":"chat.completion.chunk","usage":)" +
            kUsage + "}\n\n" +
            R"(data: {"choices":[],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk","usage":)" +
            kUsage + "}\n\ndata: [DONE]\n\n",
        w.Body());
  }
  // A failed stream never reaches its closing event, so nothing in it says it was degraded.
  testutil::FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ScriptedStream chunks({piece("He"), failure("gone")});
  (void)relay(*sse, chunks, info);
  EXPECT_EQ(std::string(kPieceA) +
                R"(data: {"error":{"code":"MODEL_UNAVAILABLE","message":"gone","type":"server_error"}})" + "\n\n",
            w.Body());
}

// Tool-call deltas go out with their keys in byte order, reasoning as its own
// delta member; the result joins the calls whole for the conversation.
TEST(StreamChatCompletionTest, RelaysReasoningAndToolCallDeltasAndJoinsTheCalls) {
  // Reasoning comes first, so its event is the one that gets "role": any kind of piece can be the
  // first event, not just text.
  adapter::StreamChunk reasoning;
  reasoning.ReasoningDelta = "hmm";
  std::vector<adapter::StreamChunk> script = {
      reasoning,
      toolDelta(R"([{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}])"),
      toolDelta(R"([{"index":0,"function":{"arguments":"{\"city\":"}}])"),
      toolDelta(R"([{"index":0,"function":{"arguments":"\"Paris\"}"}}])"),
      end(3, 4)};
  // Replaces the "stop" that `end` sets, to show that the backend's finish reason is passed on
  // unchanged.
  script.back().FinishReason = "tool_calls";
  testutil::FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ScriptedStream chunks(script);
  StreamResult result = relay(*sse, chunks, kInfo);
  const std::string body = w.Body();
  EXPECT_NE(std::string::npos,
            body.find(R"({"choices":[{"delta":{"reasoning_content":"hmm","role":"assistant"},"finish_reason":null,"index":0}])"))
      << body;
  // The script has "index" first and "name" before "arguments"; the event has both levels sorted.
  EXPECT_NE(std::string::npos,
            body.find(R"({"delta":{"tool_calls":[{"function":{"arguments":"","name":"get_weather"},"id":"call_1","index":0,"type":"function"}]})"))
      << body;
  EXPECT_NE(std::string::npos, body.find(R"("finish_reason":"tool_calls")")) << body;
  // Only text deltas are gathered in `Text`; reasoning and tool-call arguments are relayed but not
  // added to it.
  EXPECT_EQ("", result.Text);
  // The three deltas share index 0, so they make one call. Its arguments are the pieces joined in
  // order: "" + `{"city":` + `"Paris"}`. The id, type and name come from the first delta and are
  // kept, as the later ones do not have them.
  EXPECT_EQ(nlohmann::ordered_json::parse(
                R"([{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}])"),
            result.ToolCalls.Get());
}

// The events are written straight to text. Each must be the compact JSON
// of its value as a tree of it writes it, members in byte order, whatever
// the texts hold: a client's request id and model name, the backend's deltas,
// tool-call arguments and finish reason.
TEST(StreamChatCompletionTest, EventsAreTheJSONOfTheirValuesWhateverTheTextsHold) {
  using OJson = nlohmann::ordered_json;
  auto data = [](const OJson& v) { return "data: " + platform::json::Marshal(v).value() + "\n\n"; };
  // Builds the expected event as an ordered tree, so the order of these assignments is the order
  // of the keys and has to stay in byte order. "usage" sorts last, so callers can append it
  // afterwards.
  auto event = [](const StreamEventInfo& info, OJson choices, bool closing) {
    OJson v;
    v["choices"] = std::move(choices);
    v["created"] = info.Created;
    if (closing && info.Degraded) v["degraded"] = true;
    v["id"] = info.RequestID;
    v["model"] = info.Model;
    v["object"] = "chat.completion.chunk";
    return v;
  };
  auto choice = [](OJson delta, OJson finish) {
    OJson c;
    c["delta"] = std::move(delta);
    c["finish_reason"] = std::move(finish);
    c["index"] = 0;
    return OJson::array({std::move(c)});
  };
  // The expected text of broken UTF-8 comes from `Marshal` as well, so the test asks that both
  // ways of writing agree and does not fix what such bytes turn into. The zero byte is added as a
  // character because a C string would end there. The 3000 characters outgrow the 256 bytes an
  // event reserves at first.
  const std::string texts[] = {
      "plain",
      "quote \" backslash \\ slash /",
      "<b> & </b>",
      std::string("tab\t nl\n cr\r nul") + '\0' + " bell\x07 del\x7f",
      "\xE2\x80\xA8 line and paragraph separators \xE2\x80\xA9",
      "broken \xFF UTF-8 \xC3 and a cut \xE2\x82",
      "\xF0\x9F\x98\x80 \xC3\xA9",
      std::string(3000, 'x'),
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t.substr(0, 40)));
    // Both flags are on, so one run covers a piece, a tool-call delta, a degraded closing event
    // and a usage event with the same text in every string field.
    const StreamEventInfo info{t, t, 1700000000, true, true};
    adapter::StreamChunk first = piece(t);
    first.ReasoningDelta = t;
    const OJson call = OJson::array({{{"index", 0}, {"id", t}, {"function", {{"name", t}, {"arguments", t}}}}});
    adapter::StreamChunk second = piece("");
    second.ToolCalls = api::JsonValue(call);
    adapter::StreamChunk last = end(3, 4);
    last.FinishReason = t;

    testutil::FakeResponseWriter w;
    auto sse = NewSSEWriter(w);
    ScriptedStream chunks({first, second, last});
    (void)relay(*sse, chunks, info);

    // Going through plain `nlohmann::json` sorts the keys, and the ordered copy then keeps them
    // that way. The tool call in the expected event is sorted in the same manner.
    const OJson usage = OJson(nlohmann::json(api::EncodeUsage(api::Usage{3, 4, 7})));
    OJson closing = event(info, choice(OJson::object(), t), true);
    closing["usage"] = usage;
    OJson usageEvent = event(info, OJson::array(), false);
    usageEvent["usage"] = usage;
    const std::string want =
        data(event(info, choice({{"content", t}, {"reasoning_content", t}, {"role", "assistant"}}, nullptr), false)) +
        data(event(info, choice({{"tool_calls", OJson(nlohmann::json(call))}}, nullptr), false)) + data(closing) +
        data(usageEvent) + "data: [DONE]\n\n";
    EXPECT_EQ(want, w.Body());
  }
}

}  // namespace
}  // namespace orvane::handler

namespace orvane::handler {
namespace {

using std::chrono::milliseconds;

constexpr const char* kKeepAlive = ": keep-alive\n\n";

// The code and message are pasted in without escaping, so this suits only texts that JSON and the
// relay's writer leave as they are.
std::string errorEvent(const char* code, const char* message) {
  return std::string(R"(data: {"error":{"code":")") + code + R"(","message":")" + message +
         R"(","type":"server_error"}})" + "\n\n";
}

// The body with its leading keep-alive comments taken off, and how many
// there were.
std::pair<std::string, int> withoutLeadingKeepAlives(std::string body) {
  // The number depends on timing, so callers compare it with a lower bound or with 0, never with
  // an exact count above that.
  int n = 0;
  while (body.starts_with(kKeepAlive)) {
    body.erase(0, std::string(kKeepAlive).size());
    ++n;
  }
  return {body, n};
}

// Each case sets some of the four durations and leaves the rest at 0. In the last one "y <" comes
// at about 40 ms, so the idle limit would pass at about 1040 ms; the end of the exchange at 150 ms
// is earlier, and its message is the one reported.
TEST(StreamLimitsTest, KeepAliveAndLimitsEndOrFillTheWaitForAChunk) {
  const std::string fullAnswer = std::string(kPieceA) + kPieceB + kClosingPrefix + "}\n\ndata: [DONE]\n\n";
  struct Case {
    const char* name;
    std::vector<std::pair<milliseconds, adapter::StreamChunk>> chunks;
    milliseconds keepAlive, firstToken, idle, end;  // 0: none
    std::string body;        // after the leading keep-alive comments
    bool keepAlives;         // at least two came first
    const char* code;        // the failure's code, or null
  };
  // `slow` is longer than the 2000 ms each case may take, so a relay that did not abandon the read
  // would fail on time as well as on content.
  const milliseconds none(0), slow(3000);
  const Case cases[] = {
      {"keep-alive comments fill a slow first piece, then the answer is whole",
       {{milliseconds(250), piece("He")}, {none, piece("y <")}, {none, end(0, 0)}},
       milliseconds(40), none, none, none, fullAnswer, true, nullptr},
      {"a first-token limit with nothing written leaves the status to the caller",
       {{slow, piece("He")}, {none, end(0, 0)}}, none, milliseconds(60), none, none, "", false,
       CodeFirstTokenTimeout},
      {"a first-token limit after keep-alives ends the stream with an error event",
       {{slow, piece("He")}, {none, end(0, 0)}}, milliseconds(30), milliseconds(200), none, none,
       errorEvent(CodeFirstTokenTimeout, "first token timeout"), true, CodeFirstTokenTimeout},
      {"the first-token limit does not bound the pieces after the first",
       {{none, piece("He")}, {milliseconds(200), piece("y <")}, {none, end(0, 0)}}, none, milliseconds(60), none,
       none, fullAnswer, false, nullptr},
      {"an idle gap after the first piece ends the stream",
       {{none, piece("He")}, {slow, piece("y <")}}, none, none, milliseconds(60), none,
       std::string(kPieceA) + errorEvent(CodeInferenceTimeout, "stream idle timeout"), false, CodeInferenceTimeout},
      {"the end of the exchange ends a stream that keeps sending",
       {{none, piece("He")}, {milliseconds(40), piece("y <")}, {slow, end(0, 0)}}, none, none, milliseconds(1000),
       milliseconds(150), std::string(kPieceA) + kPieceB + errorEvent(CodeInferenceTimeout, "inference timeout"), false,
       CodeInferenceTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeResponseWriter w;
    auto sse = NewSSEWriter(w);
    // Stands for the backend exchange: the stream sleeps under its context, and `Abandon` cancels
    // it. It has to outlive the relay, because the callback holds a reference to it.
    platform::CancelableContext exchange = platform::WithCancel(platform::Context::Background());
    SlowStream chunks(c.chunks, exchange.ctx());
    const auto start = std::chrono::steady_clock::now();
    StreamLimits limits;
    limits.KeepAlive = c.keepAlive;
    // These two limits are moments, while `Idle` and `KeepAlive` are durations. A 0 is left unset,
    // since a limit at `start` would already have passed.
    if (c.firstToken.count() > 0) limits.FirstTokenBy = start + c.firstToken;
    limits.Idle = c.idle;
    if (c.end.count() > 0) limits.EndBy = start + c.end;
    limits.Abandon = [&exchange] { exchange.Cancel(); };
    StreamResult result = relay(*sse, chunks, kInfo, std::move(limits));
    // An abandoned read ends at once rather than after its slow chunk.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
    const auto [body, keepAlives] = withoutLeadingKeepAlives(w.Body());
    EXPECT_EQ(c.body, body);
    if (c.keepAlives) {
      EXPECT_GE(keepAlives, 2);
    } else {
      EXPECT_EQ(0, keepAlives);
    }
    // No keep-alive once events flow quickly, nor after the stream ended.
    EXPECT_EQ(std::string::npos, body.find(": keep-alive"));
    // No case here has a backend failure, so a code is expected exactly when a limit ended the
    // stream.
    EXPECT_EQ(c.code != nullptr, result.TimedOut);
    // Two null pointers compare equal here, which covers the cases that end well.
    EXPECT_STREQ(c.code, result.Code);
    // Uses the body with its keep-alive comments: they count as written, which is why a limit that
    // passes after them gives an error event and not an empty body.
    EXPECT_EQ(!w.Body().empty(), sse->Wrote());
  }
}

// The stream lasts about 240 ms, well over one 100 ms period, so counting from the start would
// send a comment. Each event, the one for the empty piece included, starts the period anew, and no
// gap is longer than about 60 ms.
TEST(StreamLimitsTest, KeepAliveCountsFromTheLastWriteNotFromTheStart) {
  testutil::FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  // Pieces every 60 ms keep a 100 ms keep-alive period from ever passing.
  SlowStream chunks({{milliseconds(60), piece("He")},
                     {milliseconds(60), piece("y <")},
                     {milliseconds(60), piece("")},
                     {milliseconds(60), end(0, 0)}},
                    platform::Context::Background());
  // No limit is set, so `Abandon` can stay empty; it is called only when one passes.
  StreamLimits limits;
  limits.KeepAlive = milliseconds(100);
  (void)relay(*sse, chunks, kInfo, std::move(limits));
  EXPECT_EQ(std::string::npos, w.Body().find(": keep-alive"));
}

}  // namespace
}  // namespace orvane::handler
