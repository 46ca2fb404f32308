// Whole-process test of a stop whose drain runs out of time. It waits out the
// ten-second drain deadline, so it lives apart from the fast core tests.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/integration/harness.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// An answer that outlives the drain does not hold the process: the stop is
// reported as a shutdown error, and the process still ends with status 0
// without waiting for the request.
TEST(CoreDrainDeadlineTest, RequestOutlivingTheDrainIsAbandonedWithAShutdownError) {
  MockBackend mock;
  Gateway gw("models:\n  m1:\n    provider: vllm\n    actual_model: \"mock?first_byte_delay_ms=30000\"\n"
             "    endpoint: \"" + mock.url() + "\"\n    context_window: 4096\n    max_output_tokens: 128\n");
  HttpResponse answer;
  std::thread client([&] {
    answer = Http("POST", gw.url("/v1/chat/completions"),
                  R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})", {gw.AuthHeader()}, 25s);
  });
  ASSERT_TRUE(Eventually([&] { return mock.Stats().value("active", 0) == 1; }, 5s));

  const auto signalled = std::chrono::steady_clock::now();
  gw.process().Signal(SIGTERM);
  ASSERT_EQ(0, gw.process().Wait(20s));
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 15s);
  client.join();
  EXPECT_EQ(0, answer.status) << "the abandoned request got an answer: " << answer.body;
  EXPECT_EQ("", gw.process().Stderr());

  const auto lines = gw.process().JsonLines();
  auto indexOf = [&](const std::string& event) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].value("event", "") == event) return static_cast<int>(i);
    }
    return -1;
  };
  const int shutdown = indexOf("shutdown");
  const int failed = indexOf("shutdown_error");
  const int stopped = indexOf("stopped");
  ASSERT_NE(-1, shutdown) << gw.process().Stdout();
  ASSERT_GT(failed, shutdown) << gw.process().Stdout();
  EXPECT_EQ("ERROR", lines[failed]["level"]);
  EXPECT_EQ("shutdown error", lines[failed]["message"]);
  EXPECT_FALSE(lines[failed].value("reason", "").empty());
  EXPECT_GT(stopped, failed);
  // The chat request never finished, so it has no access line.
  for (const auto& line : lines) {
    if (line.value("event", "") == "http_request") {
      EXPECT_NE("/v1/chat/completions", line["extra"].value("path", "")) << line.dump();
    }
  }
}

}  // namespace
}  // namespace orvane::testing
