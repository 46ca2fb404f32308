#include "internal/adapter/backend.h"

#include <chrono>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/adapter/json_fields.h"
#include "internal/platform/json.h"

namespace orvane::adapter {
namespace {

using platform::Awaitable;
using platform::Error;
using platform::LoopHTTPResponse;

std::string prefixed(std::string_view step, const std::string& rest) {
  std::string out(step);
  out += ' ';
  out += rest;
  return out;
}

// Reads up to `limit` bytes into `out`, which keeps what was read when a read
// fails; `more` tells whether the body held more.
Awaitable<Error> readUpTo(LoopHTTPResponse& body, std::size_t limit, std::string& out, bool& more) {
  more = false;
  for (;;) {
    platform::Result<std::string_view> piece = co_await body.ReadSome();
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return Error();
    const std::size_t keep = std::min(piece->size(), limit - out.size());
    out.append(piece->substr(0, keep));
    if (keep < piece->size()) {
      more = true;
      co_return Error();
    }
  }
}

// The text of a non-200 answer's body for its error: at most kMaxErrorBody
// bytes, with "..." appended when there was more; a read failure keeps what
// was read.
Awaitable<std::string> errorBodyText(LoopHTTPResponse& body) {
  std::string out;
  bool more = false;
  (void)co_await readUpTo(body, kMaxErrorBody, out, more);
  if (more) out += "...";
  co_return out;
}

// Everything up to the status check, shared by answers and streams.
Awaitable<platform::Result<std::unique_ptr<LoopHTTPResponse>>> send(const platform::LoopHTTPClient& client,
                                                                    platform::Context ctx, BackendCall call,
                                                                    const ExchangeTexts& texts) {
  std::string body = std::move(call.Text);
  if (call.Body != nullptr) {
    auto encoded = platform::json::Marshal(*call.Body);
    if (!encoded) co_return encoded.error().Wrap(texts.marshal);
    body = std::move(*encoded);
  }
  auto req = platform::NewRequest(std::move(call.Method), std::move(call.URL), std::move(body));
  if (!req) co_return req.error().Wrap(texts.create);
  req->Headers = std::move(call.Headers);
  auto resp = co_await client.Do(std::move(ctx), std::move(*req));
  if (!resp) co_return resp.error().Wrap(texts.send);
  if ((*resp)->Status != 200) {
    const int status = (*resp)->Status;
    std::string text = co_await errorBodyText(**resp);
    (*resp)->Close();
    std::string message = prefixed(texts.status, std::to_string(status) + ": " + text);
    // The server judged the request itself (a bad tool schema, an unknown
    // option or model): sending it again, or elsewhere, cannot help.
    if (status == 400 || status == 404 || status == 422) co_return Refused(std::move(message));
    co_return Error::New(std::move(message));
  }
  co_return std::move(resp);
}

// A model list answer, as FetchModelList describes it.
platform::Result<std::vector<ModelInfo>> decodeModelList(std::string_view text, const char* listKey,
                                                         const char* nameKey, const char* windowKey) {
  auto doc = platform::json::Parse(text);
  if (!doc) return doc.error();
  Error err = ExpectObject(*doc, "");
  if (!err.ok()) return err;
  auto list = ReadArray(*doc, listKey, "");
  if (!list) return list.error();
  std::vector<ModelInfo> out;
  if (*list == nullptr) return out;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const nlohmann::json& m = (**list)[i];
    const std::string path = std::string(listKey) + "[" + std::to_string(i) + "]";
    ModelInfo info;
    err = ExpectObject(m, path);
    if (err.ok()) err = ReadString(m, nameKey, info.Name, path);
    if (err.ok() && windowKey != nullptr) err = ReadInt(m, windowKey, info.ContextWindow, path);
    if (!err.ok()) return err;
    out.push_back(std::move(info));
  }
  return out;
}

// BodyStream is the ChunkStream of one 200 answer. Next hands out a chunk the
// parser already made, and only when none is pending reads the next piece of
// the body into the parser (WaitUntil does the same, waiting on the body no
// longer than it was told); so the body is read as the consumer asks and no
// faster, and the loop client pauses the transfer while the consumer waits.
// A piece is fed to the parser a line at a time, only until a chunk comes of
// it: a burst of events is decoded as they are handed out, so the first of
// them leaves before the others are decoded. Once the parser reached its
// terminal chunk, or the body ended or failed, the body is closed, then the
// pending content and the terminal chunk are handed out.
//
// Belongs to the loop the answer came on (see ChunkStream).
class BodyStream final : public ChunkStream {
 public:
  BodyStream(platform::CancelableContext exchange, std::unique_ptr<LoopHTTPResponse> response,
             const ParserFactory& newParser)
      : exchange_(std::move(exchange)), response_(std::move(response)), parser_(newParser([this](StreamPiece piece) {
          // Empty pieces are never handed out; the consumer cannot abandon
          // the parser while it lives, so the sink never refuses.
          if (piece.Empty()) return true;
          StreamChunk content;
          content.Delta = std::move(piece.Content);
          content.ReasoningDelta = std::move(piece.Reasoning);
          content.ToolCalls = std::move(piece.ToolCalls);
          pending_.push_back(std::move(content));
          return true;
        })) {}

  ~BodyStream() override {
    // The exchange's context ends first, so that a body still open is closed
    // with its connection now rather than drained for a while.
    exchange_.Cancel();
    response_.reset();
  }

  // Waits on the body itself, so that no read is under way when the time
  // passes: the exchange stays as it was.
  Awaitable<bool> WaitUntil(std::chrono::steady_clock::time_point until) override {
    while (pending_.empty() && !last_) {
      if (!unfed_.empty()) {
        feedSome();
        continue;
      }
      const bool readable = co_await response_->WaitReadable(until);
      if (!readable) co_return false;
      platform::Result<std::string_view> piece = co_await response_->ReadSome();  // returns at once now
      take(piece);
    }
    co_return true;
  }

  // What was read already is decoded to tell; nothing more is read.
  bool Ready() override {
    feedSome();
    return !pending_.empty() || (last_ && !handedOut_);
  }

 protected:
  Awaitable<std::optional<StreamChunk>> Read() override {
    while (pending_.empty() && !last_) {
      if (!unfed_.empty()) {
        feedSome();
        continue;
      }
      platform::Result<std::string_view> piece = co_await response_->ReadSome();
      take(piece);
    }
    if (!pending_.empty()) {
      StreamChunk chunk = std::move(pending_.front());
      pending_.pop_front();
      co_return chunk;
    }
    if (handedOut_) co_return std::nullopt;
    handedOut_ = true;
    co_return std::move(*last_);
  }

 private:
  // Takes what a read of the body gave: the bytes, to be fed to the parser,
  // or the body's end.
  void take(const platform::Result<std::string_view>& piece) {
    if (!piece) {
      finish(parser_->End(piece.error()));
    } else if (piece->empty()) {
      finish(parser_->End(Error()));
    } else {
      unfed_ = *piece;
      feedSome();
    }
  }
  // Feeds the parser the bytes read and not yet fed, a line at a time, until
  // a chunk is pending or the bytes are all fed. Every read of the body waits
  // until they are: the bytes are the read's own.
  void feedSome() {
    while (!unfed_.empty() && pending_.empty() && !last_) {
      const std::size_t lineEnd = unfed_.find('\n');
      const std::size_t n = lineEnd == std::string_view::npos ? unfed_.size() : lineEnd + 1;
      const std::string_view line = unfed_.substr(0, n);
      unfed_.remove_prefix(n);
      if (!parser_->Feed(line)) finish(parser_->End(Error()));
    }
  }
  void finish(StreamChunk last) {
    if (!last.IsTerminal()) last = EndChunk("stop");
    last_ = std::move(last);
    unfed_ = {};  // the body's buffer goes with it
    response_->Close();
    response_.reset();
  }

  platform::CancelableContext exchange_;  // what response_ was fetched under
  std::unique_ptr<LoopHTTPResponse> response_;  // null once the body is closed
  std::string_view unfed_;  // bytes of the last read the parser has not had yet
  const std::unique_ptr<StreamParser> parser_;  // emits into pending_
  // Content parsed, not yet handed out: a list, as a deque takes a block of
  // its own as it is made, which a stream would hold while it waits.
  std::list<StreamChunk> pending_;
  std::optional<StreamChunk> last_;  // the terminal chunk, once known
  bool handedOut_ = false;  // last_ was handed out: only nullopt follows
};

}  // namespace

nlohmann::ordered_json ChatRequestBody(const ChatRequest& req, bool stream, nlohmann::ordered_json messages) {
  nlohmann::ordered_json body;
  body["model"] = req.Model;
  body["messages"] = std::move(messages);
  body["stream"] = stream;
  return body;
}

Awaitable<platform::Result<std::string>> FetchBody(const platform::LoopHTTPClient& client, platform::Context ctx,
                                                   BackendCall call, const ExchangeTexts& texts) {
  auto resp = co_await send(client, std::move(ctx), std::move(call), texts);
  if (!resp) co_return resp.error();
  std::string body;
  bool more = false;
  Error err = co_await readUpTo(**resp, kMaxAnswer, body, more);
  (*resp)->Close();
  if (!err.ok()) co_return err.Wrap(texts.decode);
  if (more) co_return Error::New("answer exceeds " + std::to_string(kMaxAnswer) + " bytes").Wrap(texts.decode);
  co_return body;
}

Awaitable<platform::Result<std::unique_ptr<ChunkStream>>> OpenStream(const platform::LoopHTTPClient& client,
                                                                     platform::Context ctx, BackendCall call,
                                                                     const ExchangeTexts& texts,
                                                                     ParserFactory newParser) {
  // The exchange runs under a context of its own, which the stream ends when
  // the consumer lets go.
  platform::CancelableContext exchange = platform::WithCancel(ctx);
  auto resp = co_await send(client, exchange.ctx(), std::move(call), texts);
  if (!resp) co_return resp.error();
  co_return std::unique_ptr<ChunkStream>(new BodyStream(std::move(exchange), std::move(*resp), newParser));
}

Awaitable<Error> CheckHealth(const platform::LoopHTTPClient& client, platform::Context ctx, std::string url) {
  auto req = platform::NewRequest("GET", std::move(url));
  if (!req) co_return req.error().Wrap("create health check request");
  auto resp = co_await client.Do(std::move(ctx), std::move(*req));
  if (!resp) co_return resp.error().Wrap("health check failed");
  const int status = (*resp)->Status;
  (*resp)->Close();
  if (status != 200) co_return Error::New("health check returned status " + std::to_string(status));
  co_return Error();
}

Awaitable<platform::Result<std::vector<ModelInfo>>> FetchModelList(const platform::LoopHTTPClient& client,
                                                                   platform::Context ctx, std::string url,
                                                                   const char* listKey, const char* nameKey,
                                                                   const char* windowKey) {
  static constexpr ExchangeTexts kTexts{"", "create list models request", "list models failed",
                                        "list models returned status", "decode models response"};
  // Named, not temporaries in the co_await (see platform/awaitable.h).
  BackendCall call{"GET", std::move(url), {}, nullptr, {}};
  auto decode = [=](std::string_view text) { return decodeModelList(text, listKey, nameKey, windowKey); };
  co_return co_await FetchAnswer(client, std::move(ctx), std::move(call), kTexts, decode);
}

}  // namespace orvane::adapter
