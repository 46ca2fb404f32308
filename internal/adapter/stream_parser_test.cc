#include "internal/adapter/stream_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/adapter/ollama.h"
#include "internal/adapter/test_helpers.h"
#include "internal/adapter/vllm.h"

namespace orvane::adapter {
namespace {

using Sizes = std::vector<std::size_t>;

// Ways to cut a body of `size` bytes into the pieces it is fed in, by name:
// whole, one byte at a time (bodies up to 64 KiB), and pieces of random sizes.
std::vector<std::pair<std::string, Sizes>> splitsOf(std::size_t size) {
  std::vector<std::pair<std::string, Sizes>> out = {{"whole", {size}}};
  if (size <= 64 * 1024) out.push_back({"one byte per piece", Sizes(size, 1)});
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    // Small pieces for small bodies, so that most events straddle a cut.
    std::uniform_int_distribution<std::size_t> piece(1, size < 4096 ? 16 : 9000);
    Sizes sizes;
    for (std::size_t at = 0; at < size; at += sizes.back()) sizes.push_back(piece(rng));
    out.push_back({"random pieces, seed " + std::to_string(seed), sizes});
  }
  return out;
}

// Every cut of a short body into three pieces, empty ones included.
std::vector<Sizes> everyCutOf(std::size_t size) {
  std::vector<Sizes> out;
  for (std::size_t i = 0; i <= size; ++i) {
    for (std::size_t j = i; j <= size; ++j) out.push_back({i, j - i, size - j});
  }
  return out;
}

// Feeds `body` to a splitter in pieces of `sizes`, each a copy that dies once
// the splitter gave nullopt (so a line kept past its time trips the address
// sanitizer), then ends it. Returns what it handed out, and "error: <text>"
// for the failure that stopped it.
template <class Splitter>
std::vector<std::string> frame(std::string_view body, const Sizes& sizes) {
  Splitter splitter;
  std::vector<std::string> out;
  auto take = [&] {
    for (;;) {
      auto next = splitter.Next();
      if (!next) {
        out.push_back("error: " + next.error().message());
        // A failed splitter stays failed.
        auto again = splitter.Next();
        EXPECT_TRUE(!again && again.error().message() == next.error().message());
        return false;
      }
      if (!*next) return true;
      out.emplace_back(**next);
    }
  };
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    const std::string piece(body.substr(std::min(at, body.size()), n));
    at += n;
    splitter.Feed(piece);
    if (!take()) return out;
  }
  splitter.End();
  take();
  return out;
}

struct FrameCase {
  std::string name, body;
  std::vector<std::string> want;
};

template <class Splitter>
void expectFramesAnyCut(const FrameCase& c) {
  SCOPED_TRACE(c.name);
  for (const Sizes& cut : everyCutOf(c.body.size())) {
    SCOPED_TRACE(::testing::Message() << "pieces " << cut[0] << "+" << cut[1] << "+" << cut[2]);
    ASSERT_EQ(c.want, frame<Splitter>(c.body, cut));
  }
  ASSERT_EQ(c.want, frame<Splitter>(c.body, Sizes(c.body.size(), 1)));
}

template <class Splitter>
void expectFramesAnySplit(const FrameCase& c) {
  SCOPED_TRACE(c.name);
  for (const auto& [name, sizes] : splitsOf(c.body.size())) {
    SCOPED_TRACE(name);
    const std::vector<std::string> got = frame<Splitter>(c.body, sizes);
    ASSERT_EQ(c.want.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Long lines compare by size and ends, to keep failures readable.
      EXPECT_EQ(c.want[i].size(), got[i].size()) << i;
      EXPECT_TRUE(c.want[i] == got[i]) << i << ": " << got[i].substr(0, 60);
    }
  }
}

TEST(LineSplitterTest, LinesDoNotDependOnWhereTheBodyIsCut) {
  const FrameCase cases[] = {
      {"plain lines", "a\nbc\n", {"a", "bc"}},
      {"CRLF", "a\r\nbc\r\n", {"a", "bc"}},
      {"only the CR before LF is dropped", "a\r\r\nb\rc\n", {"a\r", "b\rc"}},
      {"blank lines", "\n\r\n\n", {"", "", ""}},
      {"last line without LF", "a\nlast", {"a", "last"}},
      {"last line ending in CR", "a\nlast\r", {"a", "last"}},
      {"lone CR at the end", "a\n\r", {"a", ""}},
      {"empty body", "", {}},
      {"events", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"data: {\"a\":1}", "", "data: [DONE]", ""}},
  };
  for (const FrameCase& c : cases) expectFramesAnyCut<LineSplitter>(c);
}

// A line and its LF fit in 1 MiB; the CR before the LF counts. Lines before
// the long one are still handed out.
TEST(LineSplitterTest, ALineTakesAtMostOneMebibyte) {
  constexpr std::size_t kMax = LineSplitter::kMaxLine;
  const std::string fits(kMax - 1, 'x');
  const std::string over(kMax, 'x');
  const std::string tooLong = "error: line exceeds 1048576 bytes";
  const FrameCase cases[] = {
      {"line with its LF at the limit", "a\n" + fits + "\nb\n", {"a", fits, "b"}},
      {"line with its LF over the limit", "a\n" + over + "\nb\n", {"a", tooLong}},
      {"CR counts", "a\n" + fits + "\r\n", {"a", tooLong}},
      {"CR and LF at the limit", std::string(kMax - 2, 'x') + "\r\n", {std::string(kMax - 2, 'x')}},
      {"last line without LF under the limit", "a\n" + fits, {"a", fits}},
      {"last line without LF at the limit", "a\n" + over, {"a", tooLong}},
  };
  for (const FrameCase& c : cases) expectFramesAnySplit<LineSplitter>(c);
}

TEST(ValueSplitterTest, ValuesDoNotDependOnWhereTheBodyIsCut) {
  const FrameCase cases[] = {
      {"one per line", "{\"a\":1}\n{\"b\":[2]}\n", {"{\"a\":1}", "{\"b\":[2]}"}},
      {"brackets and escapes inside strings", R"({"a":"}]\"{"} ["\\",{}])", {R"({"a":"}]\"{"})", R"(["\\",{}])"}},
      {"spanning lines", "{\n\"a\"\r\n:\t1\n}\n", {"{\n\"a\"\r\n:\t1\n}"}},
      {"scalars, the last ended by the body", "1 true\tnull\r\n-2.5e3", {"1", "true", "null", "-2.5e3"}},
      {"adjacent values", R"(1{}[]"s"2)", {"1", "{}", "[]", R"("s")", "2"}},
      {"stray delimiters are values of their own", "] ,:", {"]", ",", ":"}},
      {"whitespace only", " \r\n\t", {}},
      {"object cut off", R"({"a":1} {"b":)", {R"({"a":1})", "error: unexpected EOF"}},
      {"string cut off", R"("ab\")", {"error: unexpected EOF"}},
  };
  for (const FrameCase& c : cases) expectFramesAnyCut<ValueSplitter>(c);
}

// A value must end within 1 MiB of its first byte: a number or literal needs
// the byte after it, or the end of the body, to end.
TEST(ValueSplitterTest, AValueTakesAtMostOneMebibyte) {
  constexpr std::size_t kMax = ValueSplitter::kMaxValue;
  const std::string full = "\"" + std::string(kMax - 2, 'x') + "\"";
  const std::string over = "\"" + std::string(kMax - 1, 'x') + "\"";
  const std::string digits(kMax - 1, '7');
  const std::string tooLong = "error: value exceeds 1048576 bytes";
  const FrameCase cases[] = {
      {"string at the limit", "{}\n" + full + "\n[]", {"{}", full, "[]"}},
      {"string over the limit", "{}\n" + over + "\n[]", {"{}", tooLong}},
      {"number with its end at the limit", digits + " 1", {digits, "1"}},
      {"number ended by the body under the limit", digits, {digits}},
      {"number over the limit", digits + "7 1", {tooLong}},
      {"object cut off at the limit", "{\"a\":\"" + std::string(kMax - 6, 'x'), {tooLong}},
  };
  for (const FrameCase& c : cases) expectFramesAnySplit<ValueSplitter>(c);
}

// Each Scan reads only what the last one had not, so a value fed in n pieces
// costs its length rather than n times it. The bytes already read are changed
// here against the contract: read again, they would end the value early.
TEST(ValueSplitterTest, FramerReadsOnlyTheBytesAddedSinceTheLastScan) {
  struct Case {
    std::string name, first, then;
    std::size_t want;
  };
  const Case cases[] = {
      {"array", "[ab", "[]b]", 4},
      {"string", "\"ab", "\"\"b\"", 4},
      {"number", "12", "1 2 ", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueFramer framer;
    EXPECT_EQ(std::nullopt, framer.Scan(c.first));
    EXPECT_EQ(c.want, framer.Scan(c.then));
  }
}

// Complete lines and values are handed out from the fed bytes; the buffer
// holds only an unfinished one, starts at 4 KiB and doubles as it fills.
TEST(SplitterBufferTest, GrowsOnlyForWhatIsUnfinished) {
  auto feedInPieces = [](auto& splitter, std::string_view body, std::size_t step) {
    for (std::size_t at = 0; at < body.size(); at += step) {
      const std::string piece(body.substr(at, step));
      splitter.Feed(piece);
      while (true) {
        auto next = splitter.Next();
        ASSERT_TRUE(next.has_value()) << next.error().message();
        if (!*next) break;
      }
    }
  };
  LineSplitter lines;
  feedInPieces(lines, std::string(100, 'a') + "\n" + std::string(100, 'b') + "\n", 1000);
  EXPECT_LT(lines.BufferCapacity(), 100u) << "complete lines were copied";
  feedInPieces(lines, "data: unfinished", 1000);
  EXPECT_LE(lines.BufferCapacity(), LineSplitter::kInitialBuffer);
  feedInPieces(lines, std::string(300000, 'c') + "\n" + std::string(100, 'd') + "\n", 1000);
  EXPECT_GE(lines.BufferCapacity(), 300000u);
  EXPECT_LE(lines.BufferCapacity(), 2 * 300000u);

  ValueSplitter values;
  const std::string value = "{\"a\":\"" + std::string(3000, 'x') + "\"}";
  const std::string after = std::string(50000, ' ') + "{}";
  feedInPieces(values, value + after, 1 << 20);
  EXPECT_LT(values.BufferCapacity(), 100u) << "complete values were copied";
  // The bytes that follow a value's end in the same piece make no room.
  feedInPieces(values, value.substr(0, 3000), 1 << 20);
  feedInPieces(values, value.substr(3000) + after, 1 << 20);
  EXPECT_LE(values.BufferCapacity(), ValueSplitter::kInitialBuffer);
  feedInPieces(values, "{\"a\":\"" + std::string(ValueSplitter::kMaxValue - 8, 'x') + "\"}", 4093);
  EXPECT_GE(values.BufferCapacity(), ValueSplitter::kMaxValue - 4093);
  EXPECT_LE(values.BufferCapacity(), ValueSplitter::kMaxValue);
}

using MakeParser = std::unique_ptr<StreamParser> (*)(std::stop_token cancel, ChunkSink emit);

std::unique_ptr<StreamParser> vllm(std::stop_token cancel, ChunkSink emit) {
  return NewVLLMStreamParser(std::move(cancel), std::move(emit));
}
std::unique_ptr<StreamParser> vllmUsage(std::stop_token cancel, ChunkSink emit) {
  return NewVLLMStreamParser(std::move(cancel), std::move(emit), true);
}
std::unique_ptr<StreamParser> ollama(std::stop_token cancel, ChunkSink emit) {
  return NewOllamaStreamParser(std::move(cancel), std::move(emit));
}

// What the consumer of a stream does: read it all, give up at a piece (sink
// answers false), or cancel the task while handling a piece (1-based; 0:
// never).
struct Consumer {
  int abandonAt = 0;
  int cancelAt = 0;
};

// What a parser made of a body: the chunks (the terminal one last) as
// Describe writes them, and whether Feed reported the end before the body
// ended.
struct Outcome {
  std::vector<std::string> chunks;
  bool stoppedEarly = false;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << ::testing::PrintToString(o.chunks) << (o.stoppedEarly ? " stopped early" : " read to the end");
}

Outcome decode(MakeParser make, std::string_view body, const Sizes& sizes, const platform::Error& atEnd,
               Consumer consumer = {}) {
  Outcome out;
  std::stop_source cancel;
  int pieces = 0;
  bool abandoned = false;
  auto parser = make(cancel.get_token(), [&](StreamPiece piece) {
    EXPECT_FALSE(abandoned || cancel.stop_requested()) << "emitted after the stream was given up";
    EXPECT_FALSE(piece.Empty());
    StreamChunk c;
    c.Delta = std::move(piece.Content);
    c.ReasoningDelta = std::move(piece.Reasoning);
    c.ToolCalls = std::move(piece.ToolCalls);
    out.chunks.push_back(testing::Describe(c));
    ++pieces;
    if (pieces == consumer.cancelAt) cancel.request_stop();
    abandoned = pieces == consumer.abandonAt;
    return !abandoned;
  });
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    const std::string piece(body.substr(std::min(at, body.size()), n));
    at += n;
    if (!parser->Feed(piece)) {
      out.stoppedEarly = true;
      // A parser at its end takes nothing more.
      const std::size_t emitted = out.chunks.size();
      EXPECT_FALSE(parser->Feed("data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n{\"message\":{}}\n"));
      EXPECT_EQ(emitted, out.chunks.size());
      break;
    }
  }
  const StreamChunk last = parser->End(atEnd);
  EXPECT_TRUE(last.IsTerminal());
  out.chunks.push_back(testing::Describe(last));
  return out;
}

std::string event(const std::string& json) { return "data: " + json + "\n\n"; }
std::string vllmPiece(const std::string& delta) {
  return event(R"({"id":"c1","model":"m","choices":[{"index":0,"delta":)" + delta + "}]}");
}
std::string vllmFinish(const std::string& reason, const std::string& usage = "") {
  return event(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":")" + reason + "\"}]" +
               (usage.empty() ? "" : ",\"usage\":" + usage) + "}");
}
std::string ollamaValue(const std::string& message, bool done = false) {
  return R"({"model":"llama3","message":)" + message + R"(,"done":)" + (done ? "true" : "false") + "}\n";
}

struct DecodeCase {
  std::string name;
  MakeParser make;
  std::string body;
  std::string readError;  // the body fails with it at its end; "": ends cleanly
  Consumer consumer;
  std::vector<std::string> want;
  bool stoppedEarly;
};

// What the fuzz target checks at random, on bodies chosen to cover each
// reading: the chunks do not depend on how the body was cut.
TEST(StreamParserTest, ChunksDoNotDependOnWhereTheBodyIsCut) {
  const std::string usage = R"({"prompt_tokens":9,"completion_tokens":3,"total_tokens":12})";
  const std::string readError = "read tcp: connection reset by peer";
  const DecodeCase cases[] = {
      {"vllm: text, finish with usage, [DONE]", vllm,
       vllmPiece(R"({"content":"Hel"})") + vllmPiece(R"({"content":"lo"})") + vllmFinish("stop", usage) + event("[DONE]"),
       "", {}, {"+Hel", "+lo", "end stop 9 3"}, true},
      {"vllm: reasoning and tool-call deltas, usage after the finish", vllmUsage,
       vllmPiece(R"({"reasoning_content":"hm"})") +
           vllmPiece(R"({"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":""}}]})") +
           vllmPiece(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":1}"}}]})") +
           vllmFinish("tool_calls") + event(R"({"choices":[],"usage":)" + usage + "}") + event("[DONE]"),
       "", {},
       {"~hm", R"(tools [{"function":{"arguments":"","name":"f"},"id":"call_1","index":0}])",
        R"(tools [{"function":{"arguments":"{\"a\":1}"},"index":0}])", "end tool_calls 9 3"},
       true},
      {"vllm: CRLF, comments, multi-byte text, no [DONE]", vllmUsage,
       ": ping\r\n\r\n" + std::string("data: ") + R"({"choices":[{"delta":{"content":"h\u00e9 ✓"}}]})" + "\r\n\r\n" +
           vllmFinish("length"),
       "", {}, {"+hé ✓", "end length 0 0"}, false},
      {"vllm: malformed event", vllm, vllmPiece(R"({"content":"a"})") + event("{oops") + vllmPiece(R"({"content":"b"})"),
       "", {}, {"+a", "error: decode stream chunk: *"}, true},
      {"vllm: backend error", vllm, vllmPiece(R"({"content":"a"})") + event(R"({"error":{"message":"oom"}})"), "", {},
       {"+a", "error: backend stream error: oom"}, true},
      {"vllm: read error inside an event", vllm, vllmPiece(R"({"content":"a"})") + "data: {\"cho", readError, {},
       {"+a", "error: stream read error: " + readError}, false},
      {"vllm: read error after the finish", vllmUsage, vllmPiece(R"({"content":"a"})") + vllmFinish("stop"), readError,
       {}, {"+a", "end stop 0 0"}, false},
      {"vllm: read error after [DONE] is never seen", vllm, vllmPiece(R"({"content":"a"})") + event("[DONE]"), readError,
       {}, {"+a", "end stop 0 0"}, true},
      {"vllm: abandoned at the first piece", vllm,
       vllmPiece(R"({"content":"a"})") + vllmPiece(R"({"content":"b"})") + event("[DONE]"), "", {.abandonAt = 1},
       {"+a", "end cancelled 0 0"}, true},
      {"vllm: cancelled at the first piece", vllm,
       vllmPiece(R"({"content":"a"})") + ": ping\n\n" + vllmPiece(R"({"content":"b"})"), "", {.cancelAt = 1},
       {"+a", "end cancelled 0 0"}, true},
      {"ollama: text, then done with counts", ollama,
       ollamaValue(R"({"role":"assistant","content":"Hel"})") + ollamaValue(R"({"content":"lo"})") +
           R"({"done":true,"done_reason":"stop","prompt_eval_count":5,"eval_count":2})",
       "", {}, {"+Hel", "+lo", "end stop 5 2"}, true},
      {"ollama: thinking and tool calls", ollama,
       ollamaValue(R"({"thinking":"plan","tool_calls":[{"function":{"name":"a","arguments":{"x":1}}}]})") +
           ollamaValue(R"({"tool_calls":[{"function":{"name":"b"}}]})") + ollamaValue(R"({})", true),
       "", {},
       {R"(~plan tools [{"function":{"arguments":"{\"x\":1}","name":"a"},"id":"call_*","index":0,"type":"function"}])",
        R"(tools [{"function":{"arguments":"{}","name":"b"},"id":"call_*","index":1,"type":"function"}])",
        "end tool_calls 0 0"},
       true},
      {"ollama: values across lines and sharing one, no done", ollama,
       "{\"message\":\n{\"content\":\"a\"}}\r\n\t{\"message\":{\"content\":\"b\"}} null", "", {}, {"+a", "+b", "end stop 0 0"},
       false},
      {"ollama: value cut off", ollama, ollamaValue(R"({"content":"a"})") + R"({"message":{"content":"b)", "", {},
       {"+a", "error: decode stream chunk: unexpected EOF"}, false},
      {"ollama: read error", ollama, ollamaValue(R"({"content":"a"})"), readError, {},
       {"+a", "error: decode stream chunk: " + readError}, false},
      {"ollama: backend error", ollama, ollamaValue(R"({"content":"a"})") + R"({"error":"crashed"} {"message":{}})", "",
       {}, {"+a", "error: backend stream error: crashed"}, true},
      {"ollama: cancelled at the first piece", ollama,
       ollamaValue(R"({"content":"a"})") + ollamaValue(R"({"content":"b"})"), "", {.cancelAt = 1},
       {"+a", "end cancelled 0 0"}, true},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Error atEnd = c.readError.empty() ? platform::Error() : platform::Error::New(c.readError);
    const Outcome whole = decode(c.make, c.body, {c.body.size()}, atEnd, c.consumer);
    testing::ExpectChunks(c.want, whole.chunks);
    EXPECT_EQ(c.stoppedEarly, whole.stoppedEarly);
    for (const auto& [name, sizes] : splitsOf(c.body.size())) {
      SCOPED_TRACE(name);
      EXPECT_EQ(whole, decode(c.make, c.body, sizes, atEnd, c.consumer));
    }
  }
}

// Feed reports the end as soon as the event that ends the stream is in, so
// the caller stops reading; with trailing usage that is [DONE], not the
// finish.
TEST(StreamParserTest, FeedReportsTheEndAtTheEventThatEndsTheStream) {
  const ChunkSink ignore = [](StreamPiece) { return true; };
  struct Step {
    std::string bytes;
    bool goesOn;
  };
  struct Case {
    std::string name;
    MakeParser make;
    std::vector<Step> steps;
    std::string want;
  };
  const Case cases[] = {
      {"vllm: the finish event", vllm,
       {{vllmPiece(R"({"content":"a"})"), true}, {"data: {\"choices\":[{\"finish_reason\":\"stop\"}]}", true}, {"\n", false}},
       "end stop 0 0"},
      {"vllm with usage: not the finish, but [DONE]", vllmUsage,
       {{vllmFinish("stop"), true}, {event(R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})"), true},
        {"data: [DONE]", true}, {"\r\n", false}},
       "end stop 1 2"},
      {"ollama: the done value", ollama,
       {{ollamaValue(R"({"content":"a"})"), true}, {R"({"done":true,"eval_count":4)", true}, {"}", false}},
       "end stop 0 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parser = c.make(std::stop_token(), ignore);
    for (const Step& s : c.steps) EXPECT_EQ(s.goesOn, parser->Feed(s.bytes)) << s.bytes;
    EXPECT_EQ(c.want, testing::Describe(parser->End(platform::Error::New("never read"))));
  }
}

}  // namespace
}  // namespace orvane::adapter
