// Fuzzes what a connection of the HTTP server does with the bytes it receives
// before a handler sees a request: the request-head pre-scan
// (ScanRequestHead), then Beast's parser set up as the server sets it up, for
// as many pipelined requests as the input holds.
//
// The reading is the server's own RequestReader, driven as a connection
// drives it. The body limit is a server option (20 MiB by default); a small
// one here lets short inputs reach it.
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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/optional/optional.hpp>

#include "fuzz/property.h"
#include "internal/platform/http_request_head.h"
#include "internal/platform/http_request_reader.h"

namespace orvane::fuzz {
namespace {

using platform::RequestHeadScan;
using platform::ScanRequestHead;

constexpr std::size_t kMaxBodyBytes = 256;
// As in the request reader: unconsumed bytes the chunk decoder may hold
// without progress.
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

// One connection's reading side: the server's own RequestReader, driven as
// its Connection drives it. Each request it would hand to a handler, and its
// refusal, go to a transcript instead.
class ConnectionModel {
 public:
  // Takes bytes as one read returns them and handles every request they
  // complete.
  void Receive(std::string_view bytes) {
    if (closed_) return;
    reader_.Input().append(bytes);
    process();
  }

  // One line per request or refusal so far, then what the connection waits
  // for.
  std::string Transcript() const {
    if (closed_) return transcript_ + "closed\n";
    return transcript_ + (reader_.InRequest() ? "waits for a body\n" : "waits for a head\n");
  }

 private:
  void process() {
    while (!closed_) {
      if (!reader_.InRequest()) {
        if (!reader_.SkipBlankLines()) return;
        const std::string& in = reader_.Input();
        requireVerdictOfTheHeadAlone(in, ScanRequestHead(in));
        const std::string head = in.substr(0, ScanRequestHead(in).end);
        switch (reader_.ReadHead()) {
          case platform::RequestReader::Step::kHead:
            break;
          case platform::RequestReader::Step::kRefuse:
            Require(documentedRefusal(reader_.RefuseStatus()), "refusal with an undocumented status",
                    describeScan(reader_.Head()));
            refuse(reader_.RefuseStatus());
            return;
          default:
            return;
        }
        requireSameFraming(reader_.Head(), head);
        if (!beginRequest()) {
          refuse(400);
          return;
        }
      }
      switch (reader_.ReadBody()) {
        case platform::RequestReader::Step::kTooLarge:
          finishRequest(" (body too large)");
          closed_ = true;  // the rest of the body is still on the wire
          return;
        case platform::RequestReader::Step::kDone:
          finishRequest("");
          if (closeAfter_) closed_ = true;
          break;
        case platform::RequestReader::Step::kRefuse:
          refuse(reader_.RefuseStatus());
          return;
        default:
          return;
      }
    }
  }

  // What a handler would see of the request, as the server builds it.
  bool beginRequest() {
    const RequestHeadScan& head = reader_.Head();
    declaredLength_ = head.chunked || reader_.DeclaredTooLarge() ? std::nullopt : head.contentLength;
    const auto& msg = reader_.Message();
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

  // The pre-scan and Beast read the same framing from a head both accept.
  void requireSameFraming(const RequestHeadScan& head, const std::string& headBytes) const {
    const auto& parser = reader_.ParserState();
    const boost::optional<std::uint64_t> beastLength = parser.content_length();
    const bool sameLength = beastLength.has_value() == head.contentLength.has_value() &&
                            (!beastLength || *beastLength == *head.contentLength);
    const std::string detail = "pre-scan: " + describeScan(head) + "\nBeast: chunked " +
                               std::to_string(parser.chunked()) + " length " +
                               (beastLength ? std::to_string(*beastLength) : "none") + " done " +
                               std::to_string(parser.is_done()) + "\nhead: " + Printable(headBytes);
    Require(parser.chunked() == head.chunked, "pre-scan and Beast disagree on chunked framing", detail);
    Require(sameLength, "pre-scan and Beast disagree on the Content-Length", detail);
    if (!head.chunked && head.contentLength.value_or(0) == 0) {
      Require(parser.is_done(), "the pre-scan sees no body, Beast expects one", detail);
    }
    const unsigned version = parser.get().version();
    Require(version == 10 || version == 11, "Beast read a version the pre-scan refuses", detail);
  }

  void finishRequest(const char* note) {
    const std::string body = reader_.TakeBody();
    if (declaredLength_ && note[0] == '\0') {
      Require(body.size() == *declaredLength_, "a Content-Length body was not read to its length",
              std::to_string(body.size()) + " of " + std::to_string(*declaredLength_));
    }
    transcript_ += "request " + current_ + " body " + Printable(body) + note + (closeAfter_ ? " close" : "") + "\n";
    reader_.EndRequest();
  }

  void refuse(int status) {
    transcript_ += "refused " + std::to_string(status) + "\n";
    reader_.EndRequest();
    reader_.Input().clear();
    closed_ = true;
  }

  platform::RequestReader reader_{kMaxBodyBytes};
  bool closed_ = false;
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
