// MockBackend serves the stand-in backend's routes: chat and embeddings in
// both protocols ("/v1/chat/completions", "/v1/embeddings", "/api/chat",
// "/api/embed"), the model lists ("/v1/models", "/api/tags"), "/health", and
// what it saw:
//   GET /mock/stats        counters and the last chat or embedding request
//                          body as text (DELETE /mock/requests keeps it);
//                          "max_active" is the most chat and embedding
//                          requests served at once, "last_abort_ns" the
//                          steady_clock (CLOCK_MONOTONIC) time in nanoseconds
//                          at which the client of the last aborted request
//                          was seen to leave (0 before any), for comparison
//                          with the same clock read by another process;
//   GET /mock/requests     the last kMaxRecorded chat and embedding requests,
//                          oldest first: {"requests":[{"path","body"}]}, the
//                          body as parsed JSON in its member order (or its
//                          text when it is not JSON);
//   DELETE /mock/requests  forgets them;
//   PUT /mock/model_list?status=<n>[&delay_ms=<ms>]
//                          the status the model lists answer from now on
//                          (200 at start), after a pause (none at start), so
//                          a health check can fail, hang and pass again;
//                          "model_list_requests" counts them.
//
// Thread-safe: the HTTP server calls Serve on many handler threads at once.
// Counters are atomics; the recorded requests are guarded by mu_, which is
// never held while answering.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "internal/platform/http.h"
#include "internal/platform/mutex.h"
#include "tools/mock-backend/behaviour.h"

namespace orvane::mock {

struct StreamValues;

class MockBackend {
 public:
  static constexpr std::size_t kMaxRecorded = 200;

  explicit MockBackend(Behaviour defaults) : defaults_(std::move(defaults)) {}

  void Serve(platform::ResponseWriter& w, platform::Request& r);

 private:
  struct Recorded {
    std::string path;
    std::string body;
  };

  void serveStats(platform::ResponseWriter& w);
  void setModelListStatus(platform::ResponseWriter& w, const platform::Request& r);
  void serveRequests(platform::ResponseWriter& w, const platform::Request& r);
  // Chat (`embeddings` false) or embeddings, in Ollama's protocol or OpenAI's.
  void serveInference(platform::ResponseWriter& w, platform::Request& r, bool ollama, bool embeddings);
  // Writes the stream; false when the client went away or the stream was
  // broken off on purpose.
  bool writeStream(platform::ResponseWriter& w, const platform::Request& r, const StreamValues& s,
                   const Behaviour& b, bool ollama);
  void record(const std::string& path, const std::string& body);
  // Counts an aborted request whose client was seen to leave at `leftAtNs`
  // (0: not seen, so now).
  void countAbort(std::int64_t leftAtNs);

  // Constant after construction.
  const Behaviour defaults_;

  std::atomic<long> requests_{0};
  std::atomic<long> chatRequests_{0};
  std::atomic<long> embeddingRequests_{0};
  std::atomic<long> active_{0};
  std::atomic<long> maxActive_{0};
  std::atomic<long> aborted_{0};  // the client went away before the answer ended
  // Written before aborted_ is counted, so a reader that sees the new count
  // sees this abort's time (or a later one's).
  std::atomic<std::int64_t> lastAbortNs_{0};
  std::atomic<long> completed_{0};
  std::atomic<long> modelListRequests_{0};
  std::atomic<int> modelListStatus_{200};
  std::atomic<int> modelListDelayMs_{0};

  // State below is protected by mu_.
  platform::Mutex mu_;
  std::string lastBody_ GUARDED_BY(mu_);
  std::deque<Recorded> recorded_ GUARDED_BY(mu_);  // newest last
};

}  // namespace orvane::mock
