#include "internal/adapter/stream_reader.h"

#include <string_view>
#include <thread>

#include "internal/platform/thread_name.h"

namespace orvane::adapter {
namespace {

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

StreamChunk DecodeBody(platform::BodyReader& body, StreamParser& parser) {
  // A backend's HTTP client hands over at most 16 KiB per transfer.
  char buf[16 * 1024];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return parser.End(n.error());
    if (*n == 0) return parser.End(platform::Error());
    if (!parser.Feed(std::string_view(buf, *n))) return parser.End(platform::Error());
  }
}

std::unique_ptr<ChunkStream> StartReader(platform::CancelableContext exchange,
                                         std::unique_ptr<platform::HTTPResponse> response,
                                         std::stop_token cancel, StreamDecoder decode) {
  return std::make_unique<ReaderStream>(std::move(exchange), std::move(response), std::move(cancel),
                                        std::move(decode));
}

}  // namespace orvane::adapter
