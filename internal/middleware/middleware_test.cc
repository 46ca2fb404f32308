/*
 * Exercises the four wrappers one at a time and, at the end, as an assembled chain. A test wraps a
 * small lambda handler, drives the resulting coroutine to its end with RunToEnd against a fake
 * writer, and only then looks at the writer, the request and the log. What the handler saw comes
 * back through locals captured by reference, so these must outlive the run. CapturedLog stands
 * behind the logging and recovery tests, and generatedBody feeds the body limit with more bytes
 * than a test would want to hold.
 */
#include "internal/middleware/middleware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/platform/event_loop.h"
#include "internal/testutil/fake_response_writer.h"

namespace orvane::middleware {
namespace {

using testutil::FakeResponseWriter;

// Has to equal the middleware's own bytes per MB, or the cases one byte either side of the limit
// no longer sit on its edge.
constexpr std::int64_t kMiB = 1048576;

// A logger writing to a temporary file, read back as parsed lines.
class CapturedLog {
 public:
  // file_ is declared before logger_ and so is initialised first; with the two members swapped the
  // logger would be given an indeterminate pointer.
  CapturedLog() : file_(std::tmpfile()), logger_(observability::LevelInfo, file_, "metadata_only") {}
  // A file from tmpfile is deleted when it is closed, so runs leave nothing behind.
  ~CapturedLog() { std::fclose(file_); }

  // The wrappers keep this reference, so a CapturedLog must outlive the handlers built on it; the
  // tests declare it first.
  observability::Logger& logger() { return logger_; }

  // Returns the whole log since construction, not just what is new: a second call repeats the
  // earlier lines.
  std::vector<nlohmann::json> Lines() {
    // pread goes past stdio's buffer straight to the descriptor, so lines still in the buffer
    // would be missed without this flush.
    std::fflush(file_);
    std::string text;
    char buf[4096];
    off_t offset = 0;
    // pread takes an explicit offset and leaves the file position alone, so the logger can go on
    // writing after a read. The loop ends on end of file (0) or an error (-1).
    for (ssize_t n; (n = pread(fileno(file_), buf, sizeof buf, offset)) > 0; offset += n) text.append(buf, n);
    std::vector<nlohmann::json> lines;
    // Only text closed by a line feed counts as a line. For "{}\n{}\n" the ends found are 2 and 5,
    // then the search from 6 finds none. A line that is not JSON makes parse throw and fails the
    // test.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return lines;
  }

 private:
  std::FILE* file_;
  observability::Logger logger_;
};

// Sets no body: BodyLimit can wrap what is there, but a handler that reads must be given a Body
// first.
platform::Request newRequest(const char* method = "GET", const char* path = "/v1/models") {
  platform::Request r;
  r.Method = method;
  r.Path = path;
  r.Target = path;
  return r;
}

// A body of `size` bytes of unknown length, produced without holding it.
class generatedBody final : public platform::BodyReader {
 public:
  explicit generatedBody(std::int64_t size) : left_(size) {}
  platform::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Once left_ is 0 this yields 0, which readers take as the end of the body. left_ cannot drop
    // below zero, because take is at most left_.
    const std::size_t take = std::min<std::int64_t>(static_cast<std::int64_t>(n), left_);
    std::memset(buf, 'x', take);
    left_ -= static_cast<std::int64_t>(take);
    return take;
  }

 private:
  std::int64_t left_;
};

// Covers both ways to an identifier. An empty header counts as missing, and the padded value must
// come back with its spaces, since the client's text is not trimmed.
TEST(RequestIDTest, KeepsTheClientsIdentifierOrMakesOne) {
  struct Case {
    const char* header;  // nullptr: no header
    const char* want;    // nullptr: a generated one
  };
  const Case cases[] = {{nullptr, nullptr}, {"", nullptr}, {"abc", "abc"}, {" spaced id ", " spaced id "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    std::string seen = "unset";
    platform::AsyncHandler h = RequestID(platform::NonBlocking([&](platform::ResponseWriter&, platform::Request& r) { seen = GetRequestID(r.ctx); }));
    FakeResponseWriter w;
    platform::Request r = newRequest();
    // Set in lower case, so the test also relies on header lookup ignoring case.
    if (c.header) r.Header.Set("x-request-id", c.header);
    platform::RunToEnd(h(w, r));
    if (c.want) {
      EXPECT_EQ(c.want, seen);
    } else {
      // The text form of a UUID is 32 hex digits and 4 hyphens.
      EXPECT_EQ(36u, seen.size());
    }
    EXPECT_EQ(seen, w.Header().Get("X-Request-ID"));
    // Fields shows the name as it is stored, in canonical form, whatever spelling the wrapper
    // used.
    EXPECT_EQ("X-Request-Id", w.Header().Fields().at(0).first);
    // The generated identifier goes to the response and the context only; the request's header
    // must still read as the client sent it.
    EXPECT_EQ(c.header ? c.header : "", r.Header.Get("X-Request-ID"));
  }
}

TEST(RequestIDTest, TwoRequestsGetDifferentIdentifiersAndOtherContextsHaveNone) {
  std::vector<std::string> seen;
  platform::AsyncHandler h = RequestID(platform::NonBlocking([&](platform::ResponseWriter&, platform::Request& r) { seen.push_back(GetRequestID(r.ctx)); }));
  for (int i = 0; i < 2; ++i) {
    FakeResponseWriter w;
    platform::Request r = newRequest();
    platform::RunToEnd(h(w, r));
  }
  ASSERT_EQ(2u, seen.size());
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ("", GetRequestID(platform::Context::Background()));
}

TEST(BodyLimitTest, RefusesDeclaredLengthsOverTheLimit) {
  struct Case {
    std::int64_t contentLength;
    bool refused;
  };
  // With a limit of 20971520 bytes, 20971521 is refused and 20971520 passes. A length of -1 stands
  // for an undeclared one and passes this check, leaving the limit to the body reader.
  const Case cases[] = {{20 * kMiB + 1, true}, {20 * kMiB, false}, {0, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentLength);
    bool called = false;
    platform::AsyncHandler h = BodyLimit(20)(platform::NonBlocking([&](platform::ResponseWriter&, platform::Request&) { called = true; }));
    FakeResponseWriter w;
    platform::Request r = newRequest("POST", "/v1/chat/completions");
    r.ContentLength = c.contentLength;
    platform::RunToEnd(h(w, r));
    EXPECT_EQ(!c.refused, called);
    if (c.refused) {
      EXPECT_EQ(400, w.Status());
      EXPECT_EQ("application/json", w.SentHeader().Get("Content-Type"));
      EXPECT_EQ(R"({"error":{"code":"INVALID_REQUEST","message":"request body exceeds 20MB limit"}})", w.Body());
    } else {
      // The handler sends nothing, so the fake's status stays 0; any other value would have come
      // from the wrapper.
      EXPECT_EQ(0, w.Status());
    }
  }
}

TEST(BodyLimitTest, BodyOfUnknownLengthFailsOnlyPastTheLimit) {
  struct Case {
    std::int64_t size;
    bool fails;
  };
  // 20 MiB is exactly 320 reads of 65536 bytes. The next read is cut down to one probing byte: a
  // body of 20 MiB has none left and ends normally, while one byte more turns the probe into the
  // failure.
  const Case cases[] = {{30 * kMiB, true}, {20 * kMiB + 1, true}, {20 * kMiB, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::int64_t delivered = 0;
    std::string failure;
    platform::AsyncHandler h = BodyLimit(20)(platform::NonBlocking([&](platform::ResponseWriter&, platform::Request& r) {
      char buf[65536];
      for (;;) {
        auto n = r.Body->Read(buf, sizeof buf);
        if (!n) {
          failure = n.error().message();
          // Every later read fails the same way.
          EXPECT_FALSE(r.Body->Read(buf, sizeof buf).has_value());
          return;
        }
        if (*n == 0) return;
        delivered += static_cast<std::int64_t>(*n);
      }
    }));
    FakeResponseWriter w;
    platform::Request r = newRequest("POST", "/v1/chat/completions");
    // Keeps the declared-length check out of the way, so that only the wrapped reader can stop the
    // body.
    r.ContentLength = -1;
    r.Body = std::make_unique<generatedBody>(c.size);
    platform::RunToEnd(h(w, r));
    EXPECT_EQ(c.fails ? "http: request body too large" : "", failure);
    // Bytes up to the limit still reach the handler before the failure, hence the smaller of the
    // two sizes.
    EXPECT_EQ(std::min(c.size, 20 * kMiB), delivered);
  }
}

TEST(LoggingTest, OneAccessLineWithTheSentStatus) {
  struct Case {
    const char* requestID;  // nullptr: header not sent
    int writeHeader;        // 0: never called
    int wantStatus;
  };
  // The chain has no RequestID, so the line's identifier comes from the client's header. The
  // middle case sets no status and is logged with the default 200.
  const Case cases[] = {{"r1", 404, 404}, {nullptr, 0, 200}, {"", 201, 201}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantStatus);
    CapturedLog log;
    platform::AsyncHandler h = Logging(log.logger())(platform::NonBlocking([&](platform::ResponseWriter& w, platform::Request&) {
      if (c.writeHeader) w.WriteHeader(c.writeHeader);
      (void)w.Write("body");
    }));
    FakeResponseWriter w;
    platform::Request r = newRequest("POST", "/v1/sessions");
    // Present so that the path check below also shows the query string stays out of the line.
    r.RawQuery = "a=1";
    if (c.requestID) r.Header.Set("X-Request-ID", c.requestID);
    platform::RunToEnd(h(w, r));
    auto lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    const nlohmann::json& line = lines[0];
    EXPECT_EQ("INFO", line["level"]);
    EXPECT_EQ("http_request", line["event"]);
    EXPECT_EQ("http request", line["message"]);
    if (c.requestID && *c.requestID) {
      EXPECT_EQ(c.requestID, line["request_id"]);
    } else {
      EXPECT_FALSE(line.contains("request_id"));
    }
    EXPECT_EQ("POST", line["extra"]["method"]);
    EXPECT_EQ("/v1/sessions", line["extra"]["path"]);
    EXPECT_EQ(c.wantStatus, line["extra"]["status"]);
    EXPECT_TRUE(line["extra"]["duration_ms"].is_number_integer());
    // Just method, path, status and duration_ms: the handler leaves the AccessDetails slot's model
    // empty, so no model fields are added.
    EXPECT_EQ(4u, line["extra"].size());
  }
}

// Above the info level the request is served as ever and no line is built;
// a level raised back to info logs the next request again.
TEST(LoggingTest, NoAccessLineAboveTheInfoLevel) {
  CapturedLog log;
  log.logger().SetLevel(observability::LevelWarn);
  int served = 0;
  platform::AsyncHandler h = Logging(log.logger())(platform::NonBlocking([&](platform::ResponseWriter& w, platform::Request&) {
    ++served;
    w.WriteHeader(201);
  }));
  FakeResponseWriter w;
  platform::Request r = newRequest("GET", "/v1/models");
  platform::RunToEnd(h(w, r));
  EXPECT_EQ(1, served);
  EXPECT_TRUE(log.Lines().empty());
  // The level is read on each request, not when the chain is built, so the same handler picks up
  // the change.
  log.logger().SetLevel(observability::LevelInfo);
  FakeResponseWriter w2;
  platform::Request r2 = newRequest("GET", "/v1/models");
  platform::RunToEnd(h(w2, r2));
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_EQ("/v1/models", log.Lines()[0]["extra"]["path"]);
}

// Logging is the outer wrapper here and takes the identifier before calling inwards, so the one
// RequestID generates afterwards reaches the response but not the line. This is why RequestID
// belongs outside Logging.
TEST(LoggingTest, LogsTheClientsHeaderNotTheGeneratedIdentifier) {
  CapturedLog log;
  platform::AsyncHandler h = Logging(log.logger())(RequestID(platform::NonBlocking([](platform::ResponseWriter&, platform::Request&) {})));
  FakeResponseWriter w;
  platform::Request r = newRequest();
  platform::RunToEnd(h(w, r));
  EXPECT_EQ(36u, w.Header().Get("X-Request-ID").size());
  auto lines = log.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_FALSE(lines[0].contains("request_id"));
}

// A Write without a status sends 200 implicitly; the recorder marks the status as sent there and
// ignores the later 503.
TEST(LoggingTest, StatusIsTheOneThatWentOut) {
  CapturedLog log;
  platform::AsyncHandler h = Logging(log.logger())(platform::NonBlocking([](platform::ResponseWriter& w, platform::Request&) {
    (void)w.Write("partial");
    w.WriteHeader(503);  // too late: the client has 200
  }));
  FakeResponseWriter w;
  platform::Request r = newRequest();
  platform::RunToEnd(h(w, r));
  EXPECT_EQ(200, w.Status());
  auto lines = log.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(200, lines[0]["extra"]["status"]);
}

// The handler is told it can flush in both cases, yet the call reaches the server's writer only
// when that writer supports it.
TEST(LoggingTest, WrapperAlwaysOffersFlushAndPassesItOnOnlyWhenPossible) {
  for (bool canFlush : {false, true}) {
    SCOPED_TRACE(canFlush);
    CapturedLog log;
    bool offered = false;
    platform::AsyncHandler h = Logging(log.logger())(platform::NonBlocking([&](platform::ResponseWriter& w, platform::Request&) {
      offered = w.CanFlush();
      w.Flush();
    }));
    FakeResponseWriter w(canFlush);
    platform::Request r = newRequest();
    platform::RunToEnd(h(w, r));
    EXPECT_TRUE(offered);
    EXPECT_EQ(canFlush ? 1 : 0, w.Flushes());
  }
}

TEST(RecoveryTest, EscapingFailureIsLoggedAndAnswered500) {
  struct Case {
    std::function<void()> fail;
    const char* reason;
  };
  // The int is not a std::exception and lands in the catch-all branch with its fixed text. Each
  // reason includes the line feed that separates the failure from the stack.
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom\n"},
      {[] { throw 42; }, "unknown panic\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    CapturedLog log;
    platform::AsyncHandler h = Recovery(log.logger())(platform::NonBlocking([&](platform::ResponseWriter& w, platform::Request&) {
      // Describes the body the handler meant to send. Recovery has to drop this length and replace
      // the type, because it answers with a different text.
      w.Header().Set("Content-Length", "99");
      w.Header().Set("Content-Type", "application/json");
      c.fail();
    }));
    FakeResponseWriter w;
    platform::Request r = newRequest();
    r.Header.Set("X-Request-ID", "r9");
    platform::RunToEnd(h(w, r));
    EXPECT_EQ(500, w.Status());
    EXPECT_EQ("{\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"internal server error\"}}\n", w.Body());
    EXPECT_EQ("text/plain; charset=utf-8", w.SentHeader().Get("Content-Type"));
    EXPECT_EQ("nosniff", w.SentHeader().Get("X-Content-Type-Options"));
    EXPECT_FALSE(w.SentHeader().Has("Content-Length"));
    auto lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("ERROR", lines[0]["level"]);
    EXPECT_EQ("panic", lines[0]["event"]);
    EXPECT_EQ("panic recovered", lines[0]["message"]);
    EXPECT_EQ("r9", lines[0]["request_id"]);
    const std::string reason = lines[0]["reason"];
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    EXPECT_EQ(0u, reason.rfind(c.reason, 0)) << reason;
    EXPECT_GT(reason.size(), std::strlen(c.reason)) << "no stack trace";
  }
}

// The first Write has already committed status 200, so the 500 has no effect and the client finds
// the error text after the partial stream.
TEST(RecoveryTest, AfterTheStatusWentOutTheTextIsAppended) {
  CapturedLog log;
  platform::AsyncHandler h = Recovery(log.logger())(platform::NonBlocking([](platform::ResponseWriter& w, platform::Request&) {
    (void)w.Write("data: {}\n\n");
    throw std::logic_error("late");
  }));
  FakeResponseWriter w;
  platform::Request r = newRequest();
  platform::RunToEnd(h(w, r));
  EXPECT_EQ(200, w.Status());
  EXPECT_EQ("data: {}\n\n{\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"internal server error\"}}\n", w.Body());
}

TEST(RecoveryTest, AssembledChainWritesOnlyThePanicLineAndKeepsServing) {
  CapturedLog log;
  bool fail = true;
  // fail is captured by reference, so one chain can serve a failing request and then a normal one.
  platform::AsyncHandler chain = platform::NonBlocking([&](platform::ResponseWriter& w, platform::Request&) {
    if (fail) throw std::runtime_error("boom");
    w.WriteHeader(204);
  });
  chain = BodyLimit(20)(chain);
  // Inside Recovery, so an exception passes through Logging's co_await and skips the code that
  // writes the access line; the failed request leaves only the panic line.
  chain = Logging(log.logger())(chain);
  chain = Recovery(log.logger())(chain);
  chain = RequestID(chain);  // outermost, as the gateway assembles it

  FakeResponseWriter w;
  platform::Request r = newRequest();
  platform::RunToEnd(chain(w, r));
  EXPECT_EQ(500, w.Status());
  auto lines = log.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("panic recovered", lines[0]["message"]);
  // The failure's line names the identifier its answer carries.
  EXPECT_EQ(w.SentHeader().Get("X-Request-ID"), lines[0].value("request_id", "?"));

  fail = false;
  FakeResponseWriter w2;
  platform::Request r2 = newRequest();
  platform::RunToEnd(chain(w2, r2));
  EXPECT_EQ(204, w2.Status());
  lines = log.Lines();
  // Lines returns the earlier panic line too, so the second request's access line is at index 1.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("http request", lines[1]["message"]);
  EXPECT_EQ(204, lines[1]["extra"]["status"]);
}

}  // namespace
}  // namespace orvane::middleware
