#include "internal/adapter/stream_reader.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "internal/platform/thread_name.h"

namespace orvane::adapter {
namespace {

// Moves the unread bytes to the front of `buf`, then makes room to read:
// doubles the buffer (up to `max`) when it is full.
void makeRoom(std::string& buf, std::size_t& start, std::size_t& end, std::size_t initial, std::size_t max) {
  if (buf.empty()) buf.resize(initial);
  if (start > 0) {
    std::memmove(buf.data(), buf.data() + start, end - start);
    end -= start;
    start = 0;
  }
  if (end == buf.size() && buf.size() < max) buf.resize(std::min(buf.size() * 2, max));
}

// ReaderStream is the consumer's handle of one stream: the queue and the
// reader thread that fills it. Next() runs on the consumer's thread; the
// destructor abandons the queue, ends the exchange and joins the reader.
class ReaderStream final : public ChunkStream {
 public:
  ReaderStream(platform::CancelableContext exchange, std::unique_ptr<platform::HTTPResponse> response,
               std::stop_token cancel, StreamDecoder decode)
      : exchange_(std::move(exchange)) {
    reader_ = std::thread([this, response = std::move(response), cancel = std::move(cancel),
                           decode = std::move(decode)]() mutable {
      platform::NameThisThread("orvane-stream");
      const ChunkSink emit = [this](StreamPiece piece) {
        if (piece.Empty()) return true;  // empty pieces are never sent
        StreamChunk content;
        content.Delta = std::move(piece.Content);
        content.ReasoningDelta = std::move(piece.Reasoning);
        content.ToolCalls = std::move(piece.ToolCalls);
        return queue_.Push(std::move(content));
      };
      StreamChunk last = decode(*response, cancel, emit);
      if (!last.IsTerminal()) last = EndChunk("stop");
      queue_.Push(std::move(last));
      response->Close();
      response.reset();
      queue_.Close();
    });
  }

  ~ReaderStream() override {
    queue_.Abandon();
    exchange_.Cancel();
    reader_.join();
  }

  std::optional<StreamChunk> Next() override { return queue_.Pop(); }

 private:
  platform::CancelableContext exchange_;
  ChunkQueue queue_;
  std::thread reader_;  // started last, joined by the destructor
};

}  // namespace

platform::Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    const char* base = buf_.data();
    const void* nl = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_);
    if (nl != nullptr) {
      const std::size_t pos = static_cast<const char*>(nl) - base;
      std::string_view line(base + start_, pos - start_);
      start_ = pos + 1;
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    scanned_ = end_ - start_;
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view line(base + start_, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      if (line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    makeRoom(buf_, start_, end_, kInitialBuffer, kMaxLine);
    if (end_ == buf_.size()) {
      return platform::Error::New("line exceeds " + std::to_string(kMaxLine) + " bytes");
    }
    auto n = body_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!n) return n.error();
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

platform::Result<bool> ValueReader::fill() {
  makeRoom(buf_, start_, end_, kInitialBuffer, kMaxValue);
  if (end_ == buf_.size()) {
    return platform::Error::New("value exceeds " + std::to_string(kMaxValue) + " bytes");
  }
  auto n = body_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return n.error();
  end_ += *n;
  return *n > 0;
}

platform::Result<std::optional<std::string_view>> ValueReader::Next() {
  // Skip the whitespace before the value.
  for (;;) {
    while (start_ < end_ && IsJSONSpace(buf_[start_])) ++start_;
    if (start_ < end_) break;
    if (eof_) return std::optional<std::string_view>();
    auto more = fill();
    if (!more) return more.error();
    eof_ = !*more;
  }
  framer_.Reset();
  for (;;) {
    const std::string_view text(buf_.data() + start_, end_ - start_);
    std::optional<std::size_t> len = framer_.Scan(text);
    if (!len && eof_) {
      len = framer_.Finish(text);
      if (!len) return platform::Error::New("unexpected EOF");
    }
    if (len) {
      start_ += *len;
      return std::optional<std::string_view>(text.substr(0, *len));
    }
    auto more = fill();
    if (!more) return more.error();
    eof_ = !*more;
  }
}

StreamChunk EndChunk(std::string finishReason, std::int64_t inputTokens, std::int64_t outputTokens) {
  StreamChunk c;
  c.FinishReason = std::move(finishReason);
  c.InputTokens = inputTokens;
  c.OutputTokens = outputTokens;
  c.Done = true;
  return c;
}

StreamChunk CancelChunk() { return EndChunk("cancelled"); }

StreamChunk ErrorChunk(platform::Error err) {
  StreamChunk c;
  c.Error = std::move(err);
  return c;
}

std::unique_ptr<ChunkStream> StartReader(platform::CancelableContext exchange,
                                         std::unique_ptr<platform::HTTPResponse> response,
                                         std::stop_token cancel, StreamDecoder decode) {
  return std::make_unique<ReaderStream>(std::move(exchange), std::move(response), std::move(cancel),
                                        std::move(decode));
}

}  // namespace orvane::adapter
