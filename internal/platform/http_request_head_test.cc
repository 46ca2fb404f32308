/*
 * Feeds literal request heads and targets to ScanRequestHead and SplitRequestTarget and checks the
 * verdicts. The first two tests cover the scan: when it waits, where it says the head ends, which
 * framing it reports, and which status it gives once a limit is passed. The last runs a table of
 * targets through the split. Both functions are stateless, so the cases need no fixture and no
 * order.
 */
#include "internal/platform/http_request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::platform {
namespace {

TEST(RequestHeadTest, IncompleteHeadWaitsThenReportsItsEndAndFraming) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n";
  // Cuts the head at each length from 0 to one byte short, so even a missing final LF must still
  // mean waiting.
  for (std::size_t n = 0; n < head.size(); ++n) {
    ASSERT_EQ(RequestHeadScan::kNeedMore, ScanRequestHead(head.substr(0, n)).kind) << n;
  }
  // The body and a pipelined request follow, yet the reported end must cover the head alone.
  const RequestHeadScan scan = ScanRequestHead(head + "hello" + "GET / HTTP/1.1\r\n");
  ASSERT_EQ(RequestHeadScan::kComplete, scan.kind);
  EXPECT_EQ(head.size(), scan.end);
  EXPECT_EQ(5u, scan.contentLength.value_or(0));
  EXPECT_FALSE(scan.chunked);

  // The capital C checks that the coding name matches in any case.
  const RequestHeadScan chunked = ScanRequestHead("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n");
  ASSERT_EQ(RequestHeadScan::kComplete, chunked.kind);
  EXPECT_TRUE(chunked.chunked);
  EXPECT_FALSE(chunked.contentLength);
}

TEST(RequestHeadTest, LimitsAreRefusedWithoutWaitingForTheRest) {
  // Too long already, although the line has not ended.
  EXPECT_EQ(414, ScanRequestHead("GET /" + std::string(kMaxRequestLineBytes, 'a')).status);
  EXPECT_EQ(431, ScanRequestHead("GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBlockBytes, 'b')).status);
  // Exactly at the limits is fine.
  const std::string target = "/" + std::string(kMaxRequestLineBytes - 14, 'a');  // "GET " + " HTTP/1.1"
  // 4 bytes of "GET ", 1 of "/" and 9 of " HTTP/1.1" make the 14 subtracted above; the CRLF does
  // not count towards the limit.
  const std::string line = "GET " + target + " HTTP/1.1";
  ASSERT_EQ(kMaxRequestLineBytes, line.size());
  EXPECT_EQ(RequestHeadScan::kComplete, ScanRequestHead(line + "\r\nHost: t\r\n\r\n").kind);
  std::string fields = "Host: t\r\n";
  // Starts at 1 because Host is the first field: 99 more make 100, and X-Last below is the 101st.
  for (int i = 1; i < kMaxHeaderFields; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(RequestHeadScan::kComplete, ScanRequestHead("GET / HTTP/1.1\r\n" + fields + "\r\n").kind);
  EXPECT_EQ(431, ScanRequestHead("GET / HTTP/1.1\r\n" + fields + "X-Last: v\r\n\r\n").status);
}

TEST(RequestHeadTest, TargetsSplitIntoDecodedPathAndRawQuery) {
  struct Case {
    const char* method;
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  };
  // An escaped "%2F" or "%3F" becomes a plain character of the path without splitting it, dot
  // segments stay unresolved, and the query keeps its escapes.
  const Case cases[] = {
      {"GET", "/v1/tasks?limit=5&x=%20", true, "/v1/tasks", "limit=5&x=%20"},
      {"GET", "/a%2Fb/%2e%2E/c%3F", true, "/a/b/../c?", ""},
      {"GET", "/?", true, "/", ""},
      {"GET", "http://host:8080/p%20q?z", true, "/p q", "z"},
      {"GET", "http://host", true, "", ""},
      {"GET", "http://host?q=1", true, "", "q=1"},
      {"CONNECT", "host:443", true, "", ""},
      {"GET", "host:443", false, "", ""},
      {"GET", "*", false, "", ""},
      {"GET", "/a%zz", false, "", ""},
      {"GET", "/a%2", false, "", ""},
      {"GET", "/a%", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Preset so that a success which leaves an output unwritten fails, even where the expected
    // value is empty.
    std::string path = "unset", query = "unset";
    ASSERT_EQ(c.ok, SplitRequestTarget(c.method, c.target, path, query));
    if (!c.ok) continue;
    EXPECT_EQ(c.path, path);
    EXPECT_EQ(c.query, query);
  }
}

}  // namespace
}  // namespace orvane::platform
