// Fuzzes what a connection of the HTTP server does with the bytes it receives
// before a handler sees a request: the request-head pre-scan
// (ScanRequestHead), then Beast's parser set up as the server sets it up, for
// as many pipelined requests as the input holds.
//
// The parser set-up belongs to the Connection of http_server.cc (its
// process, beginRequest, feedBody and lastChunkLineAlone), which nothing
// outside that file reaches; ConnectionModel repeats those steps and limits
// one for one and must follow any change there. The body limit is a server
// option (20 MiB by default); a small one here lets short inputs reach it.
//
// Properties, besides running clean under the sanitizers:
//   - for every head both accept, the pre-scan and Beast agree on the body's
//     framing: both chunked, or the same Content-Length, or no body at all;
//     and on the version (HTTP/1.0 or 1.1);
//   - a Content-Length body is read to exactly its length;
//   - the pre-scan's verdict on a head does not depend on the bytes after
//     it, and a head cut short by one byte still waits for more;
//   - a refusal has one of the statuses the pre-scan names;
//   - the bytes arriving in pieces, as reads return them (of varying size,
//     and for short inputs one byte each), give the same requests, bodies
//     and refusal as arriving at once.

// Asio needs <utility> first with GCC 12 and Boost 1.74.
#include <utility>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/property.h"
#include "internal/platform/http_request_head.h"

namespace orvane::fuzz {
namespace {

namespace bhttp = boost::beast::http;
using platform::RequestHeadScan;
using platform::ScanRequestHead;

constexpr std::size_t kMaxBodyBytes = 256;
// As in http_server.cc: unconsumed bytes the chunk decoder may hold without
// progress.
constexpr std::size_t kMaxChunkOverhead = 64 << 10;
// Inputs up to this size also arrive one byte per read.
constexpr std::size_t kByteByByteLimit = 1024;

std::string describeScan(const RequestHeadScan& s) {
  std::string out = "kind " + std::to_string(s.kind) + " status " + std::to_string(s.status) + " end " +
                    std::to_string(s.end) + (s.chunked ? " chunked" : "");
  if (s.contentLength) out += " length " + std::to_string(*s.contentLength);
  return out;
}

// The pre-scan judges a head by its own bytes: the same verdict without the
// bytes after it, and no verdict yet one byte short of its end.
void requireVerdictOfTheHeadAlone(std::string_view in, const RequestHeadScan& scan) {
  if (scan.kind != RequestHeadScan::kComplete) return;
  const RequestHeadScan alone = ScanRequestHead(in.substr(0, scan.end));
  RequireEqual(describeScan(scan), describeScan(alone), "the verdict on a head depends on the bytes after it");
  const RequestHeadScan shorter = ScanRequestHead(in.substr(0, scan.end - 1));
  Require(shorter.kind == RequestHeadScan::kNeedMore, "a head one byte short of its end was judged",
          describeScan(shorter) + "\n" + Printable(in.substr(0, scan.end)));
}

bool documentedRefusal(int status) {
  return status == 400 || status == 414 || status == 431 || status == 501 || status == 505;
}

// One connection's reading side as http_server.cc's Connection runs it. Each
// request it would hand to a handler, and its refusal, go to a transcript
// instead.
class ConnectionModel {
 public:
  // Takes bytes as one read returns them and handles every request they
  // complete.
  void Receive(std::string_view bytes) {
    if (closed_) return;
    in_.append(bytes);
    process();
  }

  // One line per request or refusal so far, then what the connection waits
  // for.
  std::string Transcript() const {
    if (closed_) return transcript_ + "closed\n";
    return transcript_ + (parser_ ? "waits for a body\n" : "waits for a head\n");
  }

 private:
  enum class BodyProgress { kNeedMore, kDone, kTooLarge, kMalformed };

  void process() {
    while (!closed_) {
      if (!parser_) {
        // Empty lines before a request line are tolerated.
        std::size_t skip = 0;
        while (in_.compare(skip, 2, "\r\n") == 0) skip += 2;
        in_.erase(0, skip);
        if (in_.empty()) return;
        const RequestHeadScan head = ScanRequestHead(in_);
        requireVerdictOfTheHeadAlone(in_, head);
        if (head.kind == RequestHeadScan::kNeedMore) return;
        if (head.kind == RequestHeadScan::kRefuse) {
          Require(documentedRefusal(head.status), "refusal with an undocumented status", describeScan(head));
          refuse(head.status);
          return;
        }
        if (!beginRequest(head)) {
          refuse(400);
          return;
        }
      }
      switch (feedBody()) {
        case BodyProgress::kNeedMore:
          return;
        case BodyProgress::kMalformed:
          refuse(400);
          return;
        case BodyProgress::kTooLarge:
          finishRequest(" (body too large)");
          closed_ = true;  // the rest of the body is still on the wire
          return;
        case BodyProgress::kDone:
          requireWholeDeclaredBody();
          finishRequest("");
          if (closeAfter_) closed_ = true;
          break;
      }
    }
  }

  // Hands the checked head to Beast, as the server does, and checks that
  // Beast read the same framing from it.
  bool beginRequest(const RequestHeadScan& head) {
    declaredTooLarge_ = head.contentLength && *head.contentLength > kMaxBodyBytes;
    declaredLength_ = head.chunked ? std::nullopt : head.contentLength;
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(platform::kMaxRequestLineBytes + platform::kMaxHeaderBlockBytes + 2));
    if (declaredTooLarge_) {
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    } else {
      parser_->body_limit(static_cast<std::uint64_t>(kMaxBodyBytes));
    }
    parser_->eager(false);
    boost::system::error_code ec;
    const std::size_t used = parser_->put(boost::asio::buffer(in_.data(), head.end), ec);
    if (ec || used != head.end || !parser_->is_header_done()) return false;
    requireSameFraming(head);
    in_.erase(0, used);

    const auto& msg = parser_->get();
    const std::string method(msg.method_string());
    const std::string target(msg.target());
    std::string path, rawQuery;
    if (!platform::SplitRequestTarget(method, target, path, rawQuery)) return false;
    closeAfter_ = !msg.keep_alive();
    current_ = method + " " + Printable(target) + " HTTP/1." + std::to_string(msg.version() % 10) + " path " +
               Printable(path) + " query " + Printable(rawQuery) + " fields";
    for (const auto& f : msg) {
      current_ += " [" + Printable({f.name_string().data(), f.name_string().size()}) + ": " +
                  Printable({f.value().data(), f.value().size()}) + "]";
    }
    return true;
  }

  void requireSameFraming(const RequestHeadScan& head) const {
    const boost::optional<std::uint64_t> beastLength = parser_->content_length();
    const bool sameLength = beastLength.has_value() == head.contentLength.has_value() &&
                            (!beastLength || *beastLength == *head.contentLength);
    const std::string detail = "pre-scan: " + describeScan(head) + "\nBeast: chunked " +
                               std::to_string(parser_->chunked()) + " length " +
                               (beastLength ? std::to_string(*beastLength) : "none") + " done " +
                               std::to_string(parser_->is_done()) + "\nhead: " + Printable(in_.substr(0, head.end));
    Require(parser_->chunked() == head.chunked, "pre-scan and Beast disagree on chunked framing", detail);
    Require(sameLength, "pre-scan and Beast disagree on the Content-Length", detail);
    if (!head.chunked && head.contentLength.value_or(0) == 0) {
      Require(parser_->is_done(), "the pre-scan sees no body, Beast expects one", detail);
    }
    const unsigned version = parser_->get().version();
    Require(version == 10 || version == 11, "Beast read a version the pre-scan refuses", detail);
  }

  BodyProgress feedBody() {
    if (declaredTooLarge_) return BodyProgress::kTooLarge;
    parser_->eager(true);
    while (!parser_->is_done()) {
      if (in_.empty() || lastChunkLineAlone()) return BodyProgress::kNeedMore;
      boost::system::error_code ec;
      const std::size_t used = parser_->put(boost::asio::buffer(in_), ec);
      in_.erase(0, used);
      if (ec == bhttp::error::need_more) {
        if (used > 0) continue;
        return in_.size() > kMaxChunkOverhead ? BodyProgress::kMalformed : BodyProgress::kNeedMore;
      }
      if (ec == bhttp::error::body_limit) return BodyProgress::kTooLarge;
      if (ec) return BodyProgress::kMalformed;
    }
    return BodyProgress::kDone;
  }

  // As in http_server.cc: a body so far just its last chunk's line waits.
  bool lastChunkLineAlone() const {
    return parser_->chunked() && parser_->get().body().empty() && in_ == "0\r\n";
  }

  void requireWholeDeclaredBody() const {
    if (!declaredLength_) return;
    const std::string& body = parser_->get().body();
    Require(body.size() == *declaredLength_, "a Content-Length body was not read to its length",
            std::to_string(body.size()) + " of " + std::to_string(*declaredLength_));
  }

  void finishRequest(const char* note) {
    transcript_ += "request " + current_ + " body " + Printable(parser_->get().body()) + note +
                   (closeAfter_ ? " close" : "") + "\n";
    parser_.reset();
  }

  void refuse(int status) {
    transcript_ += "refused " + std::to_string(status) + "\n";
    parser_.reset();
    in_.clear();
    closed_ = true;
  }

  std::string in_;  // received, not yet consumed
  bool closed_ = false;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool declaredTooLarge_ = false;
  std::optional<std::uint64_t> declaredLength_;
  bool closeAfter_ = false;
  std::string current_;  // the request being read, as its handler would see it
  std::string transcript_;
};

// Piece sizes from 1 to 24 bytes, chosen by the input's own bytes so that a
// run is reproducible from its input alone.
class PieceSizes {
 public:
  explicit PieceSizes(std::string_view seed) {
    for (unsigned char c : seed) state_ = (state_ ^ c) * 1099511628211ull;  // FNV-1a
  }
  std::size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return 1 + static_cast<std::size_t>(state_ % 24);
  }

 private:
  std::uint64_t state_ = 14695981039346656037ull;
};

std::string deliverWhole(std::string_view bytes) {
  ConnectionModel conn;
  conn.Receive(bytes);
  return conn.Transcript();
}

std::string deliverInPieces(std::string_view bytes) {
  ConnectionModel conn;
  PieceSizes sizes(bytes);
  while (!bytes.empty()) {
    const std::size_t n = std::min(sizes.Next(), bytes.size());
    conn.Receive(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return conn.Transcript();
}

std::string deliverByteByByte(std::string_view bytes) {
  ConnectionModel conn;
  for (std::size_t i = 0; i < bytes.size(); ++i) conn.Receive(bytes.substr(i, 1));
  return conn.Transcript();
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::fuzz;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string whole = deliverWhole(bytes);
  // Beyond the chunk decoder's own bound, waiting for more may end
  // differently depending on how much arrived at once.
  if (size <= kMaxChunkOverhead) {
    RequireEqual(whole, deliverInPieces(bytes), "the requests depend on how the bytes arrived");
  }
  // Each byte its own read rescans the head every time: short inputs only.
  if (size <= kByteByByteLimit) {
    RequireEqual(whole, deliverByteByByte(bytes), "the requests differ when each byte arrives alone");
  }
  return 0;
}
