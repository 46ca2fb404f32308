/*
 * Drives the event-stream writer over a fake connection that records the body, the number of
 * flushes and the piece each flush sent; each coroutine is run to its end before the next check.
 * The tests fix the exact bytes and headers of a stream, the moment at which written and held
 * events leave, and that setting up the stream sends no status. That last point is what still
 * allows a JSON error before the first event.
 */
#include "internal/handler/sse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/handler/errors.h"
#include "internal/platform/event_loop.h"
#include "internal/testutil/fake_response_writer.h"

namespace orvane::handler {
namespace {

using testutil::FakeResponseWriter;

// One event written and sent, on a loop of the test's own.
platform::Error writeChunk(SSEWriter& sse, const nlohmann::ordered_json& value) {
  // The coroutine holds references to both arguments, so it must finish before this function
  // returns.
  return platform::RunToEnd(sse.WriteChunk(value));
}

// A refused writer must leave the response usable for another kind of answer: the earlier header
// is still the only one, and status 0 means nothing was sent.
TEST(SSEWriterTest, NoWriterWhenTheConnectionCannotFlush) {
  FakeResponseWriter w(/*canFlush=*/false);
  w.Header().Set("Content-Type", "text/html");
  EXPECT_EQ(nullptr, NewSSEWriter(w));
  EXPECT_EQ(1u, w.Header().Fields().size());
  EXPECT_EQ("text/html", w.Header().Get("Content-Type"));
  EXPECT_EQ(0, w.Status());
}

TEST(SSEWriterTest, SetsEventStreamHeadersReplacingEarlierValuesWithoutSendingStatus) {
  FakeResponseWriter w;
  // Two values under one name, so that replacing them all can be told from appending or from
  // changing only the first.
  w.Header().Add("Cache-Control", "max-age=60");
  w.Header().Add("Cache-Control", "private");
  w.Header().Set("Content-Type", "application/json");
  auto sse = NewSSEWriter(w);
  ASSERT_NE(nullptr, sse);
  EXPECT_EQ(0, w.Status());
  const std::pair<const char*, const char*> want[] = {
      {"Content-Type", "text/event-stream"},
      {"Cache-Control", "no-cache"},
      {"Connection", "keep-alive"},
      {"X-Accel-Buffering", "no"},
  };
  for (const auto& [name, value] : want) {
    EXPECT_EQ(std::vector<std::string>{value}, w.Header().Values(name)) << name;
  }
}

TEST(SSEWriterTest, ErrorAfterSetupKeepsStreamHeadersButIsJSON) {
  FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ASSERT_NE(nullptr, sse);
  // Still possible because no event was written. Only the Content-Type is replaced; the other
  // three stream headers go out with the JSON answer.
  WriteError(w, NewGatewayErrorWithID(CodeModelUnavailable, "backend returned 404", "r1"));
  EXPECT_EQ(503, w.Status());
  EXPECT_EQ("application/json", w.SentHeader().Get("Content-Type"));
  EXPECT_EQ("no-cache", w.SentHeader().Get("Cache-Control"));
  EXPECT_EQ("keep-alive", w.SentHeader().Get("Connection"));
  EXPECT_EQ("no", w.SentHeader().Get("X-Accel-Buffering"));
}

TEST(SSEWriterTest, EachEventIsOneDataLineFlushedAtOnce) {
  FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ASSERT_NE(nullptr, sse);
  nlohmann::ordered_json first = {{"content", "Hel"}};
  ASSERT_TRUE(writeChunk(*sse, first).ok());
  EXPECT_EQ(1, w.Flushes());
  EXPECT_EQ(200, w.Status());
  // nlohmann::json sorts its keys, unlike ordered_json, so "a" comes before "z" in the expected
  // text although "z" is listed first here.
  nlohmann::json second = {{"z", 1}, {"a", "<&>"}};
  ASSERT_TRUE(writeChunk(*sse, nlohmann::ordered_json(second)).ok());
  EXPECT_EQ(2, w.Flushes());
  platform::RunToEnd(sse->WriteDone());
  EXPECT_EQ(3, w.Flushes());
  EXPECT_EQ(
      "data: {\"content\":\"Hel\"}\n\n"
      "data: {\"a\":\"\\u003c\\u0026\\u003e\",\"z\":1}\n\n"
      "data: [DONE]\n\n",
      w.Body());
}

// A held event goes out with the next write that sends, whichever it is, and
// what is held never grows past the limit: a relay that always has its next
// event in hand still sends as it goes.
TEST(SSEWriterTest, AHeldEventLeavesWithTheNextWriteThatSends) {
  using Send = SSEWriter::Send;
  FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ASSERT_NE(nullptr, sse);
  platform::RunToEnd(sse->WriteData(R"({"a":1})", Send::kWithNext));
  EXPECT_EQ(0, w.Flushes());
  // A held event already counts as written, although no flush has happened yet.
  EXPECT_TRUE(sse->Wrote());
  platform::RunToEnd(sse->WriteData(R"({"b":2})", Send::kWithNext));
  // Uses the default kNow, so this write takes the two held events along.
  platform::RunToEnd(sse->WriteData(R"({"c":3})"));
  platform::RunToEnd(sse->WriteData(R"({"d":4})", Send::kWithNext));
  platform::RunToEnd(sse->WriteComment("keep-alive"));
  platform::RunToEnd(sse->WriteData(R"({"e":5})", Send::kWithNext));
  platform::RunToEnd(sse->WriteDone());
  // Seven writes leave in three pieces, closed in turn by an unheld event, a comment and the done
  // marker.
  EXPECT_EQ((std::vector<std::string>{"data: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: {\"c\":3}\n\n",
                                      "data: {\"d\":4}\n\n: keep-alive\n\n", "data: {\"e\":5}\n\ndata: [DONE]\n\n"}),
            w.Sent());
}

TEST(SSEWriterTest, HeldEventsAreSentOnceTheyReachTheLimit) {
  FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ASSERT_NE(nullptr, sse);
  // 1002 bytes with the quotes, 1010 with the 8 bytes of framing. Sixteen events make 16160, under
  // the limit of 16384; the seventeenth brings 17170 and triggers the flush. Forty events
  // therefore flush twice, after the 17th and the 34th.
  const std::string event = "\"" + std::string(1000, 'x') + "\"";
  for (int i = 0; i < 40; ++i) platform::RunToEnd(sse->WriteData(event, SSEWriter::Send::kWithNext));
  ASSERT_GE(w.Flushes(), 2);
  std::size_t sent = 0;
  for (const std::string& piece : w.Sent()) {
    EXPECT_GE(piece.size(), SSEWriter::kHoldLimit);
    // Before its last event a piece was still under the limit, so it can pass the limit by less
    // than one framed event: 17170 against a bound of 17394.
    EXPECT_LT(piece.size(), SSEWriter::kHoldLimit + event.size() + 8);
    sent += piece.size();
  }
  // The tail still held is the last 6 events, 6060 bytes.
  EXPECT_LT(w.Body().size() - sent, SSEWriter::kHoldLimit);
}

// A comment sends the status as an event does, so after it a failure can
// only end the stream.
TEST(SSEWriterTest, ACommentIsFlushedAtOnceAndCountsAsWritten) {
  FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ASSERT_NE(nullptr, sse);
  EXPECT_FALSE(sse->Wrote());
  platform::RunToEnd(sse->WriteComment("keep-alive"));
  EXPECT_TRUE(sse->Wrote());
  EXPECT_EQ(1, w.Flushes());
  EXPECT_EQ(200, w.Status());
  EXPECT_EQ(": keep-alive\n\n", w.Body());
}

TEST(SSEWriterTest, UnserialisableValueIsReportedAndNothingWritten) {
  FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ASSERT_NE(nullptr, sse);
  // JSON has no form for NaN, so WriteChunk fails before it reaches WriteData. Status 0 below
  // shows that the caller can still answer with an error.
  nlohmann::ordered_json bad = {{"x", std::nan("")}};
  platform::Error err = writeChunk(*sse, bad);
  EXPECT_EQ("marshal sse data: json: unsupported value: NaN", err.message());
  EXPECT_EQ("", w.Body());
  EXPECT_EQ(0, w.Flushes());
  EXPECT_EQ(0, w.Status());
}

TEST(SSEWriterTest, DepartedClientIsNotReported) {
  FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ASSERT_NE(nullptr, sse);
  w.failWrites = true;
  // The returned error covers serialisation only; the results of the writes and the flush are
  // dropped, so failing writes still come back as ok.
  EXPECT_TRUE(writeChunk(*sse, nlohmann::ordered_json{{"a", 1}}).ok());
}

}  // namespace
}  // namespace orvane::handler
