/*
 * Checks the metrics registry through the page it prints: a test records a few events, calls
 * Exposition(), and compares the result with expected text. Much of that text comes from testutil
 * fragments (the family heads, the zero scalars and the whole fresh page), so a change in wording,
 * order or number format on the page fails here until the fragments change too. Each test builds
 * its own registries, so no counts carry over between tests. The two helpers in the middle,
 * seriesOf and histogramLines, serve the labelled families: one picks a family's lines off the
 * page, the other spells out what a histogram should print.
 */
#include "internal/observability/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/fake_response_writer.h"
#include "internal/testutil/memory_file.h"
#include "internal/testutil/metrics_page.h"

namespace orvane::observability {
namespace {

using testutil::FreshMetricsPage;
using testutil::kFirstTokenLatencyHead;
using testutil::kGatewayLatencyHead;
using testutil::kModelFamilyHeads;
using testutil::kRequestsHead;
using testutil::kTasksHead;
using testutil::kZeroScalars;
using testutil::SplitLines;

// Every family opens with its HELP and TYPE lines, even before it has a series.
TEST(MetricsTest, FreshRegistryPrintsOnlyTheElevenScalarsAtZero) {
  Metrics m;
  // Other tests splice their expected lines into this same baseline, so when this one fails, look
  // here before reading their failures.
  EXPECT_EQ(m.Exposition(), FreshMetricsPage());
}

TEST(MetricsTest, LabelledCountsComeBeforeTheScalars) {
  Metrics m;
  m.IncRequest("ok");
  m.IncRequest("ok");
  m.IncRequest("stream_ok");
  for (int i = 0; i < 3; ++i) m.IncTask("completed");

  const std::string text = m.Exposition();
  // rfind with position 0 can only match at the start, so comparing it with 0 is a "starts with"
  // check that doesn't scan the page.
  ASSERT_EQ(text.rfind(kRequestsHead, 0), 0u) << text;
  const auto lines = SplitLines(text.substr(kRequestsHead.size()));
  // Two request series, the HELP and TYPE lines of the task family and one task series make five.
  // The check is fatal because the iterator range below would otherwise run past the end.
  ASSERT_GE(lines.size(), 5u);
  // Requests before tasks; the order within each map is free.
  std::vector<std::string> requests(lines.begin(), lines.begin() + 2);
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{R"(orvane_requests_total{status="ok"} 2)",
                                                R"(orvane_requests_total{status="stream_ok"} 1)"}));
  std::string rest;
  for (std::size_t i = 2; i < lines.size(); ++i) rest += lines[i] + "\n";
  // On a fresh page the two heads stand next to each other with no series between them, so cutting
  // off their combined length leaves exactly what must follow the last task series.
  EXPECT_EQ(rest, std::string(kTasksHead) + "orvane_tasks_total{state=\"completed\"} 3\n" +
                      FreshMetricsPage().substr(kRequestsHead.size() + kTasksHead.size()));
}

TEST(MetricsTest, ScalarsPrintInFixedOrderWithTheirValues) {
  Metrics m;
  // Repeated calls tell counters from gauges: tokens add up to 20 and 10, while the queue length
  // set to 7 and then 4 must show 4. The -1 shows that a gauge is signed and printed without
  // clamping.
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
  std::string scalars(kZeroScalars);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"orvane_tokens_input_total", "20"}, {"orvane_tokens_output_total", "10"},
           {"orvane_cancellations_total", "1"}, {"orvane_queue_timeouts_total", "2"},
           {"orvane_first_token_timeouts_total", "1"}, {"orvane_inference_timeouts_total", "1"},
           {"orvane_degraded_requests_total", "1"}, {"orvane_queue_length", "4"},
           {"orvane_running_tasks", "3"}, {"orvane_active_sessions", "-1"},
           {"orvane_backpressure_level", "2"}}) {
    // The leading newline ties the name to the start of a line, so its mention in a HELP or TYPE
    // line cannot match. The replaced span is the name plus four characters: two newlines, a space
    // and the 0.
    const std::size_t at = scalars.find("\n" + name + " 0\n");
    // Must stop the test here: replace() throws when given npos as its position.
    ASSERT_NE(at, std::string::npos) << name;
    scalars.replace(at, name.size() + 4, "\n" + name + " " + value + "\n");
  }
  EXPECT_EQ(m.Exposition(), FreshMetricsPage(scalars));
}

// Read when the page is written, the scheduler's gauges cannot go stale.
TEST(MetricsTest, SchedulerGaugesAreReadWhenThePageIsWritten) {
  Metrics m;
  std::int64_t queued = 20, running = 8;
  // A stored value that the reader has to override; 99 on the page would mean the setter still
  // wins.
  m.SetQueueLength(99);
  // The lambdas capture by reference, so later changes to the two locals reach the page without
  // any call on the registry.
  m.ReadSchedulerGaugesFrom([&] { return queued; }, [&] { return running; });
  // Builds the page anew on each call. The space after the name keeps a longer name with the same
  // beginning from matching, and a missing line gives an empty string, which fails the comparison.
  auto line = [&](std::string_view name) {
    for (const std::string& l : SplitLines(m.Exposition())) {
      if (l.rfind(std::string(name) + " ", 0) == 0) return l;
    }
    return std::string();
  };
  EXPECT_EQ("orvane_queue_length 20", line("orvane_queue_length"));
  EXPECT_EQ("orvane_running_tasks 8", line("orvane_running_tasks"));
  // No setter is called here, so a value remembered from the previous page would still read 20 and
  // 8.
  queued = 0;
  running = 0;
  EXPECT_EQ("orvane_queue_length 0", line("orvane_queue_length"));
  EXPECT_EQ("orvane_running_tasks 0", line("orvane_running_tasks"));
}

TEST(MetricsTest, LatencyObservationsFillCumulativeBucketsAfterTheScalars) {
  Metrics m;
  // 30000 equals a bound and counts in that bucket, in 60000 and in +Inf. 90000 is above the last
  // bound and counts in +Inf alone, hence 1, 1 and 2 below.
  m.ObserveGatewayLatency(30000);
  m.ObserveGatewayLatency(90000);
  m.ObserveFirstTokenLatency(5);
  const std::string text = m.Exposition();
  const std::string before = std::string(kRequestsHead) + std::string(kTasksHead) + std::string(kZeroScalars);
  // Both ends are confirmed before the middle is cut out, because the unsigned length below would
  // wrap on a page shorter than the two ends.
  ASSERT_EQ(text.rfind(before, 0), 0u) << text;
  ASSERT_TRUE(text.ends_with(kModelFamilyHeads)) << text;
  std::string buckets = text.substr(before.size(), text.size() - before.size() - kModelFamilyHeads.size());
  // Each bucket map under its own family's header.
  ASSERT_EQ(buckets.rfind(kGatewayLatencyHead, 0), 0u) << buckets;
  buckets.erase(0, kGatewayLatencyHead.size());
  const std::size_t firstTokenHead = buckets.find(kFirstTokenLatencyHead);
  ASSERT_NE(firstTokenHead, std::string::npos) << buckets;
  buckets.erase(firstTokenHead, kFirstTokenLatencyHead.size());
  const auto lines = SplitLines(buckets);
  // Compared without sorting: the order is that of strings, where "+" comes before the digits. The
  // exact match also shows that a bucket no observation has reached gets no line, unlike the
  // per-model histograms, which print zero buckets.
  const std::vector<std::string> want = {
      R"(orvane_gateway_latency_bucket{le="+Inf"} 2)",
      R"(orvane_gateway_latency_bucket{le="30000"} 1)",
      R"(orvane_gateway_latency_bucket{le="60000"} 1)",
  };
  std::vector<std::string> gateway, firstToken;
  // Whatever is not a gateway line goes to the second list, so a stray line is caught by the size
  // and prefix checks that follow.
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
  // Index 2 is the first series, after HELP and TYPE. In the raw string \n is a backslash and a
  // letter: the newline in the value must not break the sample across two lines.
  EXPECT_EQ(SplitLines(m.Exposition())[2], R"(orvane_requests_total{status="a\"b\\c\nd"} 1)");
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
    // Equality holds because nothing is recorded between the two pages: answering the route does
    // not itself count as a request.
    EXPECT_EQ(w.Body(), m.Exposition());
    EXPECT_EQ(w.Body().rfind(std::string(kRequestsHead) + "orvane_requests_total{status=\"error\"} 1\n", 0), 0u);
  }
}

// The lines of one family's series (no HELP or TYPE), in page order.
std::vector<std::string> seriesOf(const Metrics& m, std::string_view family) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(m.Exposition())) {
    // The character after the name is "{" for a counter or gauge and "_" for a histogram's
    // _bucket, _sum and _count. HELP and TYPE lines start with "#" and drop out. A line no longer
    // than the name is fine too, as indexing a string at its size yields a null character.
    if (line.rfind(family, 0) == 0 && (line[family.size()] == '{' || line[family.size()] == '_')) out.push_back(line);
  }
  return out;
}

// The cumulative counts of one histogram series, bucket by bucket, +Inf last.
std::vector<std::string> histogramLines(std::string_view family, std::string_view labels,
                                        const std::vector<int>& cumulative, std::string_view sum) {
  // Kept as text because the page is compared as text: "1" and "1.0" would differ. There are
  // fifteen bounds, so `cumulative` needs fifteen entries; at() throws if it has fewer.
  static constexpr std::string_view bounds[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1",
                                                "2.5",   "5",    "10",    "30",   "60",  "120",  "+Inf"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::size(bounds); ++i) {
    out.push_back(std::string(family) + "_bucket{" + std::string(labels) + ",le=\"" + std::string(bounds[i]) +
                  "\"} " + std::to_string(cumulative.at(i)));
  }
  out.push_back(std::string(family) + "_sum{" + std::string(labels) + "} " + std::string(sum));
  // The +Inf bucket takes in each observation, so its cumulative count is also the series' _count.
  out.push_back(std::string(family) + "_count{" + std::string(labels) + "} " + std::to_string(cumulative.back()));
  return out;
}

TEST(MetricsTest, ModelRequestsCountOnceAndFillCumulativeSecondBuckets) {
  Metrics m;
  // Given out of order on purpose: lookup must not depend on the caller having sorted the names.
  m.SetModels({"m2", "m1"});
  // For m1 "ok", 0.003 falls under the first bound and 0.25 joins at the sixth, giving five 1s and
  // then 2s, with a sum of 0.253. The 500 is above 120, so it shows in +Inf alone.
  m.ObserveModelRequest("m1", "ok", 0.003);
  m.ObserveModelRequest("m1", "ok", 0.25);  // a bound belongs to its own bucket
  m.ObserveModelRequest("m1", "error", 500);
  m.ObserveModelRequest("m2", "ok", 1);

  EXPECT_EQ(seriesOf(m, "orvane_model_requests_total"),
            (std::vector<std::string>{R"(orvane_model_requests_total{model="m1",status="error"} 1)",
                                      R"(orvane_model_requests_total{model="m1",status="ok"} 2)",
                                      R"(orvane_model_requests_total{model="m2",status="ok"} 1)"}));
  std::vector<std::string> want = histogramLines("orvane_request_duration_seconds", R"(model="m1",outcome="error")",
                                                 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "500");
  for (const std::string& line : histogramLines("orvane_request_duration_seconds", R"(model="m1",outcome="ok")",
                                                {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, "0.253")) {
    want.push_back(line);
  }
  for (const std::string& line : histogramLines("orvane_request_duration_seconds", R"(model="m2",outcome="ok")",
                                                {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}, "1")) {
    want.push_back(line);
  }
  EXPECT_EQ(seriesOf(m, "orvane_request_duration_seconds"), want);
}

// A client may name any model; only configured names become label values.
TEST(MetricsTest, UnconfiguredModelNamesAreRecordedAsOther) {
  Metrics m;
  m.SetModels({"m1"});
  // Names match exactly: neither case nor a trailing space is forgiven, and the empty name is
  // "other" as well. Five names fold into one series, so the token totals are 5 * 2 = 10 and 5 * 3
  // = 15.
  for (const char* model : {"nope", "M1", "m1 ", "", "x\"y"}) {
    m.ObserveModelRequest(model, "queue_full", 0.001);
    m.AddModelTokens(model, "t", 2, 3);
    m.ObserveTimeToFirstToken(model, 0.001);
    m.ObserveBackendCall(model, 0.001);
  }
  EXPECT_EQ(seriesOf(m, "orvane_model_requests_total"),
            (std::vector<std::string>{R"(orvane_model_requests_total{model="other",status="queue_full"} 5)"}));
  EXPECT_EQ(seriesOf(m, "orvane_model_tokens_total"),
            (std::vector<std::string>{R"(orvane_model_tokens_total{model="other",direction="input"} 10)",
                                      R"(orvane_model_tokens_total{model="other",direction="output"} 15)"}));
  for (std::string_view family : {"orvane_time_to_first_token_seconds", "orvane_backend_request_duration_seconds"}) {
    const auto lines = seriesOf(m, family);
    ASSERT_FALSE(lines.empty()) << family;
    for (const std::string& line : lines) EXPECT_NE(line.find("{model=\"other\""), std::string::npos) << line;
    // _count closes a series, so finding it last with 5 shows that all five observations landed in
    // the one "other" series.
    EXPECT_EQ(lines.back(), std::string(family) + "_count{model=\"other\"} 5");
  }
}

TEST(MetricsTest, TenantLabelOnTokensOnlyWhenEnabledAndEscaped) {
  Metrics off;
  off.SetModels({"m1"});
  off.AddModelTokens("m1", "t1", 4, 1);
  EXPECT_EQ(seriesOf(off, "orvane_model_tokens_total"),
            (std::vector<std::string>{R"(orvane_model_tokens_total{model="m1",direction="input"} 4)",
                                      R"(orvane_model_tokens_total{model="m1",direction="output"} 1)"}));

  Metrics on;
  on.SetModels({"m1"});
  on.EnableTenantLabel();
  on.AddModelTokens("m1", "t1", 4, 1);
  // Same labels as the call before, so the input adds up to 4 + 6 = 10 while the output stays at
  // 1.
  on.AddModelTokens("m1", "t1", 6, 0);
  on.AddModelTokens("m1", "a\"b\\c\nd", 1, 2);
  // Series sort by label values in label order: direction first, then tenant, so the escaped
  // tenant precedes "t1" within each direction.
  EXPECT_EQ(seriesOf(on, "orvane_model_tokens_total"),
            (std::vector<std::string>{
                R"(orvane_model_tokens_total{model="m1",direction="input",tenant="a\"b\\c\nd"} 1)",
                R"(orvane_model_tokens_total{model="m1",direction="input",tenant="t1"} 10)",
                R"(orvane_model_tokens_total{model="m1",direction="output",tenant="a\"b\\c\nd"} 2)",
                R"(orvane_model_tokens_total{model="m1",direction="output",tenant="t1"} 1)"}));
  // With the switch on, the HELP text names the tenant label as well.
  EXPECT_NE(on.Exposition().find("# HELP orvane_model_tokens_total Tokens the backends reported, by logical model, "
                                 "direction and tenant.\n# TYPE orvane_model_tokens_total counter\n"),
            std::string::npos);
}

TEST(MetricsTest, QueueWaitIsByPriorityName) {
  Metrics m;
  m.ObserveQueueWait("P0", 0.02);
  m.ObserveQueueWait("P2", 200);
  const auto lines = seriesOf(m, "orvane_queue_wait_seconds");
  // A histogram series takes 17 lines: fifteen buckets, then _sum and _count. The second priority
  // therefore starts at index 17. No SetModels call is needed, since priorities do not go through
  // the model names.
  ASSERT_EQ(lines.size(), 2 * 17u);
  EXPECT_EQ(lines[2], R"(orvane_queue_wait_seconds_bucket{priority="P0",le="0.025"} 1)");
  EXPECT_EQ(lines[15], R"(orvane_queue_wait_seconds_sum{priority="P0"} 0.02)");
  EXPECT_EQ(lines[17 + 13], R"(orvane_queue_wait_seconds_bucket{priority="P2",le="120"} 0)");
  EXPECT_EQ(lines[17 + 14], R"(orvane_queue_wait_seconds_bucket{priority="P2",le="+Inf"} 1)");
}

// The probes' gauge is on the page only while instances are probed; each
// round's results replace the last round's, so a removed instance's series
// goes, and an empty set (probing turned off) gives the fresh page again.
TEST(MetricsTest, BackendHealthIsShownOnlyWhileProbedAndReplacedWhole) {
  Metrics m;
  m.SetBackendHealth({});
  EXPECT_EQ(m.Exposition(), FreshMetricsPage());

  m.SetBackendHealth({{"vllm http://a", true}, {"ollama http://b", false}});
  const std::string family = testutil::MetricsHead(
      "orvane_backend_healthy", "gauge",
      "Whether a backend instance passed its last active health probe (1) or failed it (0), by provider and endpoint.");
  // The family comes last on the page, and its series are sorted by instance, not in the order
  // written above.
  EXPECT_EQ(m.Exposition(), FreshMetricsPage() + family + "orvane_backend_healthy{instance=\"ollama http://b\"} 0\n" +
                                "orvane_backend_healthy{instance=\"vllm http://a\"} 1\n");

  // One instance is left out and the other flips, so merging into the old set instead of replacing
  // it would leave the ollama line behind.
  m.SetBackendHealth({{"vllm http://a", false}});
  EXPECT_EQ(m.Exposition(), FreshMetricsPage() + family + "orvane_backend_healthy{instance=\"vllm http://a\"} 0\n");
  m.SetBackendHealth({});
  EXPECT_EQ(m.Exposition(), FreshMetricsPage());
}

TEST(MetricsTest, ConcurrentUpdatesAreAllCounted) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  Metrics m;
  {
    // A jthread joins when destroyed, so the end of this block waits for all the writers and the
    // page read afterwards is final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&m, t] {
        for (int i = 0; i < kPerThread; ++i) {
          m.IncRequest(i % 2 == 0 ? "ok" : "error");
          m.IncTask("completed");
          m.AddTokens(1, 2);
          // SetModels was never called, so even "m1" is recorded as "other", which is the label
          // looked for at the end.
          m.ObserveModelRequest("m1", "ok", 0.01);
          // Adds one more racing write; the last value depends on scheduling, so the test does not
          // check it.
          m.SetQueueLength(t);
          if (i % 100 == 0) (void)m.Exposition();  // scrapes race with updates
        }
      });
    }
  }
  const std::string text = m.Exposition();
  // 8 * 2000 = 16000 rounds. Even and odd rounds split evenly into 8000 "ok" and 8000 "error", and
  // output tokens reach 32000. A single lost update would change one of these numbers.
  const int total = kThreads * kPerThread;
  EXPECT_NE(text.find("orvane_requests_total{status=\"ok\"} " + std::to_string(total / 2) + "\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("orvane_requests_total{status=\"error\"} " + std::to_string(total / 2) + "\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("orvane_tasks_total{state=\"completed\"} " + std::to_string(total) + "\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("orvane_tokens_input_total " + std::to_string(total) + "\n"), std::string::npos);
  EXPECT_NE(text.find("orvane_tokens_output_total " + std::to_string(2 * total) + "\n"), std::string::npos);
  EXPECT_NE(text.find("orvane_request_duration_seconds_count{model=\"other\",outcome=\"ok\"} " +
                      std::to_string(total) + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::observability
