/*
 * Turns the connection's buffered input into one request at a time. ReadHead lets the scan judge
 * the head and hands Beast exactly those bytes; ReadBody then feeds the rest to the same parser
 * until the framing is satisfied. Consumed bytes leave the front of in_, so after a whole request
 * it holds only what the client sent beyond it.
 */
#include "internal/platform/http_request_reader.h"

#include <cstdint>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace orvane::platform {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Unconsumed bytes the chunk decoder may hold without progress (a chunk line
// or trailer this long is malformed).
constexpr std::size_t kMaxChunkOverhead = 64 << 10;

}  // namespace

// Only whole CRLF pairs go: "\r\n\r\nGET" loses 4 bytes, while a lone "\r" stays and counts as
// waiting input.
bool RequestReader::SkipBlankLines() {
  std::size_t skip = 0;
  while (in_.compare(skip, 2, "\r\n") == 0) skip += 2;
  in_.erase(0, skip);
  return !in_.empty();
}

RequestReader::Step RequestReader::ReadHead() {
  head_ = ScanRequestHead(in_);
  if (head_.kind == RequestHeadScan::kNeedMore) return Step::kNeedMore;
  if (head_.kind == RequestHeadScan::kRefuse) return refuse(head_.status);

  // The checked head goes to Beast.
  declaredTooLarge_ = head_.contentLength && *head_.contentLength > maxBodyBytes_;
  parser_.emplace();
  // The extra 2 bytes are the request line's CRLF, which neither limit counts.
  parser_->header_limit(static_cast<std::uint32_t>(kMaxRequestLineBytes + kMaxHeaderBlockBytes + 2));
  // A body declared too large is never read, so Beast must not refuse its head.
  if (declaredTooLarge_) {
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  } else {
    parser_->body_limit(static_cast<std::uint64_t>(maxBodyBytes_));
  }
  parser_->eager(false);
  error_code ec;
  const std::size_t used = parser_->put(boost::asio::buffer(in_.data(), head_.end), ec);
  // Both parsers must agree on where the head ends; otherwise the body would start at the wrong
  // byte.
  if (ec || used != head_.end || !parser_->is_header_done()) {
    parser_.reset();
    return refuse(400);
  }
  in_.erase(0, used);
  return Step::kHead;
}

bool RequestReader::lastChunkLineAlone() const {
  return parser_->chunked() && parser_->get().body().empty() && in_ == "0\r\n";
}

RequestReader::Step RequestReader::ReadBody() {
  if (declaredTooLarge_) return Step::kTooLarge;
  parser_->eager(true);
  // A request without a body is already done here, so it returns kDone without needing input.
  while (!parser_->is_done()) {
    if (in_.empty() || lastChunkLineAlone()) return Step::kNeedMore;
    error_code ec;
    const std::size_t used = parser_->put(boost::asio::buffer(in_), ec);
    in_.erase(0, used);
    if (ec == bhttp::error::need_more) {
      // Some bytes were taken, so the remainder is tried again before waiting.
      if (used > 0) continue;
      // No progress means an incomplete piece sits in in_: up to 65536 bytes it waits, one more is
      // refused.
      return in_.size() > kMaxChunkOverhead ? refuse(400) : Step::kNeedMore;
    }
    // Reached by chunked bodies, whose size no head declares.
    if (ec == bhttp::error::body_limit) return Step::kTooLarge;
    if (ec) return refuse(400);
  }
  return Step::kDone;
}

}  // namespace orvane::platform
