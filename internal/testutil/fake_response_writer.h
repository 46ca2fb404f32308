// FakeResponseWriter records what a handler sends: the live header map, the
// headers as they stood when the status went out, the status, the body and
// the flushes (how many, and the body each one sent). It behaves like the
// server's writer where handlers can tell: only the first WriteHeader counts,
// the first Write sends 200 if no status was sent, and Flush pushes nothing
// but is recorded. Switches make it refuse flushing (CanFlush false) or fail
// writes like a departed client.
//
// For tests only; not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"

namespace orvane::testutil {

class FakeResponseWriter final : public platform::ResponseWriter {
 public:
  explicit FakeResponseWriter(bool canFlush = true) : canFlush_(canFlush) {}

  platform::Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    ++writeHeaderCalls;
    if (status_ != 0) return;
    status_ = status;
    sentHeader_ = header_;
  }

  platform::Error Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failWrites) return platform::Error::New("write: broken pipe");
    body_.append(data);
    return platform::Error();
  }

  bool CanFlush() const override { return canFlush_; }
  void Flush() override {
    ++flushes_;
    sent_.push_back(body_.substr(flushedUpTo_));
    flushedUpTo_ = body_.size();
  }

  // The status sent, 0 while none was.
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }
  // The body each flush sent, in order (empty for a flush with nothing new).
  const std::vector<std::string>& Sent() const { return sent_; }
  // The headers at the moment the status was sent (empty before).
  const platform::Headers& SentHeader() const { return sentHeader_; }

  // Set to make every Write fail without recording anything.
  bool failWrites = false;
  // Every WriteHeader call, also those that no longer count.
  int writeHeaderCalls = 0;

 private:
  const bool canFlush_;
  platform::Headers header_;
  platform::Headers sentHeader_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  std::vector<std::string> sent_;
  std::size_t flushedUpTo_ = 0;  // how much of body_ a flush sent
};

}  // namespace orvane::testutil
