// RequestReader reads the requests of one HTTP/1.1 connection from the bytes
// received on it, one at a time, with every check a request passes before a
// handler sees it: blank lines before a request line are skipped, the head is
// judged by ScanRequestHead and then parsed by Beast under the head and body
// limits, and the body is read to the end its framing gives. It owns no
// socket, timer or thread: the server's connection feeds it bytes and acts on
// each step it reports, and the HTTP fuzz target drives the very same code.
//
// Includes Beast: only the HTTP server and its fuzz target include it.
//
// Not thread-safe; belongs to its connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/platform/http_request_head.h"

namespace orvane::platform {

class RequestReader {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  enum class Step {
    kNeedMore,  // wait for more bytes
    kRefuse,    // refuse the request (RefuseStatus()) and close the connection
    kHead,      // a head was accepted: Head() and Message() describe it
    kTooLarge,  // the body passes the limit: TakeBody() has what was read; close after answering
    kDone,      // the request is whole: TakeBody() has its body
  };

  explicit RequestReader(std::size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

  // Bytes received and not yet consumed; the connection appends to it.
  std::string& Input() { return in_; }
  const std::string& Input() const { return in_; }

  // True from an accepted head until EndRequest.
  bool InRequest() const { return parser_.has_value(); }

  // Between requests: drops the blank lines a client may send before a
  // request line; true when bytes of a request are waiting.
  bool SkipBlankLines();
  // Between requests, with bytes waiting: judges and parses the next head.
  // kNeedMore, kRefuse, or kHead after which the body is read by ReadBody.
  Step ReadHead();
  // In a request: reads its body as far as the input allows. kNeedMore,
  // kRefuse (a malformed body), kTooLarge or kDone.
  Step ReadBody();
  // Ends the current request (after kDone, kTooLarge or a refusal): the next
  // bytes start a new one.
  void EndRequest() { parser_.reset(); }

  // The pre-scan's verdict on the current head.
  const RequestHeadScan& Head() const { return head_; }
  // The current request's head as parsed (valid while InRequest()).
  const Parser::value_type& Message() const { return parser_->get(); }
  // The parser itself, for checks of what Beast read (valid while InRequest()).
  const Parser& ParserState() const { return *parser_; }
  // The body read (after kDone or kTooLarge); moves it out.
  std::string TakeBody() { return std::move(parser_->get().body()); }
  int RefuseStatus() const { return refuseStatus_; }
  // The head declared a body over the limit: it is never read.
  bool DeclaredTooLarge() const { return declaredTooLarge_; }

 private:
  // True when a chunked body so far is its last chunk's line "0\r\n" and no
  // more. Beast (1.74 and 1.81 alike) asserts when it resumes after being
  // handed just that line (its assertion is wrong, the code after it copes),
  // and the line alone cannot end the body, so it waits for more first.
  bool lastChunkLineAlone() const;
  Step refuse(int status) {
    refuseStatus_ = status;
    return Step::kRefuse;
  }

  const std::size_t maxBodyBytes_;
  std::string in_;
  // Beast's parser serves one message, so each request emplaces a fresh one.
  std::optional<Parser> parser_;
  RequestHeadScan head_{};
  bool declaredTooLarge_ = false;
  int refuseStatus_ = 0;
};

}  // namespace orvane::platform
