#include "internal/observability/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/fake_response_writer.h"
#include "internal/testutil/memory_file.h"

namespace orvane::observability {
namespace {

constexpr std::string_view kZeroScalars =
    "orvane_tokens_input_total 0\n"
    "orvane_tokens_output_total 0\n"
    "orvane_cancellations_total 0\n"
    "orvane_queue_timeouts_total 0\n"
    "orvane_first_token_timeouts_total 0\n"
    "orvane_inference_timeouts_total 0\n"
    "orvane_degraded_requests_total 0\n"
    "orvane_queue_length 0\n"
    "orvane_running_tasks 0\n"
    "orvane_active_sessions 0\n"
    "orvane_backpressure_level 0\n";

using testutil::SplitLines;

TEST(MetricsTest, FreshRegistryPrintsOnlyTheElevenScalarsAtZero) {
  Metrics m;
  EXPECT_EQ(m.Exposition(), kZeroScalars);
}

TEST(MetricsTest, LabelledCountsComeBeforeTheScalars) {
  Metrics m;
  m.IncRequest("ok");
  m.IncRequest("ok");
  m.IncRequest("stream_ok");
  for (int i = 0; i < 3; ++i) m.IncTask("completed");

  const auto lines = SplitLines(m.Exposition());
  ASSERT_EQ(lines.size(), 14u);
  // Requests before tasks; the order within each map is free.
  std::vector<std::string> requests(lines.begin(), lines.begin() + 2);
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{R"(orvane_requests_total{status="ok"} 2)",
                                                R"(orvane_requests_total{status="stream_ok"} 1)"}));
  EXPECT_EQ(lines[2], R"(orvane_tasks_total{state="completed"} 3)");
  std::string rest;
  for (std::size_t i = 3; i < lines.size(); ++i) rest += lines[i] + "\n";
  EXPECT_EQ(rest, kZeroScalars);
}

TEST(MetricsTest, ScalarsPrintInFixedOrderWithTheirValues) {
  Metrics m;
  m.AddTokens(10, 5);
  m.AddTokens(10, 5);
  m.IncCancellation();
  m.IncQueueTimeout();
  m.IncQueueTimeout();
  m.IncFirstTokenTimeout();
  m.IncInferenceTimeout();
  m.IncDegraded();
  m.SetQueueLength(7);
  m.SetQueueLength(4);
  m.SetRunningTasks(3);
  m.SetActiveSessions(-1);
  m.SetBackpressureLevel(2);
  EXPECT_EQ(m.Exposition(),
            "orvane_tokens_input_total 20\n"
            "orvane_tokens_output_total 10\n"
            "orvane_cancellations_total 1\n"
            "orvane_queue_timeouts_total 2\n"
            "orvane_first_token_timeouts_total 1\n"
            "orvane_inference_timeouts_total 1\n"
            "orvane_degraded_requests_total 1\n"
            "orvane_queue_length 4\n"
            "orvane_running_tasks 3\n"
            "orvane_active_sessions -1\n"
            "orvane_backpressure_level 2\n");
}

// Read when the page is written, the scheduler's gauges cannot go stale.
TEST(MetricsTest, SchedulerGaugesAreReadWhenThePageIsWritten) {
  Metrics m;
  std::int64_t queued = 20, running = 8;
  m.SetQueueLength(99);
  m.ReadSchedulerGaugesFrom([&] { return queued; }, [&] { return running; });
  auto line = [&](std::string_view name) {
    for (const std::string& l : SplitLines(m.Exposition())) {
      if (l.rfind(std::string(name) + " ", 0) == 0) return l;
    }
    return std::string();
  };
  EXPECT_EQ("orvane_queue_length 20", line("orvane_queue_length"));
  EXPECT_EQ("orvane_running_tasks 8", line("orvane_running_tasks"));
  queued = 0;
  running = 0;
  EXPECT_EQ("orvane_queue_length 0", line("orvane_queue_length"));
  EXPECT_EQ("orvane_running_tasks 0", line("orvane_running_tasks"));
}

TEST(MetricsTest, LatencyObservationsFillCumulativeBucketsAfterTheScalars) {
  Metrics m;
  m.ObserveGatewayLatency(30000);
  m.ObserveGatewayLatency(90000);
  m.ObserveFirstTokenLatency(5);
  const std::string text = m.Exposition();
  ASSERT_EQ(text.rfind(kZeroScalars, 0), 0u) << text;
  const auto lines = SplitLines(text.substr(kZeroScalars.size()));
  const std::vector<std::string> want = {
      R"(orvane_gateway_latency_bucket{le="+Inf"} 2)",
      R"(orvane_gateway_latency_bucket{le="30000"} 1)",
      R"(orvane_gateway_latency_bucket{le="60000"} 1)",
  };
  std::vector<std::string> gateway, firstToken;
  for (const std::string& line : lines) {
    (line.rfind("orvane_gateway_latency_bucket", 0) == 0 ? gateway : firstToken).push_back(line);
  }
  EXPECT_EQ(gateway, want);
  EXPECT_EQ(firstToken.size(), 14u);  // every bound, 5 ms fits all of them
  EXPECT_EQ(lines.front().rfind("orvane_gateway_latency_bucket", 0), 0u) << "gateway buckets come first";
  for (const std::string& line : firstToken) {
    EXPECT_EQ(line.rfind("orvane_first_token_latency_bucket{le=\"", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with("} 1")) << line;
  }
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  Metrics m;
  m.IncRequest("a\"b\\c\nd");
  EXPECT_EQ(SplitLines(m.Exposition()).front(), R"(orvane_requests_total{status="a\"b\\c\nd"} 1)");
}

TEST(MetricsTest, HandlerAnswersAnyMethodWithTheExposition) {
  Metrics m;
  m.IncRequest("error");
  const platform::Handler handler = m.Handler();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    platform::Request req;
    req.Method = method;
    req.Path = "/metrics";
    testutil::FakeResponseWriter w;
    handler(w, req);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(w.Body(), m.Exposition());
    EXPECT_EQ(w.Body().rfind("orvane_requests_total{status=\"error\"} 1\n", 0), 0u);
  }
}

TEST(MetricsTest, ConcurrentUpdatesAreAllCounted) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  Metrics m;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&m, t] {
        for (int i = 0; i < kPerThread; ++i) {
          m.IncRequest(i % 2 == 0 ? "ok" : "error");
          m.IncTask("completed");
          m.AddTokens(1, 2);
          m.SetQueueLength(t);
          if (i % 100 == 0) (void)m.Exposition();  // scrapes race with updates
        }
      });
    }
  }
  const std::string text = m.Exposition();
  const int total = kThreads * kPerThread;
  EXPECT_NE(text.find("orvane_requests_total{status=\"ok\"} " + std::to_string(total / 2) + "\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("orvane_requests_total{status=\"error\"} " + std::to_string(total / 2) + "\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("orvane_tasks_total{state=\"completed\"} " + std::to_string(total) + "\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("orvane_tokens_input_total " + std::to_string(total) + "\n"), std::string::npos);
  EXPECT_NE(text.find("orvane_tokens_output_total " + std::to_string(2 * total) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace orvane::observability
