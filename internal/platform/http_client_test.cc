#include "internal/platform/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "internal/testutil/stub_backend.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using testutil::StubBackend;

// A port on which nothing listens.
int deadPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

HTTPClientRequest post(const std::string& url, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = NewRequest("POST", url, std::move(body));
  EXPECT_TRUE(req.has_value());
  req->Headers = std::move(headers);
  return *req;
}

// Reads in small pieces until the end or a failure; the failure (ok at a
// clean end) and what was read before it.
std::pair<std::string, Error> readUntilFailure(HTTPResponse& resp) {
  std::string got;
  char buf[64];
  for (;;) {
    auto n = resp.Read(buf, sizeof(buf));
    if (!n) return {got, n.error()};
    if (*n == 0) return {got, Error()};
    got.append(buf, *n);
  }
}

std::string readAll(HTTPResponse& resp) {
  auto body = ReadAll(resp);
  EXPECT_TRUE(body.has_value()) << body.error().message();
  return body.value_or("");
}

TEST(HTTPClientTest, SendsExactlyTheGivenRequestAndReadsTheAnswer) {
  StubBackend stub;
  StubBackend::Reply reply = StubBackend::Text(R"({"ok":true})");
  reply.Headers = {{"X-Backend", "stub"}, {"Content-Type", "application/json"}};
  stub.SetReply(reply);
  HTTPClient client;

  auto resp = client.Do(Context(), post(stub.URL() + "/v1/chat/completions?x=1", R"({"a":1})",
                                        {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}}));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(200, (*resp)->Status);
  EXPECT_EQ("stub", (*resp)->Header.Get("x-backend"));
  EXPECT_EQ(R"({"ok":true})", readAll(**resp));

  auto get = client.Do(Context(), *NewRequest("GET", stub.URL() + "/v1/models"));
  ASSERT_TRUE(get.has_value());
  readAll(**get);

  const auto reqs = stub.Requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("POST", reqs[0].Method);
  EXPECT_EQ("/v1/chat/completions?x=1", reqs[0].Path);
  EXPECT_EQ(R"({"a":1})", reqs[0].Body);
  EXPECT_EQ("application/json", reqs[0].Header("Content-Type"));
  EXPECT_EQ("text/event-stream", reqs[0].Header("Accept"));
  EXPECT_EQ("GET", reqs[1].Method);
  EXPECT_EQ("", reqs[1].Body);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.Method);
    EXPECT_FALSE(r.Has("Authorization"));
    EXPECT_FALSE(r.Has("Expect"));
    EXPECT_FALSE(r.Has("Proxy-Authorization"));
  }
  // curl's defaults are not added where the caller set nothing.
  EXPECT_FALSE(reqs[1].Has("Accept"));
  EXPECT_FALSE(reqs[1].Has("Content-Type"));
}

TEST(HTTPClientTest, PostWithoutContentTypeSendsNoFormType) {
  StubBackend stub;
  HTTPClient client;
  auto resp = client.Do(Context(), post(stub.URL() + "/x", std::string(5000, 'a')));
  ASSERT_TRUE(resp.has_value());
  readAll(**resp);
  const auto reqs = stub.Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_FALSE(reqs[0].Has("Content-Type"));
  EXPECT_FALSE(reqs[0].Has("Expect"));
  EXPECT_EQ(5000u, reqs[0].Body.size());
}

TEST(HTTPClientTest, AnswersOfEveryStatusAreReturnedAndRedirectsNotFollowed) {
  StubBackend stub;
  stub.SetHandler([](const StubBackend::Request& r) {
    if (r.Path == "/moved") {
      StubBackend::Reply reply = StubBackend::Text("", 302);
      reply.Headers = {{"Location", "/elsewhere"}};
      return reply;
    }
    return StubBackend::Text("model overloaded", 503);
  });
  HTTPClient client;

  auto busy = client.Do(Context(), post(stub.URL() + "/v1/chat/completions", "{}"));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(503, (*busy)->Status);
  EXPECT_EQ("model overloaded", readAll(**busy));

  auto moved = client.Do(Context(), *NewRequest("GET", stub.URL() + "/moved"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(302, (*moved)->Status);
  EXPECT_EQ("/elsewhere", (*moved)->Header.Get("Location"));
  readAll(**moved);
  EXPECT_EQ(2u, stub.Requests().size());
}

TEST(HTTPClientTest, ProxyFromEnvironmentIsIgnored) {
  StubBackend stub;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(deadPort());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  HTTPClient client;
  auto resp = client.Do(Context(), *NewRequest("GET", stub.URL() + "/api/tags"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(200, (*resp)->Status);
  EXPECT_EQ(1u, stub.Requests().size());
}

TEST(HTTPClientTest, FailuresBeforeAnAnswerNameTheRequest) {
  HTTPClient client;
  const std::string port = std::to_string(deadPort());
  const std::string url = "http://127.0.0.1:" + port + "/v1/chat/completions";
  auto refused = client.Do(Context(), post(url, "{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ("Post \"" + url + "\": dial tcp 127.0.0.1:" + port + ": connect: connection refused",
            refused.error().message());

  auto scheme = client.Do(Context(), *NewRequest("GET", "ftp://127.0.0.1/models"));
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ("Get \"ftp://127.0.0.1/models\": unsupported protocol scheme \"ftp\"", scheme.error().message());

  auto method = NewRequest("BAD METHOD", "http://127.0.0.1/");
  ASSERT_FALSE(method.has_value());
  EXPECT_EQ("net/http: invalid method \"BAD METHOD\"", method.error().message());

  auto malformed = NewRequest("GET", "http://[::1/v1/models");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(0u, malformed.error().message().rfind("parse \"http://[::1/v1/models\": ", 0))
      << malformed.error().message();

  StubBackend stub;
  HTTPClientRequest split = post(stub.URL() + "/x", "{}", {{"X-Evil", "a\r\nInjected: 1"}});
  auto injected = client.Do(Context(), split);
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ("net/http: invalid header field value for \"X-Evil\"", injected.error().message());
  EXPECT_TRUE(stub.Requests().empty());
}

// An endpoint's user-info is for the server (or a proxy in front of it):
// it is sent as Basic credentials, and no error text names it.
TEST(HTTPClientTest, UserInfoReachesTheServerButNoErrorText) {
  StubBackend stub;
  HTTPClient client;
  const std::string hostPort = stub.URL().substr(std::string("http://").size());
  auto sent = client.Do(Context(), post("http://alice:s3cret@" + hostPort + "/x", "{}"));
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  ASSERT_EQ(1u, stub.Requests().size());
  EXPECT_EQ("Basic YWxpY2U6czNjcmV0", stub.Requests()[0].Header("Authorization"));  // alice:s3cret

  const std::string port = std::to_string(deadPort());
  auto refused = client.Do(Context(), post("http://alice:s3cret@127.0.0.1:" + port + "/v1/chat/completions", "{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ("Post \"http://127.0.0.1:" + port + "/v1/chat/completions\": dial tcp 127.0.0.1:" + port +
                ": connect: connection refused",
            refused.error().message());

  auto malformed = NewRequest("GET", "http://alice:s3cret@[::1/v1/models");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(0u, malformed.error().message().rfind("parse \"http://[::1/v1/models\": ", 0))
      << malformed.error().message();
}

TEST(HTTPClientTest, AlreadyEndedContextSendsNothing) {
  StubBackend stub;
  HTTPClient client;
  auto ctx = WithCancel(Context());
  ctx.Cancel();
  auto resp = client.Do(ctx, post(stub.URL() + "/x", "{}"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ("Post \"" + stub.URL() + "/x\": context canceled", resp.error().message());
  EXPECT_TRUE(resp.error().IsCanceled());
  EXPECT_EQ(0, stub.Connections());
}

// The context ends while the client waits for the server's first byte, or in
// the middle of the body: the exchange is abandoned at once (the server sees
// its connection closed) with the context's own error.
TEST(HTTPClientTest, EndingContextAbortsTheExchangePromptly) {
  enum class When { kAwaitingFirstByte, kReadingBody };
  enum class How { kCancel, kDeadline };
  struct Case {
    When when;
    How how;
    std::string want;
  };
  const Case cases[] = {
      {When::kAwaitingFirstByte, How::kCancel, "context canceled"},
      {When::kAwaitingFirstByte, How::kDeadline, "context deadline exceeded"},
      {When::kReadingBody, How::kCancel, "context canceled"},
      {When::kReadingBody, How::kDeadline, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + (c.when == When::kAwaitingFirstByte ? " awaiting first byte" : " reading body"));
    StubBackend stub;
    StubBackend::Reply reply;
    if (c.when == When::kAwaitingFirstByte) {
      reply.DelayBeforeFirstByte = 30s;
      reply.Body = {{"late", 0ms}};
    } else {
      reply.Chunked = true;
      reply.Body = {{"data: first\n\n", 0ms}, {"data: never\n\n", 30s}};
    }
    stub.SetReply(reply);
    HTTPClient client;

    // The deadline or the cancel lands 300 ms after the request went out.
    auto ctx = c.how == How::kDeadline ? WithTimeout(Context(), 300ms) : WithCancel(Context());
    const auto endsAt = StubBackend::Clock::now() + 300ms;
    std::jthread canceller;
    if (c.how == How::kCancel) {
      canceller = std::jthread([&ctx, endsAt] {
        std::this_thread::sleep_until(endsAt);
        ctx.Cancel();
      });
    }

    const std::string url = stub.URL() + "/v1/chat/completions";
    auto resp = client.Do(ctx, post(url, "{}"));
    if (c.when == When::kAwaitingFirstByte) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ("Post \"" + url + "\": " + c.want, resp.error().message());
      EXPECT_EQ(c.how == How::kCancel, resp.error().IsCanceled());
      EXPECT_EQ(c.how == How::kDeadline, resp.error().IsDeadlineExceeded());
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      auto [got, err] = readUntilFailure(**resp);
      EXPECT_EQ("data: first\n\n", got);
      EXPECT_EQ(c.want, err.message());
      // Every later read reports the same.
      char buf[8];
      auto again = (*resp)->Read(buf, sizeof(buf));
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(c.want, again.error().message());
    }
    // The server sees the connection go long before its 30 s delay ends; the
    // figure for promptness comes from the benchmark, this only bounds it.
    const auto closedAt = stub.WaitAbandoned(1, 10s);
    ASSERT_TRUE(closedAt.has_value());
    EXPECT_LT(*closedAt - endsAt, 2s);
  }
}

TEST(HTTPClientTest, OverallLimitCoversWaitingAndReadingTheBody) {
  StubBackend stub;
  stub.SetHandler([](const StubBackend::Request& r) {
    StubBackend::Reply reply;
    if (r.Path == "/slow-headers") {
      reply.DelayBeforeFirstByte = 30s;
    } else {
      reply.Chunked = true;
      reply.Body = {{"part", 0ms}, {"rest", 30s}};
    }
    return reply;
  });
  HTTPClient client(400ms);
  EXPECT_EQ(400ms, client.Timeout());

  const std::string url = stub.URL() + "/slow-headers";
  auto headers = client.Do(Context(), post(url, "{}"));
  ASSERT_FALSE(headers.has_value());
  EXPECT_EQ("Post \"" + url + "\": timeout after 400ms (Client.Timeout exceeded while awaiting headers)",
            headers.error().message());
  EXPECT_TRUE(headers.error().IsDeadlineExceeded());

  auto body = client.Do(Context(), post(stub.URL() + "/slow-body", "{}"));
  ASSERT_TRUE(body.has_value());
  auto all = ReadAll(**body);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ("timeout after 400ms (Client.Timeout or context cancellation while reading body)",
            all.error().message());
  EXPECT_NE(std::string::npos, all.error().message().find("timeout"));
}

// A limit that passes before the connection was made is a dial time-out,
// however close to the overall limit it falls; once connected, the same limit
// is the overall one. (The kernel drops connection attempts to a listener
// whose accept queue is full, so the connect below hangs.)
TEST(HTTPClientTest, LimitBeforeTheConnectionIsADialTimeout) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, ::listen(listener, 0));
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(waiting.back(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  std::this_thread::sleep_for(50ms);  // the queue fills

  HTTPClient client(300ms);
  const std::string url = "http://127.0.0.1:" + port + "/v1/models";
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(Context(), *NewRequest("GET", url));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ("Get \"" + url + "\": dial tcp 127.0.0.1:" + port + ": i/o timeout", resp.error().message());
    EXPECT_TRUE(resp.error().IsDeadlineExceeded());
  }
  for (int fd : waiting) ::close(fd);
  ::close(listener);
}

TEST(HTTPClientTest, BodyCutOffInsideIsUnexpectedEOF) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    StubBackend stub;
    StubBackend::Reply reply;
    reply.Chunked = chunked;
    reply.Cut = true;
    reply.Body = {{"{\"model\":", 0ms}};
    stub.SetReply(reply);
    HTTPClient client;
    auto resp = client.Do(Context(), post(stub.URL() + "/api/chat", "{}"));
    ASSERT_TRUE(resp.has_value());
    auto [got, err] = readUntilFailure(**resp);
    EXPECT_EQ("{\"model\":", got);
    EXPECT_EQ("unexpected EOF", err.message());
  }
}

TEST(HTTPClientTest, ClosingBeforeTheEndAbortsAndReadsAfterCloseFail) {
  StubBackend stub;
  stub.SetReply(StubBackend::Chunked({{"head", 0ms}, {"tail", 30s}}));
  HTTPClient client;
  auto resp = client.Do(Context(), post(stub.URL() + "/x", "{}"));
  ASSERT_TRUE(resp.has_value());
  // Do came back although the body was not complete: it waits for headers only.
  (*resp)->Close();
  ASSERT_TRUE(stub.WaitAbandoned(1, 10s).has_value());
  char buf[8];
  auto n = (*resp)->Read(buf, sizeof(buf));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ("http: read on closed response body", n.error().message());
}

TEST(HTTPClientTest, BodyIsPulledOnlyAsTheReaderAsks) {
  StubBackend stub;
  const std::string big(8 << 20, 'x');
  stub.SetReply(StubBackend::Text(big));
  HTTPClient client;
  auto resp = client.Do(Context(), *NewRequest("GET", stub.URL() + "/big"));
  ASSERT_TRUE(resp.has_value());
  std::size_t total = 0, maxBuffered = (*resp)->Buffered();
  char buf[1024];
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    total += *n;
    maxBuffered = std::max(maxBuffered, (*resp)->Buffered());
  }
  EXPECT_EQ(big.size(), total);
  // 64 KiB plus at most one delivery of curl's (16 KiB).
  EXPECT_LE(maxBuffered, 80u * 1024);
}

TEST(HTTPClientTest, ConnectionsAreKeptAliveAndReused) {
  StubBackend stub;
  stub.SetReply(StubBackend::Text(R"({"data":[]})"));
  HTTPClient client;
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(Context(), *NewRequest("GET", stub.URL() + "/v1/models"));
    ASSERT_TRUE(resp.has_value());
    readAll(**resp);
  }
  EXPECT_EQ(1, stub.Connections());
  const auto reqs = stub.Requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(reqs[0].Conn, reqs[1].Conn);
}

TEST(HTTPClientTest, ConcurrentRequestsShareThePoolAcrossThreads) {
  StubBackend stub;
  StubBackend::Reply reply = StubBackend::Text(R"({"ok":true})");
  stub.SetReply(reply);
  HTTPClient client;
  constexpr int kThreads = 4, kEach = 20;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto resp = client.Do(Context(), post(stub.URL() + "/v1/chat/completions", "{}"));
          ASSERT_TRUE(resp.has_value()) << resp.error().message();
          EXPECT_EQ(R"({"ok":true})", readAll(**resp));
        }
      });
    }
  }
  EXPECT_EQ(kThreads * kEach, static_cast<int>(stub.Requests().size()));
  EXPECT_LE(stub.Connections(), kThreads);
}

TEST(HTTPClientTest, ResponseMayOutliveItsClient) {
  StubBackend stub;
  stub.SetReply(StubBackend::Text("body"));
  std::unique_ptr<HTTPResponse> resp;
  {
    HTTPClient client;
    auto r = client.Do(Context(), *NewRequest("GET", stub.URL() + "/"));
    ASSERT_TRUE(r.has_value());
    resp = std::move(*r);
  }
  EXPECT_EQ("body", readAll(*resp));
}

}  // namespace
}  // namespace orvane::platform
