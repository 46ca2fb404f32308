// Whole-process tests of the metrics page as a scraper reads it: that
// promtool accepts it after answered, streamed and refused requests, and that
// the per-model histograms agree with the requests the test sent and timed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/harness.h"
#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json streamBody(const std::string& model) {
  json body = UserChat(model);
  body["stream"] = true;
  return body;
}

// The value of the series named exactly `series` (name and labels), or -1.
double seriesValue(const std::string& page, const std::string& series) {
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return -1;
}

// The seconds one call of `fn` took, as the client saw it.
template <typename Fn>
double timed(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool havePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

TEST(MetricsPageTest, PromtoolFindsNothingAfterAnsweredStreamedAndRefusedRequests) {
  if (!havePromtool()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/bootstrap.sh adds it)";
  MockBackend mock;
  Gateway gw(LimitsYaml(1, 1, 300, 8000) + "observability:\n  tenant_metrics: true\nmodels:\n" +
             ModelYaml("m1", "vllm", "mock", mock.url()) +
             ModelYaml("slow", "vllm", "mock?first_byte_delay_ms=1500", mock.url()));

  ASSERT_EQ(200, gw.Chat(UserChat("m1")).status);
  ASSERT_EQ(200, gw.Chat(streamBody("m1")).status);
  EXPECT_EQ(404, gw.Chat(UserChat("no-such-model")).status);
  EXPECT_EQ(401, Http("POST", gw.url("/v1/chat/completions"), UserChat("m1").dump()).status);
  // One request holds the only running slot, so the next waits past the
  // queue time-out.
  auto holder = ChatAsync(gw, UserChat("slow"));
  ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 1));
  EXPECT_EQ(408, gw.Chat(UserChat("m1")).status);
  EXPECT_EQ(200, holder.get().status);

  const std::string page = gw.Metrics();
  const std::string path = gw.dir().path() + "/metrics.txt";
  std::ofstream(path) << page;
  const std::string out = path + ".promtool";
  const int rc = std::system(("promtool check metrics < " + path + " > " + out + " 2>&1").c_str());
  std::ifstream in(out);
  const std::string problems((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(0, rc) << problems << "\n" << page;
  EXPECT_EQ("", problems) << page;

  // The page had something to check: every kind of family has series.
  EXPECT_EQ(1, seriesValue(page, R"(orvane_model_requests_total{model="m1",status="ok"})")) << page;
  EXPECT_EQ(1, seriesValue(page, R"(orvane_model_requests_total{model="m1",status="stream_ok"})")) << page;
  EXPECT_EQ(1, seriesValue(page, R"(orvane_model_requests_total{model="m1",status="queue_timeout"})")) << page;
  EXPECT_EQ(1, seriesValue(page, R"(orvane_time_to_first_token_seconds_count{model="m1"})")) << page;
  EXPECT_EQ(4, seriesValue(page, R"(orvane_queue_wait_seconds_count{priority="P2"})")) << page;
  EXPECT_GT(seriesValue(page, R"(orvane_model_tokens_total{model="m1",direction="input",tenant="tenant1"})"), 0)
      << page;
  // A model no one configured left no trace.
  EXPECT_EQ(std::string::npos, page.find("no-such-model")) << page;
  EXPECT_EQ(std::string::npos, page.find("model=\"other\"")) << page;
}

// Each request's duration is counted once; the gateway's own measure of it
// lies between the backend's delay and what the client measured around it.
TEST(MetricsPageTest, HistogramCountsAndSumsAgreeWithTheRequestsSent) {
  constexpr int kPlain = 3;
  constexpr int kStreams = 2;
  constexpr double kDelay = 0.2;  // the mock's wait before its first byte
  MockBackend mock;
  Gateway gw("models:\n" + ModelYaml("m1", "vllm", "mock?first_byte_delay_ms=200", mock.url()));

  double plainSeconds = 0, streamSeconds = 0;
  for (int i = 0; i < kPlain; ++i) {
    plainSeconds += timed([&] { ASSERT_EQ(200, gw.Chat(UserChat("m1")).status); });
  }
  for (int i = 0; i < kStreams; ++i) {
    streamSeconds += timed([&] { ASSERT_EQ(200, gw.Chat(streamBody("m1")).status); });
  }
  const std::string page = gw.Metrics();

  struct Case {
    std::string series;  // without _count / _sum
    int count;
    double minSum, maxSum;
  };
  const Case cases[] = {
      {R"(orvane_request_duration_seconds{model="m1",outcome="ok"})", kPlain, kPlain * kDelay, plainSeconds},
      {R"(orvane_request_duration_seconds{model="m1",outcome="stream_ok"})", kStreams, kStreams * kDelay,
       streamSeconds},
      {R"(orvane_backend_request_duration_seconds{model="m1"})", kPlain + kStreams, (kPlain + kStreams) * kDelay,
       plainSeconds + streamSeconds},
      {R"(orvane_time_to_first_token_seconds{model="m1"})", kStreams, kStreams * kDelay, streamSeconds},
      {R"(orvane_queue_wait_seconds{priority="P2"})", kPlain + kStreams, 0, plainSeconds + streamSeconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    const std::string name = c.series.substr(0, c.series.find('{'));
    const std::string labels = c.series.substr(c.series.find('{'));
    EXPECT_EQ(c.count, seriesValue(page, name + "_count" + labels)) << page;
    const std::string inner = labels.substr(1, labels.size() - 2);
    EXPECT_EQ(c.count, seriesValue(page, name + "_bucket{" + inner + ",le=\"+Inf\"}")) << page;
    const double sum = seriesValue(page, name + "_sum" + labels);
    EXPECT_GE(sum, c.minSum) << page;
    EXPECT_LE(sum, c.maxSum) << page;
  }
  EXPECT_EQ(kPlain, seriesValue(page, R"(orvane_model_requests_total{model="m1",status="ok"})"));
  EXPECT_EQ(kStreams, seriesValue(page, R"(orvane_model_requests_total{model="m1",status="stream_ok"})"));
  ExpectStillServing(gw);
}

}  // namespace
}  // namespace orvane::testing
