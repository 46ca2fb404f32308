/*
 * Checks the logger from the outside, by comparing the bytes it puts into an in-memory file. The
 * table tests go through logOneInfo, which logs one line without a writer thread and cuts out the
 * timestamp, the one part that differs from run to run. Later tests cover the threshold, values
 * that cannot be serialised, and the buffered mode, where the sink is read after StopWriter
 * because lines may still be in the buffer before that.
 */
#include "internal/observability/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "internal/platform/json.h"
#include "internal/platform/loop_thread.h"
#include "internal/platform/wall_time.h"
#include "internal/testutil/memory_file.h"

namespace orvane::observability {
namespace {

// The line with the value of its leading timestamp member replaced by "T", so
// the rest can be compared byte for byte.
std::string withoutTimestamp(const std::string& line) {
  const std::string head = "{\"timestamp\":\"";
  // The helper returns an explanation instead of failing, so a wrong line shows up in the caller's
  // EXPECT_EQ next to the text it wanted.
  if (line.rfind(head, 0) != 0) return "no leading timestamp: " + line;
  // Searching from head.size() finds the quote that closes the value. Given
  // {"timestamp":"2024-01-02T03:04:05Z","level":"INFO"} the result is
  // {"timestamp":T,"level":"INFO"}; T stands without quotes, so it cannot be mistaken for a real
  // value.
  const std::size_t end = line.find('"', head.size());
  return "{\"timestamp\":T" + line.substr(end + 1);
}

// No writer is started, so Info has written and flushed the line by the time it returns and the
// sink can be read at once.
std::string logOneInfo(std::string_view msg, const LogFields& fields) {
  testutil::MemoryFile sink;
  Logger logger(LevelInfo, sink.file(), "metadata_only");
  logger.Info(msg, fields);
  const auto lines = sink.Lines();
  if (lines.size() != 1) return "expected one line, got " + std::to_string(lines.size());
  return withoutTimestamp(lines[0]);
}

TEST(LoggerTest, WritesKnownMembersInFixedOrderAndTheRestInExtra) {
  EXPECT_EQ(logOneInfo("http request", F().Event("http_request").RequestID("r1").Set("status", 200)),
            R"({"timestamp":T,"level":"INFO","event":"http_request","message":"http request",)"
            R"("request_id":"r1","extra":{"status":200}})");
}

TEST(LoggerTest, AllKnownMembersComeOutInDeclarationOrderWhateverTheSetOrder) {
  LogFields fields;
  // The fields are set in roughly the reverse of the output order, with an extra key and the flag
  // first, so a logger that merely kept the order of the calls would fail.
  fields.Set("zeta", "z")
      .Set("degraded", true)
      .Set("node_id", "n")
      .Set("actual_model", "am")
      .Set("logical_model", "lm")
      .Reason("r")
      .Set("to_state", "ts")
      .Set("from_state", "fs")
      .Set("user_id", "u")
      .Set("tenant_id", "tn")
      .Set("application", "app")
      .Set("trace_id", "tr")
      .Set("session_id", "s")
      .TaskID("t")
      .RequestID("rq")
      .Event("e");
  EXPECT_EQ(logOneInfo("msg", fields),
            R"({"timestamp":T,"level":"INFO","event":"e","message":"msg","request_id":"rq","task_id":"t",)"
            R"("session_id":"s","trace_id":"tr","application":"app","tenant_id":"tn","user_id":"u",)"
            R"("from_state":"fs","to_state":"ts","reason":"r","logical_model":"lm","actual_model":"am",)"
            R"("node_id":"n","degraded":true,"extra":{"zeta":"z"}})");
}

TEST(LoggerTest, SortsFieldsIntoMembersExtraOrNowhere) {
  LogFields nestedAuth;
  nestedAuth.Set("user", "u").Set("token", "t0k");
  LogFields nestedUnderToken;
  nestedUnderToken.Set("value", "v");
  LogFields deep;
  // Puts the sensitive key two maps below the line's fields, so masking has to recurse more than
  // once to reach it.
  deep.Set("inner", LogFields().Set("password", "pw").Set("n", 1));

  struct Case {
    const char* name;
    std::string msg;
    LogFields fields;
    std::string want;
  };
  // Each entry gives a message, its fields and the whole line expected after the timestamp is cut
  // out. Comparing whole lines also catches a member that should not be there, such as a known key
  // of the wrong kind turning up in "extra".
  const Case cases[] = {
      {"empty texts are left out", "", F().RequestID("").Event(""),
       R"({"timestamp":T,"level":"INFO"})"},
      {"degraded false is left out", "m", F().Set("degraded", false), R"({"timestamp":T,"level":"INFO","message":"m"})"},
      {"degraded that is not a flag is dropped", "m", F().Set("degraded", "yes"),
       R"({"timestamp":T,"level":"INFO","message":"m"})"},
      {"known key with a non-text value is dropped", "m", F().Set("event", 5).Set("reason", true),
       R"({"timestamp":T,"level":"INFO","message":"m"})"},
      {"message, level and timestamp keys are ordinary", "m",
       F().Set("message", "x").Set("level", "y").Set("timestamp", "z"),
       R"({"timestamp":T,"level":"INFO","message":"m","extra":{"level":"y","message":"x","timestamp":"z"}})"},
      {"known keys are case-sensitive", "m", F().Set("Event", "e"),
       R"({"timestamp":T,"level":"INFO","message":"m","extra":{"Event":"e"}})"},
      {"a later Set replaces an earlier one", "m", F().Event("a").Set("k", 1).Event("b").Set("k", 2),
       R"({"timestamp":T,"level":"INFO","event":"b","message":"m","extra":{"k":2}})"},
      {"extra keys in ascending byte order", "m",
       F().Set("b", 1).Set("\xc3\xa9", 2).Set("a", 3).Set("B", 4).Set("_", 5),
       "{\"timestamp\":T,\"level\":\"INFO\",\"message\":\"m\",\"extra\":{\"B\":4,\"_\":5,\"a\":3,\"b\":1,"
       "\"\xc3\xa9\":2}}"},
      {"value kinds keep their JSON kinds", "m",
       F().Set("i", std::numeric_limits<std::int64_t>::min()).Set("f", false).Set("t", true).Set("d", 1.5),
       R"({"timestamp":T,"level":"INFO","message":"m","extra":{"d":1.5,"f":false,"i":-9223372036854775808,"t":true}})"},
      {"sensitive keys are masked whatever their value", "m",
       F().Set("api_key", "sk-1").Set("Password", "pw").Set("prompt_tokens", 12).Set("api_key_hint", "h")
           .Set("Authorization", "Bearer x").Set("X-Api-Key", "k").Set("myJWT", true).Set("client_secret", 1.0)
           .Set("APIKEY", "k2"),
       R"({"timestamp":T,"level":"INFO","message":"m","extra":{"APIKEY":"***REDACTED***",)"
       R"("Authorization":"***REDACTED***","Password":"***REDACTED***","X-Api-Key":"k",)"
       R"("api_key":"***REDACTED***","api_key_hint":"***REDACTED***","client_secret":"***REDACTED***",)"
       R"("myJWT":"***REDACTED***","prompt_tokens":"***REDACTED***"}})"},
      {"nested maps are masked member by member", "m", F().Set("auth", nestedAuth),
       R"({"timestamp":T,"level":"INFO","message":"m","extra":{"auth":{"token":"***REDACTED***","user":"u"}}})"},
      {"a map under a sensitive key is replaced whole", "m", F().Set("token", nestedUnderToken),
       R"({"timestamp":T,"level":"INFO","message":"m","extra":{"token":"***REDACTED***"}})"},
      {"masking reaches every depth", "m", F().Set("outer", deep),
       R"({"timestamp":T,"level":"INFO","message":"m","extra":{"outer":{"inner":{"n":1,"password":"***REDACTED***"}}}})"},
      {"an empty nested map is kept", "m", F().Set("empty", LogFields()),
       R"({"timestamp":T,"level":"INFO","message":"m","extra":{"empty":{}}})"},
      {"known members are not masked", "token refresh", F().Reason("password expired"),
       R"({"timestamp":T,"level":"INFO","message":"token refresh","reason":"password expired"})"},
      {"html characters are escaped everywhere", "a<b>&c", F().Event("<e>").Set("<k>", "&"),
       R"({"timestamp":T,"level":"INFO","event":"\u003ce\u003e","message":"a\u003cb\u003e\u0026c",)"
       R"("extra":{"\u003ck\u003e":"\u0026"}})"},
      {"invalid UTF-8 becomes U+FFFD and the line is still written", "bad\xff", F().RequestID("r\xc3").Set("k\xfe", "v"),
       "{\"timestamp\":T,\"level\":\"INFO\",\"message\":\"bad\xef\xbf\xbd\",\"request_id\":\"r\xef\xbf\xbd\","
       "\"extra\":{\"k\xef\xbf\xbd\":\"v\"}}"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the one EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logOneInfo(c.msg, c.fields), c.want);
  }
}

TEST(LoggerTest, CallersFieldsAreNotChangedByMasking) {
  LogFields nested;
  nested.Set("password", "pw");
  LogFields fields;
  fields.Set("api_key", "sk-1").Set("inner", nested);
  logOneInfo("m", fields);
  // ASSERT, not EXPECT, because the lines below index the entries and would read out of range if
  // one were gone.
  ASSERT_EQ(fields.Entries().size(), 2u);
  EXPECT_EQ(std::get<std::string>(fields.Entries()[0].second), "sk-1");
  // The nested map is shared by pointer with what the logger saw, so masking in place would show
  // here as a changed password.
  const auto& inner = std::get<std::shared_ptr<const LogFields>>(fields.Entries()[1].second);
  EXPECT_EQ(std::get<std::string>(inner->Entries()[0].second), "pw");
}

TEST(LoggerTest, TimestampIsLocalRFC3339WithNanosecondPrecision) {
  testutil::MemoryFile sink;
  Logger logger(LevelInfo, sink.file(), "metadata_only");
  // Taken ahead of the log call so that it is a lower bound for the timestamp.
  const auto before = std::chrono::system_clock::now();
  logger.Error("boom", F());
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto doc = platform::json::Parse(lines[0]);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["level"], "ERROR");
  const std::string ts = (*doc)["timestamp"];
  const auto parsed = platform::ParseRFC3339(ts);
  ASSERT_TRUE(parsed.has_value()) << ts;
  // The offset is compared with the local one at `before`, which tells local time from UTC
  // wherever the two differ.
  EXPECT_EQ(parsed->offsetSeconds, platform::LocalTime(before).offsetSeconds);
  // Both sides are cut to whole seconds, so a line logged in the same second as `before` compares
  // equal and not smaller.
  const std::int64_t beforeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(parsed->unixSeconds, beforeSeconds);
  // A minute of slack keeps a slow machine from failing the test.
  EXPECT_LE(parsed->unixSeconds, beforeSeconds + 60);
  // Trailing zeros of the fraction are dropped.
  const std::size_t dot = ts.find('.');
  // With a fraction of exactly zero there may be no dot at all, so the digits are checked when one
  // is found.
  if (dot != std::string::npos) {
    // Finds the first character of the zone after the digits. In "2024-01-02T03:04:05.25+02:00"
    // the dot is at 19 and fracEnd is 22, which gives 22 - 19 - 1 = 2 digits, the last of them
    // '5'.
    const std::size_t fracEnd = ts.find_first_not_of("0123456789", dot + 1);
    EXPECT_LE(fracEnd - dot - 1, 9u) << ts;
    EXPECT_NE(ts[fracEnd - 1], '0') << ts;
  }
}

TEST(LoggerTest, ThresholdFiltersLines) {
  struct Case {
    LogLevel threshold;
    bool infoWritten;
    bool warnWritten;
    bool errorWritten;
  };
  // Each row is a threshold and which of info, warn and error pass it. A line at the threshold
  // itself is written, as the LevelWarn row shows for warn.
  const Case cases[] = {
      {LevelDebug, true, true, true},
      {LevelInfo, true, true, true},
      {LevelWarn, false, true, true},
      {LevelError, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    testutil::MemoryFile sink;
    Logger logger(LevelInfo, sink.file(), "metadata_only");
    // The logger starts at LevelInfo and is changed afterwards, so the rows test SetLevel and not
    // the constructor's argument.
    logger.SetLevel(c.threshold);
    EXPECT_EQ(logger.Level(), c.threshold);
    logger.Info("info line");
    logger.Warn("warn line");
    logger.Error("error line");
    std::vector<std::string> want;
    if (c.infoWritten) want.push_back(R"({"timestamp":T,"level":"INFO","message":"info line"})");
    if (c.warnWritten) want.push_back(R"({"timestamp":T,"level":"WARN","message":"warn line"})");
    if (c.errorWritten) want.push_back(R"({"timestamp":T,"level":"ERROR","message":"error line"})");
    std::vector<std::string> got;
    for (const std::string& line : sink.Lines()) got.push_back(withoutTimestamp(line));
    EXPECT_EQ(got, want);
  }
}

TEST(LoggerTest, ParseLogLevelIgnoresCaseAndDefaultsToInfo) {
  struct Case {
    std::string_view text;
    LogLevel want;
  };
  // Matching is on the whole text: " error" with its leading space is not trimmed and falls back
  // to LevelInfo, as do the empty text and unknown names.
  const Case cases[] = {
      {"debug", LevelDebug}, {"DEBUG", LevelDebug}, {"info", LevelInfo},       {"Info", LevelInfo},
      {"warn", LevelWarn},   {"WARNING", LevelWarn}, {"warning", LevelWarn},    {"error", LevelError},
      {"ERROR", LevelError}, {"verbose", LevelInfo}, {"", LevelInfo},           {" error", LevelInfo},
      {"fatal", LevelInfo},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLogLevel(c.text), c.want) << "'" << c.text << "'";
  }
}

TEST(LoggerTest, SetLogLevelChangesTheDefaultLogger) {
  // The default logger is shared by the whole test process, so its level is saved here and put
  // back at the end.
  const LogLevel saved = DefaultLogger().Level();
  EXPECT_EQ(&DefaultLogger(), &DefaultLogger());
  SetLogLevel("Error");
  EXPECT_EQ(DefaultLogger().Level(), LevelError);
  // Coming from LevelError, this shows that unknown text sets LevelInfo and does not leave the
  // level as it was.
  SetLogLevel("no such level");
  EXPECT_EQ(DefaultLogger().Level(), LevelInfo);
  DefaultLogger().SetLevel(saved);
}

TEST(LoggerTest, UnserialisableValueReplacesTheLineWithOneErrorOnStderr) {
  struct Case {
    const char* name;
    LogFields fields;
    std::string wantStderr;
  };
  // JSON has no form for NaN or infinity. The nested case shows that one such value inside a map
  // costs the whole line, not just its member.
  const Case cases[] = {
      {"NaN", F().Set("ratio", std::nan("")), "log marshal error: json: unsupported value: NaN\n"},
      {"+Inf nested", F().Set("m", LogFields().Set("x", std::numeric_limits<double>::infinity())),
       "log marshal error: json: unsupported value: +Inf\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemoryFile sink;
    Logger logger(LevelInfo, sink.file(), "metadata_only");
    // Capturing has to start before the log call; GetCapturedStderr ends it and returns the text.
    testing::internal::CaptureStderr();
    logger.Info("m", c.fields);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.wantStderr);
    EXPECT_EQ(sink.Text(), "");
  }
}

TEST(LoggerTest, FilteredLineIsDroppedBeforeSerialisation) {
  testutil::MemoryFile sink;
  Logger logger(LevelError, sink.file(), "metadata_only");
  testing::internal::CaptureStderr();
  // The NaN is a probe: had the line been serialised before the level check, the marshal error
  // would appear on stderr.
  logger.Info("m", F().Set("ratio", std::nan("")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sink.Text(), "");
}

// Lines come out whole and, per thread, in order, whether each caller writes
// its own or a writer thread writes them from the buffer.
TEST(LoggerTest, ConcurrentLinesAreNeverInterleaved) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 100;
  const std::string payload(1024, 'x');  // long lines make a torn write likely to show
  for (const bool withWriter : {false, true}) {
    SCOPED_TRACE(withWriter ? "writer thread" : "callers write");
    testutil::MemoryFile sink;
    Logger logger(LevelInfo, sink.file(), "metadata_only");
    // Each line is longer than its 1024-byte payload, so 16 KiB holds fewer than 16 of the 800
    // lines and the threads keep running into the full buffer.
    if (withWriter) logger.StartWriter(16 << 10);  // small: callers wait for room
    {
      // The jthreads join when this scope closes, so all lines have been logged before the writer
      // is stopped.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLinesPerThread; ++i) {
            logger.Info("tick", F().Set("thread", t).Set("seq", i).Set("payload", payload));
            // Takes mu_ exclusively while other threads read the level and write lines. The level
            // stays the same, so no line is filtered and the expected total holds.
            if (i == kLinesPerThread / 2) logger.SetLevel(LevelInfo);
          }
        });
      }
    }
    // Does nothing in the round without a writer; in the other it waits until the remaining lines
    // are in the sink.
    logger.StopWriter();
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    std::vector<int> nextSeq(kThreads, 0);
    for (const std::string& line : lines) {
      auto doc = platform::json::Parse(line);
      ASSERT_TRUE(doc.has_value()) << line.substr(0, 200);
      const auto& extra = (*doc)["extra"];
      ASSERT_EQ(extra["payload"], payload);
      // Safe as an index into nextSeq because the value is the loop's own `t`, from 0 to 7.
      const int t = extra["thread"];
      // Each thread's own lines keep their order.
      EXPECT_EQ(extra["seq"].get<int>(), nextSeq[t]++);
    }
  }
}

// An event loop never waits for the output: with the buffer full, its lines
// are dropped and counted, and the count is reported once there is room.
TEST(LoggerTest, AFullBufferDropsALoopsLinesAndReportsHowMany) {
  testutil::MemoryFile sink;
  Logger logger(LevelInfo, sink.file(), "metadata_only");
  // With a capacity of 1, any line on top of a non-empty buffer is too much, so a line gets in
  // just when the writer has emptied the buffer.
  logger.StartWriter(1);  // room for one line at a time
  boost::asio::io_context loop;
  // Marks this thread as a loop's thread, so that enqueue drops instead of waiting. The io_context
  // itself is never run.
  platform::SetCurrentLoop(&loop);
  for (int i = 0; i < 200; ++i) logger.Info("tick", F().Set("seq", i));
  platform::SetCurrentLoop(nullptr);
  // The last round of runWriter also reports drops not yet reported, so the totals below are
  // final.
  logger.StopWriter();
  std::int64_t written = 0;
  std::int64_t reportedDropped = 0;
  int lastSeq = -1;
  for (const std::string& line : sink.Lines()) {
    auto doc = platform::json::Parse(line);
    ASSERT_TRUE(doc.has_value()) << line;
    if ((*doc)["message"] == "log lines dropped") {
      EXPECT_EQ("ERROR", (*doc)["level"]);
      // The writer may report several times during the run, each time with the drops since its
      // last report, so the counts are added up.
      reportedDropped += (*doc)["extra"]["count"].get<std::int64_t>();
      continue;
    }
    const int seq = (*doc)["extra"]["seq"];
    EXPECT_GT(seq, lastSeq);  // what was kept keeps its order
    lastSeq = seq;
    ++written;
  }
  // How many lines get through depends on timing; what is fixed is that each of the 200 is either
  // written or counted as dropped.
  EXPECT_EQ(200, written + reportedDropped);
  logger.Info("after", F());  // the writer is gone: the caller writes
  EXPECT_EQ("after", (*platform::json::Parse(sink.Lines().back()))["message"]);
}

}  // namespace
}  // namespace orvane::observability
