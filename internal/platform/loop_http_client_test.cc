/*
 * Drives LoopHTTPClient through real loopback connections and compares what the caller gets with
 * what a StubBackend recorded. A typical test sets the stub's reply, starts a coroutine through
 * onLoop, and lets it send with Do and take the body with ReadSome or ReadAll. onLoop blocks the
 * test thread until the coroutine has ended, so the coroutine may use the test's locals by
 * reference, and the stub's record is examined afterwards. Timing tests pair replies delayed by 30
 * s with limits of a few hundred milliseconds. The shutdown test runs an io_context of its own,
 * because it destroys it mid-exchange.
 */
#include "internal/platform/loop_http_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/testutil/stub_backend.h"

namespace orvane::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testutil::StubBackend;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A failed check that ends the coroutine it is in (ASSERT_* cannot co_return).
#define CO_REQUIRE(cond)                           \
  if (!(cond)) {                                   \
    ADD_FAILURE() << "requirement failed: " #cond; \
    co_return;                                     \
  }

// Builds a request that must parse: a URL or method that NewRequest rejects fails the test. The
// given fields replace the request's whole list, so a call without headers leaves it empty.
HTTPClientRequest makeRequest(std::string method, const std::string& url, std::string body = "", Fields headers = {}) {
  auto req = NewRequest(std::move(method), url, std::move(body));
  // The streamed error() is evaluated only when the check fails, which matters because a result
  // that holds a value has no error to read.
  EXPECT_TRUE(req.has_value()) << req.error().message();
  req->Headers = std::move(headers);
  return std::move(*req);
}

// A loopback port nobody listens on (bound, read and released at once).
int unusedPort() {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. The acceptor is never put into listening state, and
  // its destructor releases the port on return.
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// A listener whose accept queue is full: connection attempts to it hang
// (the kernel drops their SYNs) until the caller gives up.
struct HangingListener {
  HangingListener() {
    const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor.open(loopback.protocol());
    acceptor.bind(loopback);
    // Linux still admits one finished connection with a backlog of 0. Nothing here ever accepts,
    // so that place stays taken once the first of the four connects below has it.
    acceptor.listen(0);
    const asio::ip::tcp::endpoint at = acceptor.local_endpoint();
    port = std::to_string(at.port());
    for (int i = 0; i < 4; ++i) {
      // The reference holds only for this round, since the next emplace_back may move the sockets.
      // Keeping them in the vector holds the attempts open as long as the listener lives.
      asio::ip::tcp::socket& s = queued.emplace_back(io);
      s.open(at.protocol());
      // Without this the plain connect below would block the test as soon as the queue is full.
      s.native_non_blocking(true);
      // The kernel's connect, not Asio's, which would wait for the answer.
      ::connect(s.native_handle(), at.data(), static_cast<socklen_t>(at.size()));
    }
    std::this_thread::sleep_for(50ms);  // the queue fills
  }

  // Declared before the acceptor and the sockets so that it is destroyed after them; they must not
  // outlive their io_context. It is never run, because nothing here waits through Asio.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::vector<asio::ip::tcp::socket> queued;
  std::string port;
};

// Counts the threads of this process: Linux shows one directory per thread under /proc/self/task.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Suspends only the calling coroutine, so other work of the same loop goes on meanwhile. A
// blocking sleep here would stop the exchanges under test as well.
Awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // redirect_error stores a failed wait in ec instead of throwing it; the result is ignored, so an
  // interrupted sleep just ends early.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Reads to the end or the first failure: what was read, and the failure
// (ok at a clean end).
Awaitable<std::pair<std::string, Error>> readUntilFailure(LoopHTTPResponse& resp) {
  std::string got;
  for (;;) {
    Result<std::string_view> piece = co_await resp.ReadSome();
    if (!piece) co_return std::pair<std::string, Error>(got, piece.error());
    // An empty piece is the mark of the body's end, not of a moment without data.
    if (piece->empty()) co_return std::pair<std::string, Error>(got, Error());
    // The piece is only a view, so its bytes are copied into got before the next read.
    got.append(*piece);
  }
}

// Starts `body` (a coroutine function) on `loop`; the future is ready when it
// ended, with its exception if it threw.
template <class F>
std::future<void> spawn(asio::io_context& loop, F body) {
  // Shared because the completion handler outlives this call. If the loop is destroyed before the
  // coroutine ends, the promise goes with the handler, and get() throws broken_promise instead of
  // blocking forever.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  // co_spawn keeps the moved function object until the coroutine ends. That is what lets callers
  // pass a temporary lambda whose captures are used after a suspension.
  asio::co_spawn(loop, std::move(body), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value();
    }
  });
  return ended;
}

// Gives each test two running event loops. Test code stays on the gtest thread and coroutines run
// on the loops; the future from spawn is the meeting point that also makes writes of the coroutine
// visible to the test thread.
class LoopHTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override { loops_.Start(); }

  // Runs `body` on loop `i` and waits for its end.
  template <class F>
  void onLoop(F body, std::size_t i = 0) {
    // get() rethrows what the coroutine threw, so an escaped exception fails the test. Call this
    // only from outside the loop: from a coroutine on loop i it would block the very loop it waits
    // for.
    spawn(loops_.Loop(i), std::move(body)).get();
  }

  // Loop 1 is used only to show that loops do not share connections; the other fixture tests stay
  // on loop 0.
  EventLoops loops_{2};
};

// Covers the defaults, three requests with different shapes, and above all what must not be added.
// Left to itself, curl sends an Accept field with every request and a form Content-Type with a
// POST.
TEST_F(LoopHTTPClientTest, SendsExactlyTheGivenRequestAndReadsTheAnswer) {
  StubBackend stub;
  StubBackend::Reply reply = StubBackend::Text(R"({"ok":true})");
  reply.Headers = {{"X-Backend", "stub"}, {"Content-Type", "application/json"}};
  stub.SetReply(reply);
  LoopHTTPClient client;
  EXPECT_EQ(120000ms, client.Timeout());
  EXPECT_EQ(16u * 1024, client.BufferSize());

  onLoop([&]() -> Awaitable<void> {
    auto respReq = makeRequest("POST", stub.URL() + "/v1/chat/completions?x=1", R"({"a":1})",
                               {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}});
    auto resp = co_await client.Do(Context(), std::move(respReq));
    CO_REQUIRE(resp.has_value());
    EXPECT_EQ(200, (*resp)->Status);
    // The stub sent X-Backend, so this lookup also shows that field names match without regard to
    // case.
    EXPECT_EQ("stub", (*resp)->Header.Get("x-backend"));
    auto body = co_await (*resp)->ReadAll();
    CO_REQUIRE(body.has_value());
    EXPECT_EQ(R"({"ok":true})", *body);

    auto getReq = makeRequest("GET", stub.URL() + "/v1/models");
    auto get = co_await client.Do(Context(), std::move(getReq));
    CO_REQUIRE(get.has_value());
    auto rest = co_await (*get)->ReadAll();
    EXPECT_TRUE(rest.has_value());
    // A PUT without a body and a POST without a type send no form type.
    auto putReq = makeRequest("POST", stub.URL() + "/x", std::string(5000, 'a'));
    auto put = co_await client.Do(Context(), std::move(putReq));
    CO_REQUIRE(put.has_value());
    rest = co_await (*put)->ReadAll();
    EXPECT_TRUE(rest.has_value());
  });

  // Taken only after onLoop has returned, when all three exchanges are over, so the count and the
  // order are settled.
  const auto reqs = stub.Requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ("POST", reqs[0].Method);
  EXPECT_EQ("/v1/chat/completions?x=1", reqs[0].Path);
  EXPECT_EQ(R"({"a":1})", reqs[0].Body);
  EXPECT_EQ("application/json", reqs[0].Header("Content-Type"));
  EXPECT_EQ("text/event-stream", reqs[0].Header("Accept"));
  EXPECT_EQ("GET", reqs[1].Method);
  EXPECT_EQ("", reqs[1].Body);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.Method + " " + r.Path);
    EXPECT_FALSE(r.Has("Authorization"));
    // curl may announce a larger body with Expect: 100-continue and hold it back for an answer.
    // The 5000-byte request is in the list for this check.
    EXPECT_FALSE(r.Has("Expect"));
    EXPECT_FALSE(r.Has("Proxy-Authorization"));
  }
  EXPECT_FALSE(reqs[1].Has("Accept"));
  EXPECT_FALSE(reqs[1].Has("Content-Type"));
  EXPECT_FALSE(reqs[2].Has("Content-Type"));
  EXPECT_EQ(5000u, reqs[2].Body.size());
}

// One after the other on one loop, these reuse one easy handle, which keeps
// its options from one transfer to the next of the same shape: nothing of a
// request (its method, body or fields) may reach the one after it.
TEST_F(LoopHTTPClientTest, EachRequestOnAReusedHandleIsSentAsGiven) {
  StubBackend stub;
  stub.SetReply(StubBackend::Text("ok"));
  // The order matters, since each case follows one whose leftovers would show. The first two have
  // the same shape and differ in body and X-Only; the 3000-byte POST comes right before a GET
  // without a body; the empty POST comes after a PUT with a body and a type.
  const struct {
    const char* method;
    std::string body;
    Fields headers;
  } cases[] = {
      {"POST", R"({"first":1})", {{"Content-Type", "application/json"}, {"X-Only", "first"}}},
      {"POST", R"({"second":2})", {{"Content-Type", "application/json"}}},
      {"DELETE", "", {}},
      {"POST", std::string(3000, 'p'), {}},
      {"GET", "", {{"Accept", "application/json"}}},
      {"PUT", "put body", {{"Content-Type", "text/plain"}}},
      {"POST", "", {}},
      {"GET", "", {}},
  };
  LoopHTTPClient client;
  onLoop([&]() -> Awaitable<void> {
    for (const auto& c : cases) {
      auto req = makeRequest(c.method, stub.URL() + "/x", c.body, c.headers);
      auto resp = co_await client.Do(Context(), std::move(req));
      CO_REQUIRE(resp.has_value());
      // Reading to the end finishes the transfer, which frees the handle and its connection for
      // the next case.
      auto body = co_await (*resp)->ReadAll();
      EXPECT_EQ("ok", body.value_or("?"));
    }
  });
  const auto reqs = stub.Requests();
  ASSERT_EQ(std::size(cases), reqs.size());
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + cases[i].method);
    EXPECT_EQ(cases[i].method, reqs[i].Method);
    EXPECT_EQ(cases[i].body, reqs[i].Body);
    EXPECT_EQ(i == 0, reqs[i].Has("X-Only"));
    // Looks at the first field only, so a case with a type must list it first. Case 4 has Accept
    // first and therefore expects an empty Content-Type, as do the cases without fields.
    const bool typed = !cases[i].headers.empty() && cases[i].headers[0].first == "Content-Type";
    EXPECT_EQ(typed ? cases[i].headers[0].second : "", reqs[i].Header("Content-Type"));
    // Case 4 is the only one that gives an Accept; an empty value elsewhere shows that neither its
    // field nor curl's default was sent.
    EXPECT_EQ(i == 4 ? "application/json" : "", reqs[i].Header("Accept"));
    EXPECT_EQ(reqs[0].Conn, reqs[i].Conn);  // one connection: the same loop's handle
  }
}

// A status such as 503 is an answer and not a failure of Do, so the caller can still read the
// error body. A 302 comes back with its Location for the caller to judge.
TEST_F(LoopHTTPClientTest, AnswersOfEveryStatusAreReturnedAndRedirectsNotFollowed) {
  StubBackend stub;
  stub.SetHandler([](const StubBackend::Request& r) {
    if (r.Path == "/moved") {
      StubBackend::Reply reply = StubBackend::Text("", 302);
      reply.Headers = {{"Location", "/elsewhere"}};
      return reply;
    }
    return StubBackend::Text("model overloaded", 503);
  });
  // A proxy named in the environment is not taken either.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(unusedPort());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  // Had the client obeyed the variables, both requests would have gone to a port without a
  // listener and Do would have failed with a refused connection.
  LoopHTTPClient client;
  onLoop([&]() -> Awaitable<void> {
    auto busyReq = makeRequest("POST", stub.URL() + "/v1/chat/completions", "{}");
    auto busy = co_await client.Do(Context(), std::move(busyReq));
    CO_REQUIRE(busy.has_value());
    EXPECT_EQ(503, (*busy)->Status);
    auto text = co_await (*busy)->ReadAll();
    EXPECT_EQ("model overloaded", text.value_or("?"));

    auto movedReq = makeRequest("GET", stub.URL() + "/moved");
    auto moved = co_await client.Do(Context(), std::move(movedReq));
    CO_REQUIRE(moved.has_value());
    EXPECT_EQ(302, (*moved)->Status);
    EXPECT_EQ("/elsewhere", (*moved)->Header.Get("Location"));
  });
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  // Following the redirect would have shown up as a third request, for /elsewhere.
  EXPECT_EQ(2u, stub.Requests().size());
}

TEST_F(LoopHTTPClientTest, FailuresBeforeAnAnswerHaveTheTextsOfHTTPClient) {
  StubBackend stub;
  const std::string port = std::to_string(unusedPort());
  const std::string refusedURL = "http://127.0.0.1:" + port + "/v1/chat/completions";
  auto ended = WithCancel(Context());
  // Cancelled before any request is made, so Do meets a context that has already ended.
  ended.Cancel();
  struct Case {
    std::string name;
    HTTPClientRequest req;
    Context ctx;
    std::string want;
    ErrorKind kind;
  };
  // The header cases matter beyond their wording: a value with CR and LF in it would put a second
  // field, Injected, on the wire if it were sent as given.
  const std::vector<Case> cases = {
      {"refused", makeRequest("POST", refusedURL, "{}"), Context(),
       "Post \"" + refusedURL + "\": dial tcp 127.0.0.1:" + port + ": connect: connection refused",
       ErrorKind::kGeneric},
      {"scheme", makeRequest("GET", "ftp://127.0.0.1/models"), Context(),
       "Get \"ftp://127.0.0.1/models\": unsupported protocol scheme \"ftp\"", ErrorKind::kGeneric},
      {"header value", makeRequest("POST", stub.URL() + "/x", "{}", {{"X-Evil", "a\r\nInjected: 1"}}), Context(),
       "net/http: invalid header field value for \"X-Evil\"", ErrorKind::kGeneric},
      {"header name", makeRequest("POST", stub.URL() + "/x", "{}", {{"Bad Name", "1"}}), Context(),
       "net/http: invalid header field name \"Bad Name\"", ErrorKind::kGeneric},
      {"ended context", makeRequest("POST", stub.URL() + "/x", "{}"), ended.ctx(),
       "Post \"" + stub.URL() + "/x\": context canceled", ErrorKind::kCanceled},
  };
  LoopHTTPClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&]() -> Awaitable<void> {
      // Copied because the cases are const and Do is given a request to move from.
      auto respReq = c.req;
      auto resp = co_await client.Do(c.ctx, std::move(respReq));
      CO_REQUIRE(!resp.has_value());
      EXPECT_EQ(c.want, resp.error().message());
      EXPECT_EQ(c.kind, resp.error().kind());
    });
  }
  EXPECT_TRUE(stub.Requests().empty());
  // The header and ended-context cases name the stub's address, yet no connection may reach it:
  // they have to fail before anything is dialled.
  EXPECT_EQ(0, stub.Connections());
}

// The context ends while connecting, while the client waits for the server's
// first byte, or in the middle of the body: the waiting coroutine resumes at
// once with the context's own error and the server sees its connection
// closed.
TEST_F(LoopHTTPClientTest, EndingContextAbortsTheExchangePromptly) {
  // The values of When index whenNames below, so the two must keep the same order.
  enum class When { kConnecting, kAwaitingFirstByte, kReadingBody };
  enum class How { kCancel, kDeadline };
  struct Case {
    When when;
    How how;
    std::string want;
  };
  const Case cases[] = {
      {When::kConnecting, How::kCancel, "context canceled"},
      {When::kConnecting, How::kDeadline, "context deadline exceeded"},
      {When::kAwaitingFirstByte, How::kCancel, "context canceled"},
      {When::kAwaitingFirstByte, How::kDeadline, "context deadline exceeded"},
      {When::kReadingBody, How::kCancel, "context canceled"},
      {When::kReadingBody, How::kDeadline, "context deadline exceeded"},
  };
  const char* whenNames[] = {"connecting", "awaiting first byte", "reading body"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " " + whenNames[static_cast<int>(c.when)]);
    StubBackend stub;
    // Filled only for the connecting cases, where the request goes to this listener and the stub
    // is left without a connection.
    std::optional<HangingListener> hanging;
    StubBackend::Reply reply;
    if (c.when == When::kAwaitingFirstByte) {
      // Far longer than the 300 ms after which the context ends, so only the context can end the
      // wait.
      reply.DelayBeforeFirstByte = 30s;
      reply.Body = {{"late", 0ms}};
    } else {
      reply.Chunked = true;
      reply.Body = {{"data: first\n\n", 0ms}, {"data: never\n\n", 30s}};
    }
    stub.SetReply(reply);
    std::string base = stub.URL();
    if (c.when == When::kConnecting) {
      hanging.emplace();
      base = "http://127.0.0.1:" + hanging->port;
    }
    const std::string url = base + "/v1/chat/completions";
    LoopHTTPClient client;

    // The deadline or the cancel (from another thread) lands 300 ms after
    // the request went out.
    auto ctx = c.how == How::kDeadline ? WithTimeout(Context(), 300ms) : WithCancel(Context());
    // Read just after the context was made, so a deadline may fire slightly before endsAt. That is
    // why only upper bounds are checked against it.
    const auto endsAt = Clock::now() + 300ms;
    // Declared after ctx, which its thread uses by reference: the jthread is destroyed first and
    // joins, so Cancel cannot run on a context that is gone.
    std::jthread canceller;
    if (c.how == How::kCancel) {
      canceller = std::jthread([&ctx, endsAt] {
        std::this_thread::sleep_until(endsAt);
        ctx.Cancel();
      });
    }
    Clock::time_point resumedAt;
    onLoop([&]() -> Awaitable<void> {
      auto respReq = makeRequest("POST", url, "{}");
      auto resp = co_await client.Do(ctx, std::move(respReq));
      if (c.when != When::kReadingBody) {
        // Taken before any check so that the measured delay is that of the client alone. The test
        // thread reads it only after onLoop has returned.
        resumedAt = Clock::now();
        CO_REQUIRE(!resp.has_value());
        // Before the head has arrived the error names the method and URL. Once a response exists,
        // as in the reading cases below, the context's text stands alone.
        EXPECT_EQ("Post \"" + url + "\": " + c.want, resp.error().message());
        EXPECT_EQ(c.how == How::kCancel, resp.error().IsCanceled());
        EXPECT_EQ(c.how == How::kDeadline, resp.error().IsDeadlineExceeded());
        co_return;
      }
      CO_REQUIRE(resp.has_value());
      auto [got, err] = co_await readUntilFailure(**resp);
      resumedAt = Clock::now();
      // The piece that arrived before the end of the context is still delivered; the error comes
      // with the read after it.
      EXPECT_EQ("data: first\n\n", got);
      EXPECT_EQ(c.want, err.message());
      // Every later read reports the same.
      auto again = co_await (*resp)->ReadSome();
      CO_REQUIRE(!again.has_value());
      EXPECT_EQ(c.want, again.error().message());
    });
    // A bound for loaded sanitizer builds; typically under 5 ms.
    EXPECT_LT(resumedAt - endsAt, 100ms);
    // In the connecting cases the stub never saw a connection, so there is none for it to lose.
    if (c.when != When::kConnecting) {
      const auto closedAt = stub.WaitAbandoned(1, 10s);
      ASSERT_TRUE(closedAt.has_value());
      EXPECT_LT(*closedAt - endsAt, 1s);
    }
  }
}

// One limit spans the whole exchange. It keeps running after Do has returned a response, and the
// message tells which half it struck: awaiting headers or reading the body.
TEST_F(LoopHTTPClientTest, OverallLimitCoversWaitingAndReadingTheBody) {
  StubBackend stub;
  stub.SetHandler([](const StubBackend::Request& r) {
    StubBackend::Reply reply;
    if (r.Path == "/slow-headers") {
      reply.DelayBeforeFirstByte = 30s;
    } else {
      reply.Chunked = true;
      // The head and "part" arrive at once, so Do succeeds. The wait for "rest" then outlasts the
      // 400 ms, and ReadAll reports the failure instead of returning the partial body.
      reply.Body = {{"part", 0ms}, {"rest", 30s}};
    }
    return reply;
  });
  LoopHTTPClient client(400ms);
  EXPECT_EQ(400ms, client.Timeout());
  onLoop([&]() -> Awaitable<void> {
    const std::string url = stub.URL() + "/slow-headers";
    auto headersReq = makeRequest("POST", url, "{}");
    auto headers = co_await client.Do(Context(), std::move(headersReq));
    CO_REQUIRE(!headers.has_value());
    EXPECT_EQ("Post \"" + url + "\": timeout after 400ms (Client.Timeout exceeded while awaiting headers)",
              headers.error().message());
    EXPECT_TRUE(headers.error().IsDeadlineExceeded());

    auto bodyReq = makeRequest("POST", stub.URL() + "/slow-body", "{}");
    auto body = co_await client.Do(Context(), std::move(bodyReq));
    CO_REQUIRE(body.has_value());
    auto all = co_await (*body)->ReadAll();
    CO_REQUIRE(!all.has_value());
    EXPECT_EQ("timeout after 400ms (Client.Timeout or context cancellation while reading body)", all.error().message());
    EXPECT_TRUE(all.error().IsDeadlineExceeded());
  });
}

// The same kind of limit reads differently while no connection stands: a dial timeout with the
// address, not a wait for headers. It still counts as an exceeded deadline.
TEST_F(LoopHTTPClientTest, LimitBeforeTheConnectionIsADialTimeout) {
  HangingListener hanging;
  LoopHTTPClient client(300ms);
  const std::string url = "http://127.0.0.1:" + hanging.port + "/v1/models";
  onLoop([&]() -> Awaitable<void> {
    // Repeated on one client to show that an attempt given up while connecting changes nothing for
    // the next, which must run into its own 300 ms and give the same text.
    for (int i = 0; i < 3; ++i) {
      auto respReq = makeRequest("GET", url);
      auto resp = co_await client.Do(Context(), std::move(respReq));
      CO_REQUIRE(!resp.has_value());
      EXPECT_EQ("Get \"" + url + "\": dial tcp 127.0.0.1:" + hanging.port + ": i/o timeout", resp.error().message());
      EXPECT_TRUE(resp.error().IsDeadlineExceeded());
    }
  });
}

TEST_F(LoopHTTPClientTest, BodyCutOffInsideIsUnexpectedEOF) {
  // The two framings reveal a cut differently: a plain body falls short of its announced length, a
  // chunked one lacks its final chunk.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    StubBackend stub;
    StubBackend::Reply reply;
    reply.Chunked = chunked;
    reply.Cut = true;
    reply.Body = {{"{\"model\":", 0ms}};
    stub.SetReply(reply);
    LoopHTTPClient client;
    onLoop([&]() -> Awaitable<void> {
      auto respReq = makeRequest("POST", stub.URL() + "/api/chat", "{}");
      auto resp = co_await client.Do(Context(), std::move(respReq));
      CO_REQUIRE(resp.has_value());
      auto [got, err] = co_await readUntilFailure(**resp);
      // What came before the cut is handed out first. The error that follows is what keeps a
      // truncated JSON text from passing for a complete one.
      EXPECT_EQ("{\"model\":", got);
      EXPECT_EQ("unexpected EOF", err.message());
    });
  }
}

// A reader that waits with a limit of its own: a wait that runs out reads
// nothing, so the bytes that come later are all still handed out; the wait
// ends as soon as bytes, the end, a closed response or an ended context would
// let ReadSome return.
TEST_F(LoopHTTPClientTest, WaitReadableRunsOutWithoutTakingAnything) {
  StubBackend stub;
  // The gap of 300 ms leaves room for the 40 ms wait below to run out before "tail" is sent.
  stub.SetReply(StubBackend::Chunked({{"head", 0ms}, {"tail", 300ms}}));
  LoopHTTPClient client;
  onLoop([&]() -> Awaitable<void> {
    auto respReq = makeRequest("POST", stub.URL() + "/x", "{}");
    auto resp = co_await client.Do(Context(), std::move(respReq));
    CO_REQUIRE(resp.has_value());
    LoopHTTPResponse& r = **resp;
    auto head = co_await r.ReadSome();
    CO_REQUIRE(head.has_value());
    EXPECT_EQ("head", *head);

    auto start = Clock::now();
    EXPECT_FALSE(co_await r.WaitReadable(start + 40ms));
    EXPECT_GE(Clock::now() - start, 40ms);
    EXPECT_FALSE(co_await r.WaitReadable(Clock::now() - 1ms));  // already passed

    start = Clock::now();
    // True comes when "tail" arrives, roughly 260 ms into this wait. The loose 5 s bound only
    // rules out that the full 10 s were used up.
    EXPECT_TRUE(co_await r.WaitReadable(start + 10s));
    EXPECT_LT(Clock::now() - start, 5s);
    auto [rest, err] = co_await readUntilFailure(r);
    EXPECT_TRUE(err.ok()) << err.message();
    // Complete, although two waits ran out before it: a wait that returns false must not swallow
    // bytes.
    EXPECT_EQ("tail", rest);
    EXPECT_TRUE(co_await r.WaitReadable(Clock::now() + 10s));  // the end: at once

    // The response has already been read to its end; closing it must leave later waits returning
    // at once as well.
    r.Close();
    start = Clock::now();
    EXPECT_TRUE(co_await r.WaitReadable(start + 10s));
    EXPECT_LT(Clock::now() - start, 1s);
  });

  // An ended context ends the wait; the read then names it.
  stub.SetReply(StubBackend::Chunked({{"head", 0ms}, {"tail", 30s}}));
  auto ctx = WithCancel(Context());
  onLoop([&]() -> Awaitable<void> {
    auto respReq = makeRequest("POST", stub.URL() + "/x", "{}");
    auto resp = co_await client.Do(ctx, std::move(respReq));
    CO_REQUIRE(resp.has_value());
    auto head = co_await (*resp)->ReadSome();
    CO_REQUIRE(head.has_value());
    // The cancelling coroutine runs on the same loop, so it gets its turn only while this one is
    // suspended in WaitReadable.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&ctx]() -> Awaitable<void> {
          co_await sleepFor(50ms);
          ctx.Cancel();
        },
        asio::detached);
    const auto start = Clock::now();
    // True means that ReadSome would not have to wait, not that there is data: here the next read
    // returns the context's error.
    EXPECT_TRUE(co_await (*resp)->WaitReadable(start + 10s));
    EXPECT_LT(Clock::now() - start, 5s);
    auto after = co_await (*resp)->ReadSome();
    CO_REQUIRE(!after.has_value());
    EXPECT_EQ("context canceled", after.error().message());
  });
}

// Close, destruction while the body is still coming, and Close while another
// coroutine of the loop waits in ReadSome.
TEST_F(LoopHTTPClientTest, ClosingOrDestroyingBeforeTheEndAbortsTheExchange) {
  enum class How { kClose, kDestroy, kCloseWhileAnotherWaits };
  for (How how : {How::kClose, How::kDestroy, How::kCloseWhileAnotherWaits}) {
    SCOPED_TRACE(static_cast<int>(how));
    StubBackend stub;
    // With the end 30 s away the rest of the body cannot simply be read off, so giving up the
    // response has to cost the connection.
    stub.SetReply(StubBackend::Chunked({{"head", 0ms}, {"tail", 30s}}));
    LoopHTTPClient client;
    Clock::time_point closedAt;
    onLoop([&]() -> Awaitable<void> {
      auto respReq = makeRequest("POST", stub.URL() + "/x", "{}");
      auto resp = co_await client.Do(Context(), std::move(respReq));
      CO_REQUIRE(resp.has_value());
      // Taken out of the result so that r is the sole owner and reset() below really destroys the
      // response.
      std::unique_ptr<LoopHTTPResponse> r = std::move(*resp);
      auto first = co_await r->ReadSome();
      CO_REQUIRE(first.has_value());
      EXPECT_EQ("head", *first);
      if (how == How::kClose) {
        closedAt = Clock::now();
        r->Close();
        r->Close();  // idempotent
        auto after = co_await r->ReadSome();
        CO_REQUIRE(!after.has_value());
        EXPECT_EQ("http: read on closed response body", after.error().message());
        auto all = co_await r->ReadAll();
        EXPECT_FALSE(all.has_value());
      } else if (how == How::kDestroy) {
        closedAt = Clock::now();
        r.reset();
      } else {
        // Stays empty until the waiting coroutine resumes, which separates "still waiting" from
        // "returned an error".
        std::optional<Result<std::string_view>> waited;
        auto executor = co_await asio::this_coro::executor;
        // Holds only a plain pointer, because the response is destroyed under it. Destruction has
        // to resume the pending read with an error rather than leave it suspended.
        asio::co_spawn(
            executor, [&waited, reader = r.get()]() -> Awaitable<void> { waited.emplace(co_await reader->ReadSome()); },
            [](std::exception_ptr) {});
        // Lets the other coroutine start and settle in ReadSome; the check after it confirms that
        // the read is still pending.
        co_await sleepFor(50ms);
        EXPECT_FALSE(waited.has_value());
        closedAt = Clock::now();
        r.reset();
        // Yields to the loop so that the reader can resume, for up to 100 rounds of 1 ms. The
        // reader writes to waited, a local of this block, so it should be done before the block
        // ends.
        for (int i = 0; i < 100 && !waited; ++i) co_await sleepFor(1ms);
        CO_REQUIRE(waited.has_value());
        CO_REQUIRE(!waited->has_value());
        EXPECT_EQ("http: read on closed response body", waited->error().message());
      }
    });
    // The time at which the stub lost its connection, compared with the moment the response was
    // given up and not with the start of the test.
    const auto abandoned = stub.WaitAbandoned(1, 10s);
    ASSERT_TRUE(abandoned.has_value());
    EXPECT_LT(*abandoned - closedAt, 1s);
  }
}

// A body that ended while nobody read it leaves its connection to the next
// request, also when closed unread; two loops have connections of their own.
TEST_F(LoopHTTPClientTest, ConnectionsAreReusedPerLoop) {
  StubBackend stub;
  stub.SetReply(StubBackend::Text(R"({"data":[]})"));
  LoopHTTPClient client;
  onLoop([&]() -> Awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto respReq = makeRequest("GET", stub.URL() + "/v1/models");
      auto resp = co_await client.Do(Context(), std::move(respReq));
      CO_REQUIRE(resp.has_value());
      if (i == 1) {
        // Closed unread: the body is in (or drained), the connection kept.
        resp->reset();
        // Leaves the loop time to finish with the unread response, so that its connection is free
        // when the third request looks for one.
        co_await sleepFor(50ms);
        continue;
      }
      auto body = co_await (*resp)->ReadAll();
      EXPECT_EQ(R"({"data":[]})", body.value_or("?"));
    }
  });
  EXPECT_EQ(1, stub.Connections());
  auto reqs = stub.Requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ(reqs[0].Conn, reqs[1].Conn);
  EXPECT_EQ(reqs[0].Conn, reqs[2].Conn);

  onLoop(
      [&]() -> Awaitable<void> {
        auto respReq = makeRequest("GET", stub.URL() + "/v1/models");
        auto resp = co_await client.Do(Context(), std::move(respReq));
        CO_REQUIRE(resp.has_value());
        auto body = co_await (*resp)->ReadAll();
        EXPECT_TRUE(body.has_value());
      },
      1);
  // Loop 0 still has an idle connection to the stub, but the request from loop 1 must open a
  // second one.
  EXPECT_EQ(2, stub.Connections());
}

// A body closed just before its end (a stream reader that stopped at the
// backend's closing event while the last chunk is on its way) is drained for
// a moment, so its connection serves the next request.
TEST_F(LoopHTTPClientTest, ClosingJustBeforeTheEndKeepsTheConnection) {
  StubBackend stub;
  // The body ends 5 ms after its only data, so Close arrives before the end. Compare the 30 s tail
  // of the previous closing test, where the connection is given up.
  stub.SetReply(StubBackend::Chunked({{"data: [DONE]\n\n", 0ms}, {"", 5ms}}));
  LoopHTTPClient client;
  onLoop([&]() -> Awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto req = makeRequest("POST", stub.URL() + "/stream", "{}");
      auto resp = co_await client.Do(Context(), std::move(req));
      CO_REQUIRE(resp.has_value());
      auto first = co_await (*resp)->ReadSome();
      CO_REQUIRE(first.has_value());
      EXPECT_EQ("data: [DONE]\n\n", *first);
      (*resp)->Close();
      // Time for the remaining end of the body to be drained before the next request is sent.
      co_await sleepFor(50ms);
    }
  });
  EXPECT_EQ(1, stub.Connections());
  // A limit of 0 ms asks for the present state without waiting: no connection may have been
  // dropped so far.
  EXPECT_FALSE(stub.WaitAbandoned(1, 0ms).has_value());
}

// While the reader does not read, the transfer pauses at about 64 KiB (plus
// one read of the connection); reading resumes it.
TEST_F(LoopHTTPClientTest, BodyIsNotBufferedBeyondTheCapWhileTheReaderWaits) {
  StubBackend stub;
  // 8 MiB is over a hundred times the cap, so a transfer that failed to pause would far exceed it.
  const std::string big(8 << 20, 'x');
  stub.SetReply(StubBackend::Text(big));
  for (std::size_t bufferSize : {LoopHTTPClient::kDefaultBufferSize, std::size_t{1024}}) {
    SCOPED_TRACE(bufferSize);
    LoopHTTPClient client(LoopHTTPClient::Options{LoopHTTPClient::kDefaultTimeout, bufferSize});
    EXPECT_EQ(bufferSize, client.BufferSize());
    // With a 1024-byte buffer the cap is 65536 + 1024 = 66560 bytes. The margin is one buffer,
    // because a read already under way may still land after the limit is reached.
    const std::size_t cap = 64 * 1024 + bufferSize;
    onLoop([&]() -> Awaitable<void> {
      auto respReq = makeRequest("GET", stub.URL() + "/big");
      auto resp = co_await client.Do(Context(), std::move(respReq));
      CO_REQUIRE(resp.has_value());
      co_await sleepFor(200ms);  // on loopback 8 MiB would be in long before
      // Sampled before the first read. It must be above zero, which shows that the body starts to
      // flow before anybody asks for it.
      std::size_t total = 0, maxBuffered = (*resp)->Buffered();
      EXPECT_GT(maxBuffered, 0u);
      for (int reads = 0;; ++reads) {
        auto piece = co_await (*resp)->ReadSome();
        CO_REQUIRE(piece.has_value());
        if (piece->empty()) break;
        total += piece->size();
        EXPECT_LE(piece->size(), cap);
        // Pausing on every 16th read lets the buffer fill again, so the pause and resume happen
        // many times and not just at the start.
        if (reads % 16 == 0) co_await sleepFor(1ms);  // a slow reader now and then
        maxBuffered = std::max(maxBuffered, (*resp)->Buffered());
      }
      // The exact total shows that stopping and resuming neither drops nor repeats bytes.
      EXPECT_EQ(big.size(), total);
      EXPECT_LE(maxBuffered, cap);
    });
  }
}

// Many exchanges run at once on one loop; one whose server never answers does
// not hold up the others, and its own cancel still ends it.
TEST_F(LoopHTTPClientTest, ManyConcurrentExchangesOnOneLoopAndAStalledOneDelaysNoOther) {
  StubBackend stub;
  stub.SetHandler([](const StubBackend::Request& r) {
    if (r.Path == "/stall") {
      StubBackend::Reply reply = StubBackend::Text("late");
      reply.DelayBeforeFirstByte = 30s;
      return reply;
    }
    // The path is part of the body, so an answer delivered to the wrong exchange would show in the
    // comparison.
    return StubBackend::Chunked({{"a" + r.Path, 20ms}, {"b", 20ms}});
  });
  LoopHTTPClient client;
  auto stallCtx = WithCancel(Context());
  std::atomic<bool> stalledEnded{false};
  // Started with spawn and not onLoop, because this exchange has to stay pending while the test
  // thread goes on.
  std::future<void> stalled = spawn(loops_.Loop(0), [&]() -> Awaitable<void> {
    auto respReq = makeRequest("GET", stub.URL() + "/stall");
    auto resp = co_await client.Do(stallCtx, std::move(respReq));
    stalledEnded = true;
    CO_REQUIRE(!resp.has_value());
    EXPECT_EQ("Get \"" + stub.URL() + "/stall\": context canceled", resp.error().message());
  });
  // The stalled request must have reached the stub before the others start, or they might run
  // without it in the way.
  ASSERT_TRUE(stub.WaitRequests(1, 10s));

  constexpr int kExchanges = 40;
  const auto start = Clock::now();
  std::vector<std::future<void>> done;
  for (int i = 0; i < kExchanges; ++i) {
    // i is captured by value, as the coroutine runs on after this round of the for loop; the rest
    // is by reference and lives until the futures are collected.
    done.push_back(spawn(loops_.Loop(0), [&, i]() -> Awaitable<void> {
      const std::string path = "/n" + std::to_string(i);
      auto respReq = makeRequest("POST", stub.URL() + path, "{}");
      auto resp = co_await client.Do(Context(), std::move(respReq));
      CO_REQUIRE(resp.has_value());
      auto body = co_await (*resp)->ReadAll();
      EXPECT_EQ("a" + path + "b", body.value_or("?"));
    }));
  }
  for (auto& d : done) d.get();
  // Well below the 30 s of the stalled answer: exchanges queued behind it would miss this bound.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(stalledEnded.load());
  stallCtx.Cancel();
  // Waits until the cancelled coroutine is finished, since it uses the stub, the client and the
  // context of this function.
  stalled.get();
  EXPECT_EQ(kExchanges + 1, static_cast<int>(stub.Requests().size()));
}

// No thread is started per exchange: curl's threaded resolver is never used
// for IP literals, and nothing else makes threads.
TEST_F(LoopHTTPClientTest, NoThreadIsCreatedPerExchange) {
  StubBackend stub;
  stub.SetReply(StubBackend::Text("ok"));
  LoopHTTPClient client;
  // Returns the thread count taken when Do has come back and before the body is read, so that a
  // thread which lives only for the exchange can be caught.
  auto once = [&]() -> Awaitable<int> {
    auto respReq = makeRequest("GET", stub.URL() + "/");
    auto resp = co_await client.Do(Context(), std::move(respReq));
    const int during = threadCount();
    if (!resp) {
      ADD_FAILURE() << resp.error().message();
      co_return during;
    }
    auto body = co_await (*resp)->ReadAll();
    EXPECT_EQ("ok", body.value_or("?"));
    co_return during;
  };
  // A warm-up: the first exchange opens the connection and may start threads that stay. They
  // belong in the count below, which the later exchanges must not raise.
  onLoop([&]() -> Awaitable<void> { co_await once(); });  // the stub's thread for the connection
  const int before = threadCount();
  int most = before;
  onLoop([&]() -> Awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      const int during = co_await once();
      most = std::max(most, during);
    }
  });
  // Checks both ends of the claim: no thread is left over afterwards, and the highest count seen
  // during the 50 exchanges was no greater.
  EXPECT_EQ(before, threadCount());
  EXPECT_EQ(before, most);
  // A second connection could have brought the stub a thread of its own and blurred the
  // comparison.
  EXPECT_EQ(1, stub.Connections());
}

// A host name is looked up on the loop and handed to curl.
TEST_F(LoopHTTPClientTest, HostNamesAreResolvedOnTheLoop) {
  StubBackend stub;
  stub.SetReply(StubBackend::Text("by name"));
  LoopHTTPClient client;
  // The port is what follows the last colon, so a URL ending in :8080 gives "8080". It is joined
  // to a name below in place of the stub's address.
  const std::string port = stub.URL().substr(stub.URL().rfind(':') + 1);
  onLoop([&]() -> Awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto respReq = makeRequest("GET", "http://localhost:" + port + "/");
      auto resp = co_await client.Do(Context(), std::move(respReq));
      CO_REQUIRE(resp.has_value());
      auto body = co_await (*resp)->ReadAll();
      EXPECT_EQ("by name", body.value_or("?"));
    }
  });
  // The second request finds the first one's connection again although both gave a name instead of
  // an address.
  EXPECT_EQ(1, stub.Connections());

  // Depends on the resolver of the machine; a lookup that cannot finish in
  // time says nothing about the client.
  const auto start = Clock::now();
  // Kept outside the coroutine so that the test thread can decide between skipping and comparing;
  // GTEST_SKIP returns from the function and cannot be used inside a coroutine.
  Error err;
  onLoop([&]() -> Awaitable<void> {
    // The .invalid domain is reserved and has no hosts, so a working resolver answers that the
    // name does not exist.
    auto respReq = makeRequest("GET", "http://no-such-host.invalid/");
    auto resp = co_await client.Do(WithTimeout(Context(), 5s), std::move(respReq));
    CO_REQUIRE(!resp.has_value());
    err = resp.error();
  });
  // A lookup that used up the 5 s ends with the context's error, so its text would not match; the
  // test is then skipped rather than failed.
  if (Clock::now() - start >= 5s) GTEST_SKIP() << "no answer from the resolver: " << err.message();
  EXPECT_EQ("Get \"http://no-such-host.invalid/\": dial tcp: lookup no-such-host.invalid: no such host", err.message());
}

TEST_F(LoopHTTPClientTest, ResponseMayOutliveItsClient) {
  StubBackend stub;
  stub.SetReply(StubBackend::Text("body"));
  onLoop([&]() -> Awaitable<void> {
    std::unique_ptr<LoopHTTPResponse> resp;
    {
      // The client lives only in this block. The response is moved out before it ends, so the body
      // below is read with the client already destroyed.
      LoopHTTPClient client;
      auto rReq = makeRequest("GET", stub.URL() + "/");
      auto r = co_await client.Do(Context(), std::move(rReq));
      CO_REQUIRE(r.has_value());
      resp = std::move(*r);
    }
    auto body = co_await resp->ReadAll();
    EXPECT_EQ("body", body.value_or("?"));
  });
}

// An io_context destroyed with exchanges in flight: one waiting for its head,
// one waiting in ReadSome, one response held outside the loop. Nothing
// touches freed memory (ASan), the connections close, and contexts that end
// afterwards post nowhere.
TEST(LoopHTTPClientShutdownTest, DestroyingTheLoopWithExchangesInFlight) {
  // Not a fixture test, because the loop has to be stopped and destroyed in the middle, which the
  // shared loops do not allow.
  StubBackend stub;
  stub.SetHandler([](const StubBackend::Request& r) {
    StubBackend::Reply reply;
    if (r.Path == "/stall") {
      reply.DelayBeforeFirstByte = 30s;
      reply.Body = {{"late", 0ms}};
    } else {
      reply.Chunked = true;
      reply.Body = {{"head", 0ms}, {"tail", 30s}};
    }
    return reply;
  });
  LoopHTTPClient client;
  auto ctx = WithCancel(Context());
  // Declared outside the block so that this response outlives the io_context its exchange ran on.
  std::unique_ptr<LoopHTTPResponse> outside;
  std::atomic<int> reading{0};
  {
    auto io = std::make_unique<asio::io_context>(1);
    // Keeps run() from returning while nothing is ready. It is declared after io and so released
    // before the io_context is destroyed.
    auto guard = asio::make_work_guard(*io);
    asio::co_spawn(
        *io,
        [&]() -> Awaitable<void> {
          auto respReq = makeRequest("GET", stub.URL() + "/stall");
          auto resp = co_await client.Do(ctx, std::move(respReq));
          // Destroying the io_context destroys the suspended coroutine without resuming it, so
          // reaching this line is a failure.
          ADD_FAILURE() << "resumed after its loop was stopped";
        },
        [](std::exception_ptr) {});
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          *io,
          [&, i]() -> Awaitable<void> {
            auto respReq = makeRequest("GET", stub.URL() + "/body");
            auto resp = co_await client.Do(ctx, std::move(respReq));
            CO_REQUIRE(resp.has_value());
            auto first = co_await (*resp)->ReadSome();
            EXPECT_TRUE(first.has_value());
            // Counts the coroutines that have their first piece. It is atomic because the runner
            // thread adds to it while the test thread polls.
            ++reading;
            if (i == 0) {
              // Moves the response out of the loop and ends this coroutine; its twin with i == 1
              // keeps its own and goes on to wait for a tail that is 30 s away.
              outside = std::move(*resp);
              co_return;
            }
            auto never = co_await (*resp)->ReadSome();
            ADD_FAILURE() << "resumed after its loop was stopped";
          },
          [](std::exception_ptr) {});
    }
    std::thread runner([&io] {
      SetCurrentLoop(io.get());
      io->run();
    });
    ASSERT_TRUE(stub.WaitRequests(3, 10s));
    // Polls for at most 5 s. Stopping earlier could catch the exchanges before they are in the
    // three states this test is about.
    for (int i = 0; i < 1000 && reading.load() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(2, reading.load());
    // stop() makes run() return in spite of the guard. Joining the runner afterwards ensures that
    // no thread is inside the io_context when it is destroyed.
    io->stop();
    runner.join();
  }  // the io_context goes with its waiting coroutines
  ASSERT_TRUE(outside);
  // Without its loop the response holds no data, and it must still answer this call and be
  // destroyed without reaching for the loop.
  EXPECT_EQ(0u, outside->Buffered());
  outside.reset();
  // The three exchanges were started with this context, and their loop is gone. Ending it now must
  // not try to wake anything there.
  ctx.Cancel();
  // All three connections must be closed: the stalled one, the one waiting in ReadSome, and the
  // one whose response was held outside.
  EXPECT_TRUE(stub.WaitAbandoned(3, 10s).has_value());
}

}  // namespace
}  // namespace orvane::platform
