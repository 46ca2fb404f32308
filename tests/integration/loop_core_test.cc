// Whole-process tests of serving on event loops: a client that leaves ends its
// backend exchange at once and leaves nothing running, a slow reader still
// gets every event, a thousand concurrent streams complete exactly on a
// thread count that does not grow with them, and a backend that never answers
// holds up only its own requests even when the gateway has a single loop.
//
// The thread counts hold only when no request holds a thread of its own while
// it runs; the gateway's threads are counted from /proc.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/harness.h"
#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

json StreamBody(const std::string& model, const std::string& text = "hi") {
  json body = UserChat(model, text);
  body["stream"] = true;
  return body;
}

// A time on steady_clock in nanoseconds: the clock (CLOCK_MONOTONIC, shared by
// every process) on which the mock reports when it saw a client leave.
std::int64_t SteadyNs(steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What the mock answers with numbered_words=n.
std::string NumberedWords(int n) {
  std::string text;
  char word[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(word, sizeof word, "%07d ", i);
    text += word;
  }
  return text;
}

// True once a raw answer has arrived whole: its last chunk, or as many body
// bytes as its Content-Length says.
bool AnswerComplete(const std::string& raw) {
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::string head = raw.substr(0, headEnd);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::size_t length = head.find("content-length: ");
  if (length != std::string::npos) {
    return raw.size() >= headEnd + 4 + std::strtoul(head.c_str() + length + 16, nullptr, 10);
  }
  return raw.size() >= headEnd + 4 + 5 && raw.ends_with("\r\n0\r\n\r\n");
}

// A gateway event stream read back: its text, how many events carried text,
// and how it ended.
struct StreamRead {
  int status = 0;
  std::string text;
  int textEvents = 0;
  std::string finishReason;  // of the closing event
  bool failed = false;       // an error event or an event that is no JSON
  bool done = false;         // the last event is [DONE]
};

StreamRead ReadStream(const std::string& raw) {
  StreamRead s;
  if (raw.starts_with("HTTP/1.1 ") && raw.size() > 12) s.status = std::atoi(raw.c_str() + 9);
  const auto events = EventPayloads(RawBody(raw));
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] == "[DONE]") {
      s.done = i + 1 == events.size();
      continue;
    }
    const json e = json::parse(events[i], nullptr, false);
    if (!e.is_object() || e.contains("error") || !e.contains("choices")) {
      s.failed = true;
      continue;
    }
    const json& choice = e["choices"][0];
    if (choice["delta"].contains("content")) {
      s.text += choice["delta"]["content"].get<std::string>();
      ++s.textEvents;
    }
    if (choice["finish_reason"].is_string()) s.finishReason = choice["finish_reason"];
  }
  return s;
}

// Where two long texts first differ, for a message that does not print them.
std::string FirstDifference(const std::string& want, const std::string& got) {
  const auto at = std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
  return "lengths " + std::to_string(want.size()) + " and " + std::to_string(got.size()) + ", first difference at " +
         std::to_string(at) + ": wanted \"" + want.substr(at, 24) + "\", got \"" + got.substr(at, 24) + "\"";
}

// The threads of a process by name with their numbers dropped
// ("orvane-loop-*: 15, orvane-handler: 3"), for failure messages.
std::string ThreadSummary(int pid) {
  std::map<std::string, int> byName;
  for (std::string name : ThreadNames(pid)) {
    while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    if (name.ends_with("-")) name += "*";
    ++byName[name];
  }
  std::string out;
  for (const auto& [name, n] : byName) out += (out.empty() ? "" : ", ") + name + ": " + std::to_string(n);
  return out;
}

long LoopThreads(int pid) {
  const auto names = ThreadNames(pid);
  return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("orvane-loop-"); });
}

// A thousand client sockets and as many backend exchanges exceed the usual
// soft limit of 1024 descriptors; the processes started afterwards inherit
// the raised limit.
void RaiseOpenFileLimit() {
  rlimit lim{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
}

// Clients that hang up before the backend answered, mid-stream, and while
// still queued. The backend must see its exchange closed within 50 ms of the
// client's close (the mock reports the moment it saw its own client leave, on
// the clock the test reads before closing); a queued request must never reach
// the backend and must give its queue place back; afterwards nothing runs.
TEST(LoopDisconnectTest, DepartedClientsEndTheirBackendExchangeAtOnceAndLeaveNothingRunning) {
  MockBackend mock;
  Gateway gw(LimitsYaml(1, 5, 10000, 30000) + "models:\n" +
             ModelYaml("silent-v", "vllm", "mock?first_byte_delay_ms=20000", mock.url()) +
             ModelYaml("silent-o", "ollama", "mock?first_byte_delay_ms=20000", mock.url()) +
             ModelYaml("drip-v", "vllm", "mock?reply=abcdefghijklmnopqrstuvwxyz0123&pieces=30&piece_delay_ms=100",
                       mock.url()) +
             ModelYaml("drip-o", "ollama", "mock?reply=abcdefghijklmnopqrstuvwxyz0123&pieces=30&piece_delay_ms=100",
                       mock.url()) +
             ModelYaml("hold", "vllm", "mock?reply=abcdefghijklmnopqrstuvwxyz0123&pieces=30&piece_delay_ms=200",
                       mock.url()) +
             ModelYaml("ok", "vllm", "mock", mock.url()));

  struct Case {
    std::string name;
    json body;
    std::string readFirst;  // what the client waits for before it hangs up
  };
  const Case cases[] = {
      {"answer_before_backend_headers_vllm", UserChat("silent-v"), ""},
      {"answer_before_backend_headers_ollama", UserChat("silent-o"), ""},
      {"stream_before_backend_headers_vllm", StreamBody("silent-v"), ""},
      {"stream_before_backend_headers_ollama", StreamBody("silent-o"), ""},
      {"mid_stream_vllm", StreamBody("drip-v"), "\"content\""},
      {"mid_stream_ollama", StreamBody("drip-o"), "\"content\""},
  };
  std::size_t queuedSoFar = 0;  // every request logs one task_queued line
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long abortedBefore = MockStat(mock, "aborted");
    RawConnection conn(gw.port());
    ASSERT_TRUE(conn.ok());
    conn.Send(RawChatRequest(gw, c.body));
    ++queuedSoFar;
    ASSERT_TRUE(Eventually([&] { return MockStat(mock, "active") == 1; }, seconds(5))) << mock.Stats();
    if (!c.readFirst.empty()) {
      ASSERT_NE(std::string::npos, conn.ReadUntil(c.readFirst, seconds(5)).find(c.readFirst));
    }
    const auto closedAt = steady_clock::now();
    conn.Close();
    ASSERT_TRUE(Eventually(
        [&] { return MockStat(mock, "aborted") == abortedBefore + 1 && MockStat(mock, "active") == 0; }, seconds(3)))
        << mock.Stats();
    const long long afterUs = (mock.Stats()["last_abort_ns"].get<std::int64_t>() - SteadyNs(closedAt)) / 1000;
    RecordProperty("backend_saw_close_after_us_" + c.name, std::to_string(afterUs));
    EXPECT_GE(afterUs, 0);
    EXPECT_LE(afterUs, 50000);
    // The slot is free for the next case.
    EXPECT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 0, seconds(3)));
  }

  // A client that leaves while its request waits behind a stream holding the
  // only slot.
  RawConnection holder(gw.port());
  holder.Send(RawChatRequest(gw, StreamBody("hold")));
  ++queuedSoFar;
  ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 1));
  ASSERT_TRUE(Eventually([&] { return MockStat(mock, "active") == 1; }, seconds(5)));
  const long chatRequestsBefore = MockStat(mock, "chat_requests");
  {
    RawConnection conn(gw.port());
    conn.Send(RawChatRequest(gw, UserChat("ok")));
    const std::string taskID = NthQueuedTaskID(gw, ++queuedSoFar);
    ASSERT_EQ("QUEUED", gw.Get("/v1/tasks/" + taskID).Json().value("state", "")) << taskID;
    ASSERT_EQ(1, gw.Metric("orvane_queue_length"));
    const auto closedAt = steady_clock::now();
    conn.Close();
    EXPECT_TRUE(Eventually([&] { return gw.Get("/v1/tasks/" + taskID).status == 400; }, seconds(3)));
    EXPECT_TRUE(MetricBecomes(gw, "orvane_queue_length", 0, seconds(3)));
    RecordProperty("queue_place_freed_after_ms", std::to_string(MillisSince(closedAt)));
  }
  // The stream that held the slot is untouched; once it frees the slot, the
  // departed request must not take it.
  const std::string held = holder.ReadUntil("data: [DONE]", seconds(20));
  EXPECT_NE(std::string::npos, held.find("data: [DONE]")) << held;
  EXPECT_EQ("abcdefghijklmnopqrstuvwxyz0123", ReadStream(held).text);
  EXPECT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 0, seconds(3)));
  const auto after = gw.Chat(UserChat("ok"));
  EXPECT_EQ(200, after.status) << after.body;
  EXPECT_EQ(chatRequestsBefore + 1, MockStat(mock, "chat_requests"));

  EXPECT_EQ(0, gw.Metric("orvane_running_tasks"));
  EXPECT_EQ(0, gw.Metric("orvane_queue_length"));
  EXPECT_TRUE(Eventually([&] { return MockStat(mock, "active") == 0; }, seconds(3))) << mock.Stats();
  ExpectStillServing(gw);
}

// An answer of 8 MB in 200 events, read a few kilobytes at a time with pauses
// by a client whose receive window is 16 KB, so that the gateway's socket, the
// gateway and the backend behind it must all wait for the reader. Every event
// must arrive, in order (each byte of the numbered text tells where it
// belongs), and the stream must end with [DONE].
TEST(LoopSlowReaderTest, SlowReaderGetsEveryEventInOrder) {
  constexpr int kWords = 1000000;
  constexpr int kPieces = 200;
  const std::string model = "mock?numbered_words=" + std::to_string(kWords) + "&pieces=" + std::to_string(kPieces);
  MockBackend mock;
  Gateway gw(LimitsYaml(4, 10, 5000, 120000) + "models:\n" + ModelYaml("long-v", "vllm", model, mock.url()) +
             ModelYaml("long-o", "ollama", model, mock.url()));
  const std::string expected = NumberedWords(kWords);

  for (const std::string name : {"long-v", "long-o"}) {
    SCOPED_TRACE(name);
    RawConnection conn(gw.port(), 16384);
    ASSERT_TRUE(conn.ok());
    conn.Send(RawChatRequest(gw, StreamBody(name, "count")));
    ASSERT_NE(std::string::npos, conn.ReadUntil("\"content\"", seconds(10)).find("\"content\""));
    // Everything behind the reader fills up while it does not read at all.
    std::this_thread::sleep_for(seconds(2));
    RecordProperty("backend_still_sending_after_pause_" + name, std::to_string(MockStat(mock, "active")));

    const auto start = steady_clock::now();
    const auto until = start + seconds(90);
    std::size_t reads = 0;
    while (!AnswerComplete(conn.Received()) && !conn.PeerClosed() && steady_clock::now() < until) {
      if (conn.ReadSome(4096, seconds(5))) ++reads;
      std::this_thread::sleep_for(milliseconds(1));
    }
    RecordProperty("slow_read_ms_" + name, std::to_string(MillisSince(start)));
    RecordProperty("slow_read_bytes_" + name, std::to_string(conn.Received().size()));
    RecordProperty("slow_reads_" + name, std::to_string(reads));
    ASSERT_TRUE(AnswerComplete(conn.Received())) << conn.Received().size() << " bytes, closed " << conn.PeerClosed();

    const StreamRead s = ReadStream(conn.Received());
    EXPECT_EQ(200, s.status);
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(kPieces, s.textEvents);
    EXPECT_TRUE(s.text == expected) << FirstDifference(expected, s.text);
    EXPECT_EQ("stop", s.finishReason);
    const std::string& raw = conn.Received();
    EXPECT_TRUE(s.done) << raw.substr(raw.size() - std::min<std::size_t>(400, raw.size()));
  }
  EXPECT_EQ(2, gw.Metric(RequestsTotal("stream_ok")));
  EXPECT_EQ(0, MockStat(mock, "aborted"));
  EXPECT_EQ(0, gw.Metric("orvane_running_tasks"));
}

// A client that stops reading altogether, with a long answer still to come:
// once no byte could be written for the stall time (one second here, set by
// server.write_stall_timeout_seconds), the gateway closes the connection, and
// that ends the request like any departure: the backend exchange is over,
// the running slot freed, and the breaker told nothing. (Whether the backend
// sees the close or has already sent everything depends on how much the
// kernel buffers between it and the gateway; both end the exchange.)
TEST(LoopSlowReaderTest, ClientThatStopsReadingIsClosedAfterTheStallTimeAndItsStreamEnds) {
  const std::string model = "mock?numbered_words=1000000&pieces=200";
  MockBackend mock;
  Gateway gw(LimitsYaml(4, 10, 5000, 120000) + TouchyBreakerYaml() + "models:\n" +
                 ModelYaml("long", "vllm", model, mock.url()) + ModelYaml("ok", "vllm", "mock", mock.url()),
             {Gateway::Key{}}, "  write_stall_timeout_seconds: 1\n");

  RawConnection conn(gw.port(), 16384);
  ASSERT_TRUE(conn.ok());
  conn.Send(RawChatRequest(gw, StreamBody("long", "count")));
  ASSERT_NE(std::string::npos, conn.ReadUntil("\"content\"", seconds(10)).find("\"content\""));
  const auto stoppedAt = steady_clock::now();
  // The request ends once the gateway gives the client up, and not before the
  // stall time: the sockets' buffers fill first, then a second passes
  // without progress.
  EXPECT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 0, seconds(10)));
  const long ms = MillisSince(stoppedAt);
  RecordProperty("request_ended_after_stall_ms", std::to_string(ms));
  EXPECT_GE(ms, 1000);
  EXPECT_TRUE(Eventually([&] { return MockStat(mock, "active") == 0; }, seconds(5))) << mock.Stats();
  RecordProperty("backend_saw_the_close", std::to_string(MockStat(mock, "aborted")));
  // What was still buffered for the client arrives, then the close: the
  // answer is cut off, never completed.
  conn.ReadAll(seconds(10));
  EXPECT_TRUE(conn.PeerClosed());
  EXPECT_FALSE(AnswerComplete(conn.Received()));
  // A departure says nothing about the backend: the touchy breaker stays shut.
  EXPECT_EQ(200, gw.Chat(UserChat("ok")).status);
  EXPECT_EQ(200, gw.Chat(UserChat("ok")).status);
  EXPECT_EQ(0, gw.Metric(RequestsTotal("circuit_open")));
}

// A thousand streams opened at once from one thread, each told apart by its
// own text, which the backend sends back in ten pieces 3 s apart, so
// that they all overlap. Each must receive exactly its own text and [DONE].
// The gateway's thread count is taken after a warm-up, several times while at
// least 900 streams are at the backend, and after: it must not grow with the
// streams. Two threads of slack allow for a short-lived helper thread that a
// library may start now and then (a resolver thread of curl, say); a thread
// per request or per stream shows as hundreds.
TEST(LoopScaleTest, ThousandConcurrentStreamsCompleteExactlyOnAFixedSetOfThreads) {
  constexpr int kStreams = 1000;
  constexpr int kSlack = 2;
  RaiseOpenFileLimit();
  if (HasFatalFailure()) return;
  MockBackend mock;  // serves each request on a thread of its own
  Gateway gw(LimitsYaml(kStreams, kStreams, 30000, 120000) +
             "backpressure:\n  level1_threshold: 0.97\n  level2_threshold: 0.98\n  level3_threshold: 0.99\n" +
             "models:\n" + ModelYaml("echo", "vllm", "mock?echo=1&pieces=10&piece_delay_ms=3000", mock.url()) +
             ModelYaml("quick", "vllm", "mock?echo=1&pieces=2", mock.url()));
  const int pid = gw.process().pid();
  auto textOf = [](int i) { return "stream " + std::to_string(i) + " of a thousand, sent back word for word"; };

  // Whatever the gateway starts on first use exists before the first count.
  ASSERT_EQ(200, gw.Chat(UserChat("quick")).status);
  const auto warm = gw.Chat(StreamBody("quick", "warm"));
  ASSERT_EQ(200, warm.status) << warm.body;
  ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 0));
  const long before = static_cast<long>(ThreadNames(pid).size());
  const std::string beforeSummary = ThreadSummary(pid);

  const auto start = steady_clock::now();
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < kStreams; ++i) {
    conns.push_back(std::make_unique<RawConnection>(gw.port()));
    ASSERT_TRUE(conns.back()->ok()) << i;
  }
  for (int i = 0; i < kStreams; ++i) conns[i]->Send(RawChatRequest(gw, StreamBody("echo", textOf(i))));

  std::vector<bool> finished(kStreams, false);
  int open = kStreams;
  std::vector<long> during;
  std::string duringSummary;  // at the largest count
  long maxActiveSeen = 0;
  auto nextSample = steady_clock::now();
  const auto until = start + seconds(120);
  std::vector<pollfd> fds;
  std::vector<int> which;
  while (open > 0 && steady_clock::now() < until) {
    fds.clear();
    which.clear();
    for (int i = 0; i < kStreams; ++i) {
      if (finished[i]) continue;
      fds.push_back({conns[i]->fd(), POLLIN, 0});
      which.push_back(i);
    }
    (void)::poll(fds.data(), fds.size(), 100);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      RawConnection& conn = *conns[which[k]];
      conn.ReadSome(65536, milliseconds(0));
      if (AnswerComplete(conn.Received()) || conn.PeerClosed()) {
        finished[which[k]] = true;
        --open;
        conn.Close();
      }
    }
    if (steady_clock::now() >= nextSample) {
      nextSample = steady_clock::now() + milliseconds(200);
      const long active = MockStat(mock, "active");
      maxActiveSeen = std::max(maxActiveSeen, active);
      if (active >= kStreams * 9 / 10) {
        during.push_back(static_cast<long>(ThreadNames(pid).size()));
        if (during.back() == *std::max_element(during.begin(), during.end())) duringSummary = ThreadSummary(pid);
      }
    }
  }
  const long elapsed = MillisSince(start);
  ASSERT_EQ(0, open) << "streams still open after " << elapsed << " ms";

  std::vector<std::string> faults;
  for (int i = 0; i < kStreams; ++i) {
    const StreamRead s = ReadStream(conns[i]->Received());
    if (s.status == 200 && !s.failed && s.done && s.text == textOf(i)) continue;
    faults.push_back("stream " + std::to_string(i) + ": status " + std::to_string(s.status) + ", " +
                     std::to_string(s.textEvents) + " text events, text \"" + s.text + "\", done " +
                     (s.done ? "yes" : "no") + ", " + std::to_string(conns[i]->Received().size()) + " bytes");
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " streams wrong, first: " << faults.front();

  ASSERT_TRUE(Eventually([&] { return MockStat(mock, "active") == 0; }, seconds(10))) << mock.Stats();
  EXPECT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 0));
  EXPECT_EQ(0, gw.Metric("orvane_queue_length"));
  EXPECT_EQ(kStreams + 1, gw.Metric(RequestsTotal("stream_ok")));
  EXPECT_GE(MockStat(mock, "max_active"), kStreams * 9 / 10);
  const long after = static_cast<long>(ThreadNames(pid).size());

  std::string samples;
  for (long n : during) samples += (samples.empty() ? "" : ",") + std::to_string(n);
  RecordProperty("streams_ms", std::to_string(elapsed));
  RecordProperty("backend_max_active", std::to_string(MockStat(mock, "max_active")));
  RecordProperty("threads_before", std::to_string(before));
  RecordProperty("threads_during", samples);
  RecordProperty("threads_after", std::to_string(after));
  RecordProperty("threads_before_by_name", beforeSummary);
  RecordProperty("threads_during_by_name", duringSummary);

  ASSERT_GE(during.size(), 3u) << "too few samples with 900 streams at the backend (most seen " << maxActiveSeen
                               << "); the streams did not overlap enough";
  EXPECT_LE(*std::max_element(during.begin(), during.end()), before + kSlack)
      << "before: " << beforeSummary << "\nduring: " << duringSummary;
  EXPECT_LE(after, before + kSlack) << "before: " << beforeSummary << "\nafter: " << ThreadSummary(pid);
  ExpectStillServing(gw);
}

// A gateway configured with one event loop: every request below shares it.
// Backends that never answer (before their headers, and after the first piece
// of a stream) hold their own requests; plain requests to a fast backend must
// still answer at once.
TEST(LoopIsolationTest, StalledBackendsDoNotDelayOtherRequestsOnTheSameLoop) {
  MockBackend mock;
  Gateway gw(LimitsYaml(16, 100, 5000, 120000) + "models:\n" +
                 ModelYaml("silent-v", "vllm", "mock?first_byte_delay_ms=600000", mock.url()) +
                 ModelYaml("silent-o", "ollama", "mock?first_byte_delay_ms=600000", mock.url()) +
                 ModelYaml("stuck", "vllm", "mock?pieces=2&piece_delay_ms=600000", mock.url()) +
                 ModelYaml("fast-v", "vllm", "mock", mock.url()) + ModelYaml("fast-o", "ollama", "mock", mock.url()),
             {Gateway::Key{}}, "  event_loops: 1\n");
  const int pid = gw.process().pid();
  ASSERT_EQ(1, LoopThreads(pid)) << ThreadSummary(pid);

  const json stalled[] = {UserChat("silent-v"), StreamBody("silent-v"), UserChat("silent-o"),
                          StreamBody("silent-o"), StreamBody("stuck")};
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (const json& body : stalled) {
    conns.push_back(std::make_unique<RawConnection>(gw.port()));
    conns.back()->Send(RawChatRequest(gw, body));
  }
  ASSERT_TRUE(Eventually([&] { return MockStat(mock, "active") == 5; }, seconds(5))) << mock.Stats();
  // The stuck stream has started: its first piece reached the client.
  ASSERT_NE(std::string::npos, conns.back()->ReadUntil("\"content\"", seconds(5)).find("\"content\""));

  std::vector<long> took;
  for (int i = 0; i < 20; ++i) {
    const std::string model = i % 2 == 0 ? "fast-v" : "fast-o";
    const auto start = steady_clock::now();
    const auto resp =
        Http("POST", gw.url("/v1/chat/completions"), UserChat(model).dump(), {gw.AuthHeader()}, seconds(5));
    took.push_back(MillisSince(start));
    EXPECT_EQ(200, resp.status) << i << " " << resp.body << resp.error;
    EXPECT_LT(took.back(), 1000) << i;
  }
  std::string timings;
  for (long ms : took) timings += (timings.empty() ? "" : ",") + std::to_string(ms);
  RecordProperty("fast_request_ms", timings);
  std::sort(took.begin(), took.end());
  RecordProperty("fast_request_max_ms", std::to_string(took.back()));
  RecordProperty("fast_request_median_ms", std::to_string(took[took.size() / 2]));

  // The stalled requests were held all along.
  EXPECT_EQ(5, MockStat(mock, "active"));
  EXPECT_EQ(0, MockStat(mock, "aborted"));
  conns.clear();
  EXPECT_TRUE(Eventually([&] { return MockStat(mock, "active") == 0; }, seconds(5))) << mock.Stats();
  EXPECT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 0, seconds(5)));
  ExpectStillServing(gw);
}

}  // namespace
}  // namespace orvane::testing
