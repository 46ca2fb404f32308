/*
 * Drives an HTTPServer over real loopback sockets and checks the bytes and connection states a
 * client sees. A raw client collects received bytes in one buffer and cuts responses out of it, so
 * whatever a response leaves behind stays visible to the next check. A wrapper starts a server on
 * a free port, serves it from a second thread and, when destroyed, shuts it down and checks how
 * serving ended. Handler threads or loops report back through atomics, mutex-guarded locals,
 * promises and a one-shot signal. State that handlers capture by reference is declared before the
 * server that runs them, so it outlives them.
 */
#include "internal/platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/event_loop.h"
#include "internal/platform/loop_context.h"
#include "internal/platform/mutex.h"
#include "internal/platform/path_router.h"

namespace orvane::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// A raw-socket client that reads responses the way a strict client would.

struct Response {
  int status = 0;
  Headers header;
  std::string body;
  std::vector<std::string> chunks;  // when chunked
};

// A blocking client for one connection that owns its descriptor. Received bytes gather in `in`,
// and the read methods work on that buffer first, going to the socket only when it lacks what they
// need. It can be neither copied nor moved, so a collection has to hold it by pointer.
class Client {
 public:
  // A non-zero receiveBuffer shrinks the kernel's receive buffer. The stall tests pass 4096, so
  // that a client which doesn't read soon makes the server's writes back up. The option is set
  // before connect because the TCP window is negotiated during the handshake.
  explicit Client(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is recorded, not asserted, because after a shutdown a refused connection is an
    // accepted result.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // Repeats send until all the data is taken, since one call may accept just a part. An error ends
  // it silently: the server may rightly have closed already, and the test judges that by what it
  // reads. MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
  // SIGPIPE that would end the test process.
  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Ends the sending direction only, so the server sees end of stream while this client can still
  // read the answer.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Resetting fd_ makes a second call do nothing, which matters because the destructor calls this
  // again after a test has closed explicitly.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `in` holds `needle`; false on end of stream or time-out.
  bool ReadUntil(std::string_view needle, milliseconds timeout = seconds(5)) {
    // The deadline is fixed once and shared by all the fills, so a server that trickles bytes
    // can't extend the wait. The needle and everything around it stay in `in`; the caller removes
    // what it has used.
    const auto until = steady::now() + timeout;
    while (in.find(needle) == std::string::npos) {
      if (fill(until) <= 0) return false;
    }
    return true;
  }

  // Reads until `in` holds at least n bytes.
  bool ReadBytes(std::size_t n, milliseconds timeout = seconds(5)) {
    // Bytes already in `in` count towards n, so nothing is read from the socket when an earlier
    // read brought enough.
    const auto until = steady::now() + timeout;
    while (in.size() < n) {
      if (fill(until) <= 0) return false;
    }
    return true;
  }

  // True when the server ends the connection within `timeout`.
  bool WaitClosed(milliseconds timeout = seconds(5)) {
    // Bytes that arrive before the end are still added to `in`, so a test can check afterwards
    // that nothing, or just what it expected, was sent before the close. A time-out gives false,
    // which some tests use to show that the connection stayed open.
    const auto until = steady::now() + timeout;
    for (;;) {
      const int r = fill(until);
      if (r == 0) return true;
      if (r < 0) return false;
    }
  }

  // One response, removed from `in`. Interim (1xx) responses are returned too.
  std::optional<Response> ReadResponse(bool headRequest = false, milliseconds timeout = seconds(5)) {
    // The time-out applies to each read step below, not to the whole response, so a chunked answer
    // may take longer in total than `timeout`.
    if (!ReadUntil("\r\n\r\n", timeout)) return std::nullopt;
    const std::size_t headEnd = in.find("\r\n\r\n");
    const std::string head = in.substr(0, headEnd);
    // Removes the head together with its four-byte end mark, so `in` now starts with the body or,
    // for a response without one, with the next response.
    in.erase(0, headEnd + 4);
    Response r;
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // The prefix is 9 characters long, so the three status digits start at index 9. Stray bytes
    // left over from an earlier response fail here, which is how tests on a reused connection
    // notice them.
    if (statusLine.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    // lineEnd marks the end of the line handled last. For "HTTP/1.1 200 OK\r\nA: b" it begins at
    // 15, so the next line starts at 17; no further line break is found, the rest is taken as the
    // last field, and npos ends the loop.
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.header.Add(line.substr(0, colon), value);
    }
    // These responses have no body whatever their fields say, so this must come before the framing
    // checks. A HEAD answer with "Content-Length: 6" would otherwise wait for six bytes that are
    // not sent.
    if (r.status / 100 == 1 || r.status == 204 || r.status == 304 || headRequest) return r;
    if (r.header.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        if (!ReadUntil("\r\n", timeout)) return std::nullopt;
        const std::size_t eol = in.find("\r\n");
        // The size line is hexadecimal: "9" introduces the nine bytes of "data: 1\n\n". Parsing
        // stops at the first character that is no hex digit.
        const std::size_t size = std::stoul(in.substr(0, eol), nullptr, 16);
        in.erase(0, eol + 2);
        // The zero-size chunk ends the body. The line end read next is the empty line that closes
        // it, as this reader expects no trailer fields; taking it off leaves `in` ready for the
        // next response.
        if (size == 0) {
          if (!ReadUntil("\r\n", timeout)) return std::nullopt;
          in.erase(0, in.find("\r\n") + 2);
          return r;
        }
        // The two extra bytes are the line end after the chunk's data. They are waited for and
        // erased with it but kept out of `chunks` and `body`, so the next size line starts at the
        // front of `in`.
        if (!ReadBytes(size + 2, timeout)) return std::nullopt;
        r.chunks.push_back(in.substr(0, size));
        r.body += r.chunks.back();
        in.erase(0, size + 2);
      }
    }
    if (r.header.Has("Content-Length")) {
      const std::size_t n = std::stoul(r.header.Get("Content-Length"));
      if (!ReadBytes(n, timeout)) return std::nullopt;
      r.body = in.substr(0, n);
      in.erase(0, n);
      return r;
    }
    // With neither framing field the body runs to the end of the stream. The result is ignored, so
    // after a time-out the body is whatever arrived until then.
    WaitClosed(timeout);  // framed by the close
    r.body = std::move(in);
    // A moved-from string has an unspecified value, so it is emptied explicitly before the buffer
    // is used again.
    in.clear();
    return r;
  }

  std::string in;  // received, not yet taken

 private:
  // >0 bytes read, 0 end of stream (or reset), -1 time-out.
  int fill(steady::time_point until) {
    // Whole milliseconds are left after truncation, so less than one counts as expired. The check
    // below also keeps a negative value from poll, which would take it as "wait for ever".
    const auto left = std::chrono::duration_cast<milliseconds>(until - steady::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    // An error from poll is reported like a time-out.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return -1;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as the end of the stream, because a server that closes with unread input may
    // make the kernel send a reset instead of an orderly end.
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
    return 1;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// `extra` holds whole field lines, each with its own line end, as in "Connection: close\r\n". The
// empty line that ends the head is added here.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// ---------------------------------------------------------------------------

// Something a test waits for, signalled by a handler thread.
class Signal {
 public:
  // The flag stays set for good, so a Wait that starts after Notify returns at once and no wake-up
  // can be missed. One Signal therefore marks one event.
  void Notify() {
    MutexLock lock(&mu_);
    set_ = true;
    cv_.SignalAll();
  }
  // Returns false when the time is up before Notify. The deadline is fixed before the loop, so a
  // spurious wake-up goes back to waiting without extending it. Because handlers wait with a limit
  // too, a failing test can't leave one blocked for ever.
  bool Wait(milliseconds timeout = seconds(5)) {
    MutexLock lock(&mu_);
    const auto until = steady::now() + timeout;
    while (!set_ && steady::now() < until) cv_.WaitUntil(until);
    return set_;
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool set_ GUARDED_BY(mu_) = false;
};

// A server on 127.0.0.1 with a free port, served on a thread of the test.
class TestServer {
 public:
  // `tune` runs after the defaults are filled in, so it can replace any of them, including the
  // handler.
  explicit TestServer(Handler handler, const std::function<void(HTTPServerOptions&)>& tune = nullptr) {
    HTTPServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.handler = std::move(handler);
    if (tune) tune(o);
    server_ = std::make_unique<HTTPServer>(std::move(o));
    // Listening here, before the serving thread exists, means port() is known when the constructor
    // returns and a client can connect even if Serve hasn't begun yet. EXPECT is used because
    // ASSERT returns from the function, which a constructor doesn't allow.
    const Error err = server_->Listen();
    EXPECT_TRUE(err.ok()) << err.message();
    // Serve blocks its caller, so it gets a thread of its own; launch::async rules out a deferred
    // call that would run only at get().
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  // Shutdown has to come first, since it is what makes Serve return; get() would otherwise block.
  // A test may have shut the server down itself, and the text expected from Serve is the same
  // then.
  ~TestServer() {
    auto ctx = WithTimeout(Context(), seconds(5));
    (void)server_->Shutdown(ctx);
    EXPECT_EQ("http: Server closed", serving_.get().message());
  }

  int port() const { return server_->Port(); }
  HTTPServer& server() { return *server_; }

 private:
  // Declared before serving_, so it is destroyed after it: the destructor of a future from
  // std::async waits for its task, and that task uses the server.
  std::unique_ptr<HTTPServer> server_;
  std::future<Error> serving_;
};

// Answers "<method> <path>?<query> <body>" with status 200.
void echo(ResponseWriter& w, Request& r) {
  // A body that fails to read doesn't fail the handler; the error text becomes part of the answer.
  // The space after the target is written even for an empty body, hence expected texts such as
  // "GET /a?x=1 ".
  auto body = ReadAll(*r.Body);
  std::string text = r.Method + " " + r.Path;
  if (!r.RawQuery.empty()) text += "?" + r.RawQuery;
  (void)w.Write(text + " " + (body ? *body : "<error: " + body.error().message() + ">"));
}

// Switches the options to a coroutine handler. The blocking one is cleared because just one of the
// two is meant to be set.
void onLoop(HTTPServerOptions& o, AsyncHandler h) {
  o.handler = nullptr;
  o.asyncHandler = std::move(h);
}

// ---------------------------------------------------------------------------
// Requests and responses.

TEST(HTTPServerTest, ListenResolvesNamesAndReportsFailures) {
  // Keeps its port bound for the whole test, which provides the address already in use for the
  // first case.
  TestServer first(echo);
  auto listen = [](const std::string& host, int port) {
    HTTPServerOptions o;
    o.host = host;
    o.port = port;
    o.handler = echo;
    // This server lives only for the call, so the port it bound is released before the next case.
    // Port() must be read before then.
    HTTPServer server(std::move(o));
    const Error err = server.Listen();
    return std::make_pair(err, server.Port());
  };
  auto [inUse, unused] = listen("127.0.0.1", first.port());
  EXPECT_EQ("listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use",
            inUse.message());
  auto [byName, port] = listen("localhost", 0);
  EXPECT_TRUE(byName.ok()) << byName.message();
  EXPECT_GT(port, 0);
  // 70000 is above 65535, the highest TCP port, and has to be reported as an error instead of
  // being cut down to 16 bits.
  auto [badPort, ignored] = listen("127.0.0.1", 70000);
  EXPECT_EQ("listen tcp 127.0.0.1:70000: invalid port", badPort.message());
}

TEST(HTTPServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer srv(echo);
  Client c(srv.port());
  ASSERT_TRUE(c.connected());
  c.Send(get("/a?x=1"));
  auto r1 = c.ReadResponse();
  ASSERT_TRUE(r1);
  EXPECT_EQ(200, r1->status);
  EXPECT_EQ("GET /a?x=1 ", r1->body);
  // The handler set no type, so this one was supplied by the server.
  EXPECT_EQ("text/plain; charset=utf-8", r1->header.Get("Content-Type"));
  EXPECT_EQ(std::to_string(r1->body.size()), r1->header.Get("Content-Length"));
  EXPECT_TRUE(r1->header.Get("Date").ends_with(" GMT"));
  // HTTP/1.1 connections persist by default, so the answer needn't say it; the HTTP/1.0 request
  // further down has to be told "keep-alive".
  EXPECT_FALSE(r1->header.Has("Connection"));

  c.Send("POST /b%20c HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello");
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ("POST /b c hello", r2->body);  // the path arrives decoded

  // HTTP/1.0 asking for keep-alive keeps the connection too.
  c.Send("GET /c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r3 = c.ReadResponse();
  ASSERT_TRUE(r3);
  EXPECT_EQ("GET /c ", r3->body);
  EXPECT_EQ("keep-alive", r3->header.Get("Connection"));

  c.Send(get("/d", "Connection: close\r\n"));
  auto r4 = c.ReadResponse();
  ASSERT_TRUE(r4);
  EXPECT_EQ("close", r4->header.Get("Connection"));
  EXPECT_TRUE(c.WaitClosed());
}

// A handler's "Connection: keep-alive" (event streams send one) is kept
// while the connection stays open; a client's "close" still wins.
TEST(HTTPServerTest, HandlersKeepAliveIsKeptUnlessTheConnectionCloses) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.Header().Set("Connection", "keep-alive");
    (void)w.Write("x");
  });
  Client c(srv.port());
  c.Send(get("/a"));
  auto open = c.ReadResponse();
  ASSERT_TRUE(open);
  EXPECT_EQ("keep-alive", open->header.Get("Connection"));
  c.Send(get("/b", "Connection: close\r\n"));
  auto closing = c.ReadResponse();
  ASSERT_TRUE(closing);
  EXPECT_EQ("close", closing->header.Get("Connection"));
  EXPECT_TRUE(c.WaitClosed());
}

TEST(HTTPServerTest, PipelinedRequestsAreAnsweredInOrderAndAreNoDisconnect) {
  std::atomic<bool> sawCancel{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // The context ending within the wait is the failure looked for. The wait also gives the other
    // two requests time to arrive while this handler is running.
    if (r.Path == "/slow") {
      // The next requests arrive while this one runs; they must not look
      // like the client leaving.
      if (r.ctx.WaitFor(milliseconds(300))) sawCancel.store(true);
    }
    echo(w, r);
  });
  Client c(srv.port());
  // Three requests go out in one send. The answers must come back in this order although the first
  // is the slowest.
  c.Send(get("/slow") + "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/last"));
  for (const char* want : {"GET /slow ", "POST /p abc", "GET /last "}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(want, r->body);
  }
  EXPECT_FALSE(sawCancel.load());
}

TEST(HTTPServerTest, ChunkedRequestBodyWithContinue) {
  std::atomic<std::int64_t> declared{0};
  Mutex mu;
  std::string remote;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // A chunked body has no declared length, which the handler sees as -1.
    declared.store(r.ContentLength);
    {
      // The handler runs on another thread than the test, so the string needs the lock. The inner
      // scope releases it before the body is read and the answer written.
      MutexLock lock(&mu);
      remote = r.RemoteAddr;
    }
    echo(w, r);
  });
  Client c(srv.port());
  c.Send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until the interim 100 answer has arrived, so the server must send it
  // before it waits for the body.
  auto interim = c.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(100, interim->status);
  // Carries a chunk extension, a second chunk whose six bytes include the leading space, and a
  // trailer field. All of it has to be consumed as part of this request, or the leftovers would be
  // taken for the start of "/next".
  c.Send("5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer-Field: x\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ("POST /up hello world", r->body);
  EXPECT_EQ(-1, declared.load());
  {
    MutexLock lock(&mu);
    EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  }
  // The connection goes on.
  c.Send(get("/next"));
  auto next = c.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ("GET /next ", next->body);
}

TEST(HTTPServerTest, ChunkedBodyWhoseEndArrivesInPiecesIsReadWhole) {
  // A slow client's last chunk and the empty line after it, in separate reads
  // down to a byte each. Beast (1.74 and 1.81 alike) asserts when it resumes a
  // body after being handed just "0\r\n", ending the process in builds with
  // assertions.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* body;
  };
  const Case cases[] = {
      {"empty body", {"0\r\n", "\r", "\n"}, ""},
      {"empty body with a trailer field", {"0\r\n", "X", "-Trailer: t\r\n", "\r\n"}, ""},
      {"after a chunk", {"5\r\nhello\r\n0\r\n", "\r", "\n"}, "hello"},
      {"last chunk line alone after a chunk", {"5\r\nhello\r\n", "0\r\n", "\r", "\n"}, "hello"},
      {"last chunk line in pieces after a chunk", {"5\r\nhello\r\n", "0", "\r", "\n", "\r\n"}, "hello"},
  };
  TestServer srv(echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(srv.port());
    client.Send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const std::string& piece : c.pieces) {
      // Without the pause, TCP could deliver several pieces in one read and the case would no
      // longer test the split. The pause before the first piece separates it from the head.
      std::this_thread::sleep_for(milliseconds(20));  // one read each
      client.Send(piece);
    }
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string("POST /up ") + c.body, r->body);
  }
}

TEST(HTTPServerTest, FlushSendsEventsWhileTheHandlerStillRuns) {
  Signal firstSeen;
  std::atomic<bool> handlerDone{false};
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Content-Length", "999");  // must not break chunked framing
    (void)w.Write("data: 1\n\n");
    w.Flush();
    firstSeen.Wait();  // the client has read the first event by now
    (void)w.Write("data: 2\n\n");
    w.Flush();
    (void)w.Write("data: [DONE]\n\n");
    handlerDone.store(true);
  });
  Client c(srv.port());
  c.Send(get("/stream"));
  // The needle includes the line end that closes the chunk, so the whole first chunk has arrived.
  // ReadUntil removes nothing, so the later ReadResponse still finds the response from its status
  // line on.
  ASSERT_TRUE(c.ReadUntil("data: 1\n\n\r\n"));
  // Holds because the handler is waiting for firstSeen, which is notified only after these checks.
  EXPECT_FALSE(handlerDone.load());
  EXPECT_NE(std::string::npos, c.in.find("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(std::string::npos, c.in.find("Transfer-Encoding: chunked\r\n"));
  EXPECT_EQ(std::string::npos, c.in.find("Content-Length"));
  firstSeen.Notify();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ("text/event-stream", r->header.Get("Content-Type"));
  // The third event isn't flushed by the handler; it goes out when the handler returns, as a chunk
  // of its own.
  EXPECT_EQ((std::vector<std::string>{"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"}), r->chunks);
  c.Send(get("/again"));
  EXPECT_TRUE(c.ReadResponse());
}

TEST(HTTPServerTest, FlushedResponseToHTTP10IsFramedByTheClose) {
  TestServer srv([](ResponseWriter& w, Request&) {
    (void)w.Write("a");
    w.Flush();
    (void)w.Write("b");
  });
  // HTTP/1.0 has no chunked framing, and at the flush the final length isn't known yet. Closing is
  // the one way left to mark the end, so the client's keep-alive request is overruled.
  Client c(srv.port());
  c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header.Has("Transfer-Encoding"));
  EXPECT_FALSE(r->header.Has("Content-Length"));
  EXPECT_EQ("close", r->header.Get("Connection"));
  EXPECT_EQ("ab", r->body);  // read up to the close
}

TEST(HTTPServerTest, UnflushedResponsesAreFramedByTheServer) {
  struct Case {
    const char* name;
    std::string request;
    Handler handler;
    int status;
    // The length the server must compute from the buffered body, whatever the handler set: "{}\n"
    // gives 3 although the handler said 99. For HEAD it is the length of the body that isn't sent.
    const char* contentLength;  // nullptr: no such header
    const char* contentType;    // nullptr: no such header
    const char* body;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"handler length replaced", get("/"),
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", "99");
         w.Header().Set("Content-Type", "application/json");
         w.WriteHeader(201);
         (void)w.Write("{}\n");
       },
       201, "3", "application/json", "{}\n", false},
      {"empty body", get("/"), [](ResponseWriter&, Request&) {}, 200, "0", nullptr, "", false},
      {"head keeps length, sends no body", "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n",
       [](ResponseWriter& w, Request&) { (void)w.Write("abcdef"); }, 200, "6", "text/plain; charset=utf-8", "",
       false},
      {"no content", get("/"), [](ResponseWriter& w, Request&) { w.WriteHeader(204); }, 204, nullptr, nullptr, "",
       false},
      {"handler asks to close", get("/"),
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Connection", "close");
         (void)w.Write("bye");
       },
       200, "3", "text/plain; charset=utf-8", "bye", true},
      {"headers after WriteHeader are ignored", get("/"),
       [](ResponseWriter& w, Request&) {
         // The first WriteHeader fixes the status and the fields. The field set afterwards and the
         // second status must both be without effect.
         w.WriteHeader(202);
         w.Header().Set("X-Late", "1");
         w.WriteHeader(500);
       },
       202, "0", nullptr, "", false},
      {"http/1.0 closes", "GET / HTTP/1.0\r\n\r\n", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }, 200,
       "1", "text/plain; charset=utf-8", "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv(c.handler);
    Client client(srv.port());
    client.Send(c.request);
    // The reader has to be told about HEAD, since the answer's Content-Length alone would make it
    // wait for a body.
    auto r = client.ReadResponse(c.request.starts_with("HEAD"));
    ASSERT_TRUE(r);
    EXPECT_EQ(c.status, r->status);
    EXPECT_EQ(c.contentLength != nullptr, r->header.Has("Content-Length"));
    if (c.contentLength) {
      EXPECT_EQ(c.contentLength, r->header.Get("Content-Length"));
    }
    EXPECT_EQ(c.contentType != nullptr, r->header.Has("Content-Type"));
    if (c.contentType) {
      EXPECT_EQ(c.contentType, r->header.Get("Content-Type"));
    }
    EXPECT_FALSE(r->header.Has("X-Late"));
    EXPECT_EQ(c.body, r->body);
    if (c.closes) {
      EXPECT_EQ("close", r->header.Get("Connection"));
      EXPECT_TRUE(client.WaitClosed());
    } else {
      // Nothing stray follows, and the connection takes another request.
      client.Send(get("/again"));
      // This is a plain GET even in the HEAD case, so its answer has a body and is read the normal
      // way. Stray bytes from the first response would make its status line unreadable.
      auto again = client.ReadResponse();
      ASSERT_TRUE(again);
      EXPECT_EQ(c.status, again->status);
    }
  }
}

// The head as the client reads it: the status line with its reason (or
// "status code N" for a code without one), a Date field for the current
// second in the HTTP form, and field values whose line breaks became spaces,
// so that no value adds a field of its own.
TEST(HTTPServerTest, StatusLineDateAndFieldValuesAreWrittenAsTheyMustBe) {
  // The server's clock: time() reads a coarse clock that can lag a few
  // milliseconds behind it across a second's turn.
  const auto dateNow = [] {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  struct Case {
    int status;
    std::string statusLine;
  };
  // 299 has no standard reason phrase, so it exercises the fallback text.
  const Case cases[] = {{200, "HTTP/1.1 200 OK"}, {404, "HTTP/1.1 404 Not Found"}, {299, "HTTP/1.1 299 status code 299"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer srv([status = c.status](ResponseWriter& w, Request&) {
      // Each CR and each LF becomes one space, so "a\r\nInjected: yes\nb\rc" must arrive as "a
      // Injected: yes b c", with two spaces after the "a".
      w.Header().Set("X-Split", "a\r\nInjected: yes\nb\rc");
      w.WriteHeader(status);
      (void)w.Write("x");
    });
    Client client(srv.port());
    // The time is taken before the request and again after the answer, as the second may turn in
    // between; the Date field may match either.
    const std::string before = dateNow();
    client.Send(get("/"));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
    const std::string after = dateNow();
    // Adding 2 keeps the line end of the last field, so a search for a field with its closing line
    // break also works when that field comes last.
    const std::string head = client.in.substr(0, client.in.find("\r\n\r\n") + 2);
    EXPECT_TRUE(head.starts_with(c.statusLine + "\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nX-Split: a  Injected: yes b c\r\n")) << head;
    EXPECT_EQ(std::string::npos, head.find("\r\nInjected")) << head;
    const std::size_t date = head.find("\r\nDate: ");
    ASSERT_NE(std::string::npos, date) << head;
    // "\r\nDate: " is 8 characters long, so the value starts at date + 8. The search for its end
    // starts at date + 2 to skip the line break in front of the name. With date = 15 and the line
    // ending at 52, the length is 52 - 15 - 8 = 29.
    const std::string value = head.substr(date + 8, head.find("\r\n", date + 2) - date - 8);
    EXPECT_TRUE(value == before || value == after) << value << " not " << before;
  }
}

TEST(HTTPServerTest, BodyOverLimitReachesHandlerAsFailingBody) {
  struct Seen {
    std::int64_t contentLength = 0;
    std::string error;
    std::size_t bytesBeforeError = 0;
  };
  struct Case {
    const char* name;
    std::string request;
    std::int64_t contentLength;
    std::size_t bytesBeforeError;
  };
  // The size line is hexadecimal: 258 is 2*256 + 5*16 + 8 = 600. With a limit of 1000 the first
  // chunk fits and the second would bring the total to 1200, so the handler gets 600 bytes and
  // then the error.
  const std::string chunk600 = "258\r\n" + std::string(600, 'a') + "\r\n";
  const Case cases[] = {
      // Declared too large: not read at all (the client need not even send it).
      {"declared", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n", 5000, 0},
      // Chunked: read until it grows past the limit.
      {"chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk600 + chunk600 + chunk600,
       -1, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex mu;
    Seen seen;
    TestServer srv(
        [&](ResponseWriter& w, Request& r) {
          std::string got;
          char buf[256];
          std::string error;
          for (;;) {
            // Read reports three outcomes: an error, zero for the end of the body, or a byte
            // count. Counting what came before the error shows that the part already read still
            // reaches the handler.
            auto n = r.Body->Read(buf, sizeof buf);
            if (!n) {
              error = n.error().message();
              break;
            }
            if (*n == 0) break;
            got.append(buf, *n);
          }
          {
            MutexLock lock(&mu);
            seen = Seen{r.ContentLength, error, got.size()};
          }
          w.WriteHeader(413);
          (void)w.Write("too large");
        },
        [](HTTPServerOptions& o) { o.maxBodyBytes = 1000; });
    Client client(srv.port());
    client.Send(c.request);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(413, r->status);
    // The rest of the body was not read, so the connection can't be used for another request.
    EXPECT_EQ("close", r->header.Get("Connection"));
    EXPECT_TRUE(client.WaitClosed());
    // Declared after the server, so the lock is released before the server is shut down at the end
    // of the iteration.
    MutexLock lock(&mu);
    EXPECT_EQ(c.contentLength, seen.contentLength);
    EXPECT_EQ("http: request body too large", seen.error);
    EXPECT_EQ(c.bytesBeforeError, seen.bytesBeforeError);
  }
}

TEST(HTTPServerTest, MalformedOrAmbiguousRequestsAreRefusedBeforeTheHandler) {
  // A body that looks like a request: if it were left on the connection, the
  // handler would see "/smuggled".
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  // The chunk size 23 is hexadecimal for 35, the length of `smuggled`. A reader that believed the
  // first case's "Content-Length: 4" would take "23\r\n" as the body and the hidden request as the
  // next one.
  const std::string hidden = "23\r\n" + smuggled + "\r\n0\r\n\r\n";
  std::string manyFields;
  // 101 tiny fields come to little more than a kilobyte, so it is their number and not their size
  // that must lead to the 431.
  for (int i = 0; i < 101; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Where a body follows, the smuggled request in it would be served if the server refused the
  // head but read on. The unfinished long request line must be refused without waiting for its
  // end. In the control-character cases the letter after the escape has to be no hex digit,
  // because a hex escape takes in every hex digit that follows.
  const std::vector<Case> cases = {
      {"content-length with transfer-encoding",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + hidden, 400},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 501},
      {"xchunked coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, 501},
      {"chunked, identity", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + hidden,
       501},
      {"two transfer-encoding fields",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + hidden, 501},
      {"transfer-encoding in http/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + hidden, 400},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n  continued\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"control character", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\x01z\r\n\r\n", 400},
      {"delete character", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\x7fz\r\n\r\n", 400},
      {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
      {"request line too long, unfinished", "GET /" + std::string(9000, 'a'), 414},
      {"header block too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431},
      {"too many fields", "GET / HTTP/1.1\r\nHost: t\r\n" + manyFields + "\r\n", 431},
      {"malformed request line", "GET /\r\nHost: t\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\nHost: t\r\n\r\n", 400},
      {"http/2 version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"bare line feed", "GET / HTTP/1.1\nHost: t\n\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400},
      {"bad content-length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: +5\r\n\r\nhello", 400},
      {"conflicting content-lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400},
      {"chunk without its line end", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
       400},
      {"bad percent-encoding", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"truncated percent-encoding", "GET /a%2 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
  };
  std::atomic<int> handled{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    handled.fetch_add(1);
    (void)w.Write("handled");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(srv.port());
    client.Send(c.request);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(c.status, r->status);
    // The plain-text body begins with the status code, as in "400 Bad Request".
    EXPECT_EQ(std::to_string(c.status), r->body.substr(0, 3));
    EXPECT_EQ("text/plain; charset=utf-8", r->header.Get("Content-Type"));
    EXPECT_EQ("close", r->header.Get("Connection"));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ("", client.in);  // nothing was answered after the refusal
  }
  // Checked after the loop, so it covers every refused request, including those smuggled in
  // bodies.
  EXPECT_EQ(0, handled.load());
  // Empty lines before a request, and HTTP/1.0 without Host, are fine.
  Client ok(srv.port());
  ok.Send("\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  auto r = ok.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ("handled", r->body);
}

// The listener's fixed fields reach every answer once: a blocking and a loop
// handler's, a streamed one's, one whose handler replaced the field, and the
// server's own refusal of a request it could not read.
TEST(HTTPServerTest, FixedHeadersAreOnEveryAnswerIncludingRefusals) {
  auto tune = [](HTTPServerOptions& o) { o.fixedHeaders.Set("X-Replica", "gw-1"); };
  auto handler = [](ResponseWriter& w, Request& r) {
    if (r.Path == "/replaced") w.Header().Set("X-Replica", "handler's");
    if (r.Path == "/stream") {
      (void)w.Write("part");
      w.Flush();
    }
    (void)w.Write("ok");
  };
  TestServer blocking(handler, tune);
  // The fixed field has to be set on this server as well, and the same handler is wrapped as a
  // coroutine handler, so both kinds of server face identical cases.
  TestServer loop(nullptr, [&](HTTPServerOptions& o) {
    tune(o);
    onLoop(o, NonBlocking(handler));
  });
  struct Case {
    std::string request;
    int status;
    std::string replica;
  };
  const Case cases[] = {
      {get("/plain"), 200, "gw-1"},
      {get("/stream"), 200, "gw-1"},
      {get("/replaced"), 200, "handler's"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "gw-1"},  // no Host: refused before the handler
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505, "gw-1"},
  };
  for (TestServer* srv : {&blocking, &loop}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request);
      Client client(srv->port());
      client.Send(c.request);
      auto r = client.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(c.status, r->status);
      // Compares the full list of values, so a field sent twice fails even if both values are
      // right.
      EXPECT_EQ(std::vector<std::string>{c.replica}, r->header.Values("X-Replica"));
    }
  }
}

TEST(HTTPServerTest, RouterSeesDecodedPathsSoEncodedDotSegmentsAreCleaned) {
  // Declared before the server, whose handler comes from it, and so destroyed after it.
  PathRouter router;
  ASSERT_TRUE(router.Handle("/v1/tasks", NonBlocking(echo)).ok());
  ASSERT_TRUE(router.Handle("/v1/tasks/", NonBlocking(echo)).ok());
  TestServer srv(nullptr, [&](HTTPServerOptions& o) { onLoop(o, router.AsHandler()); });
  struct Case {
    std::string target;
    int status;
    const char* location;  // for 301
    const char* body;      // for 200 and 404
  };
  // The path is decoded first and cleaned afterwards: "/v1/tasks/%2e%2e/tasks/x" becomes
  // "/v1/tasks/../tasks/x" and redirects to "/v1/tasks/x". The query stays encoded in the
  // Location. An encoded slash is decoded too, so "a%2Fb" reaches the handler as "a/b".
  const Case cases[] = {
      {"/v1/tasks", 200, nullptr, "GET /v1/tasks "},
      {"/v1/tasks/a%2Fb?x=1", 200, nullptr, "GET /v1/tasks/a/b?x=1 "},
      {"/v1/tasks/%2e%2e/tasks/x", 301, "/v1/tasks/x", nullptr},
      {"/v1/x/%2E%2E/tasks?q=%20", 301, "/v1/tasks?q=%20", nullptr},
      {"//v1/tasks", 301, "/v1/tasks", nullptr},
      {"/v1/./tasks/", 301, "/v1/tasks/", nullptr},
      {"http://test/v1//tasks", 301, "/v1/tasks", nullptr},
      {"/v1/other", 404, nullptr, "404 page not found\n"},
  };
  // One connection serves all the cases, so redirects and 404 answers must leave it usable as
  // well.
  Client c(srv.port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    c.Send(get(k.target));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(k.status, r->status);
    if (k.location) {
      EXPECT_EQ(k.location, r->header.Get("Location"));
    }
    if (k.body) {
      EXPECT_EQ(k.body, r->body);
    }
  }
}

TEST(HTTPServerTest, ExceptionEscapingHandlerClosesOnlyThatConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  Client bad(srv.port());
  bad.Send(get("/throw"));
  EXPECT_TRUE(bad.WaitClosed());
  // Nothing at all was sent, not even an error status; the close is the client's only sign.
  EXPECT_EQ("", bad.in);
  Client good(srv.port());
  good.Send(get("/"));
  auto r = good.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ("fine", r->body);
}

// ---------------------------------------------------------------------------
// The client leaving.

TEST(HTTPServerTest, ClientLeavingEndsTheRequestContextPromptly) {
  for (bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "half-close" : "close");
    Signal started, ended;
    std::atomic<bool> cancelled{false};
    std::atomic<long> waitedMs{-1};
    TestServer srv([&](ResponseWriter& w, Request& r) {
      started.Notify();
      const auto begin = steady::now();
      // Returns true once the context ends and false after the full 20 seconds, so the flag tells
      // an early end from a wait that ran out.
      cancelled.store(r.ctx.WaitFor(seconds(20)));
      waitedMs.store(std::chrono::duration_cast<milliseconds>(steady::now() - begin).count());
      ended.Notify();
      (void)w.Write("late");
    });
    Client c(srv.port());
    c.Send(get("/wait"));
    // The client must leave while the handler is running; leaving earlier would test something
    // else.
    ASSERT_TRUE(started.Wait());
    const auto left = steady::now();
    if (halfClose) {
      c.ShutdownWrite();
    } else {
      c.Close();
    }
    // The handler notifies after it has stored its result, so the flag read below is final.
    ASSERT_TRUE(ended.Wait(seconds(10)));
    const auto noticed = std::chrono::duration_cast<milliseconds>(steady::now() - left).count();
    EXPECT_TRUE(cancelled.load());
    EXPECT_LT(noticed, 1000);
    if (halfClose) {
      // The client still reads: the response arrives, then the close.
      auto r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ("late", r->body);
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

// ---------------------------------------------------------------------------
// Time-outs.

TEST(HTTPServerTest, SlowOrSilentClientsAreDisconnected) {
  struct Case {
    const char* name;
    milliseconds readTimeout, idleTimeout;
    std::string first;  // a whole request answered before going quiet, or ""
    std::string partial;
  };
  // In each case the time-out that should not act is set to 30 seconds, well beyond the 10-second
  // wait, so a close in time proves that the other one fired. "unfinished second request" shows
  // that once bytes of a request arrive, the read limit applies and no longer the idle one.
  const Case cases[] = {
      {"nothing after accept", milliseconds(200), seconds(30), "", ""},
      {"unfinished head", milliseconds(200), seconds(30), "", "GET / HTTP/1.1\r\nHost: t\r\n"},
      {"unfinished body", milliseconds(200), seconds(30), "", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nabc"},
      {"unfinished second request", milliseconds(200), seconds(30), get("/"), "GET / HT"},
      {"idle keep-alive", seconds(30), milliseconds(200), get("/"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv(echo, [&](HTTPServerOptions& o) {
      o.readTimeout = c.readTimeout;
      o.idleTimeout = c.idleTimeout;
    });
    Client client(srv.port());
    const auto start = steady::now();
    if (!c.first.empty()) {
      client.Send(c.first);
      ASSERT_TRUE(client.ReadResponse());
    }
    client.Send(c.partial);
    EXPECT_TRUE(client.WaitClosed(seconds(10)));
    // The limit is 200 ms, but the server may have started counting at accept, slightly before
    // `start` was taken, so the bound is a little lower.
    EXPECT_GE(steady::now() - start, milliseconds(150));
    EXPECT_EQ("", client.in);  // closed without an answer
  }
}

// A deadline that moved later counts from where it moved to: a kept-alive
// connection outlives its last request's short read deadline, and a slow
// stream that keeps making progress outlives the write deadline of its
// first piece.
TEST(HTTPServerTest, DeadlinesThatMovedLaterAreKept) {
  {
    SCOPED_TRACE("idle after a request with a shorter read deadline");
    TestServer srv(echo, [](HTTPServerOptions& o) {
      o.readTimeout = milliseconds(150);
      o.idleTimeout = seconds(30);
    });
    Client client(srv.port());
    client.Send(get("/one"));
    ASSERT_TRUE(client.ReadResponse());
    // 500 ms is well past the 150 ms read limit and well short of the 30-second idle limit. False
    // means the connection was still open when the wait ran out.
    EXPECT_FALSE(client.WaitClosed(milliseconds(500)));
    client.Send(get("/two"));
    auto second = client.ReadResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(200, second->status);
  }
  {
    SCOPED_TRACE("a slow stream that keeps writing");
    TestServer srv(
        [](ResponseWriter& w, Request&) {
          // Eight pieces 75 ms apart take about 600 ms, three times the stall limit, while each
          // gap stays below it. The stream survives only if progress moves the deadline.
          for (int i = 0; i < 8; ++i) {
            (void)w.Write("piece " + std::to_string(i) + "\n");
            w.Flush();
            std::this_thread::sleep_for(milliseconds(75));
          }
        },
        [](HTTPServerOptions& o) { o.stallTimeout = milliseconds(200); });
    Client client(srv.port());
    client.Send(get("/stream"));
    auto r = client.ReadResponse(false, seconds(10));
    ASSERT_TRUE(r);
    EXPECT_EQ(8u, r->chunks.size());
    EXPECT_NE(std::string::npos, r->body.find("piece 7\n"));
  }
}

TEST(HTTPServerTest, StreamToAClientThatStopsReadingIsClosedAfterStall) {
  Signal ended;
  std::atomic<bool> writeFailed{false};
  std::atomic<bool> ctxEnded{false};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        const std::string piece(64 << 10, 'x');
        // Flush reports nothing here, so a dead connection shows up as a failing Write in a later
        // round and ends the loop.
        for (int i = 0; i < 4096 && !writeFailed.load(); ++i) {  // at most 256 MiB
          if (!w.Write(piece).ok()) writeFailed.store(true);
          w.Flush();
        }
        ctxEnded.store(r.ctx.WaitFor(seconds(5)));  // the close ends the context too
        ended.Notify();
      },
      [](HTTPServerOptions& o) { o.stallTimeout = milliseconds(300); });
  // The client never reads and has a small receive buffer, so the buffers on both sides fill and
  // the server can write no more.
  Client c(srv.port(), 4096);
  c.Send(get("/stream"));
  ASSERT_TRUE(ended.Wait(seconds(20)));
  EXPECT_TRUE(writeFailed.load());
  EXPECT_TRUE(ctxEnded.load());
}

// ---------------------------------------------------------------------------
// Shutdown and threads.

TEST(HTTPServerTest, ShutdownClosesIdleConnectionsAndWaitsForRunningRequests) {
  // `started` shows that the slow request has reached its handler; `release` keeps it there until
  // the test has looked at the shutdown in progress.
  Signal started, release;
  HTTPServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      started.Notify();
      release.Wait(seconds(10));
    }
    (void)w.Write("done");
  };
  // Used directly instead of through TestServer, because the test needs the results of Serve and
  // of Shutdown at moments of its own choosing.
  HTTPServer server(std::move(o));
  ASSERT_TRUE(server.Listen().ok());
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });

  Client idle(server.Port());
  idle.Send(get("/"));
  // Reading the answer first puts this connection between requests, the state that Shutdown closes
  // at once.
  ASSERT_TRUE(idle.ReadResponse());
  Client busy(server.Port());
  busy.Send(get("/slow"));
  ASSERT_TRUE(started.Wait());

  auto ctx = WithTimeout(Context(), seconds(10));
  auto shutdown = std::async(std::launch::async, [&] { return server.Shutdown(ctx); });
  EXPECT_TRUE(idle.WaitClosed());
  // Serve returns while the slow request is still running; Shutdown is the call that waits for it,
  // as the next check shows.
  EXPECT_EQ("http: Server closed", serving.get().message());
  EXPECT_EQ(std::future_status::timeout, shutdown.wait_for(milliseconds(200)));
  // Has to come before shutdown.get(), which would otherwise sit waiting for the blocked handler.
  release.Notify();
  EXPECT_TRUE(shutdown.get().ok());
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ("done", r->body);
  EXPECT_EQ("close", r->header.Get("Connection"));
  EXPECT_TRUE(busy.WaitClosed());
  // No new connections are taken.
  Client late(server.Port());
  // The connection may be refused, or accepted by the kernel and then ended; both mean that it
  // isn't served.
  EXPECT_TRUE(!late.connected() || late.WaitClosed());
}

TEST(HTTPServerTest, ShutdownReportsDeadlineWhenRequestsOverrun) {
  Signal started, release;
  TestServer srv([&](ResponseWriter& w, Request&) {
    started.Notify();
    release.Wait(seconds(10));
    (void)w.Write("done");
  });
  Client c(srv.port());
  c.Send(get("/"));
  ASSERT_TRUE(started.Wait());
  auto ctx = WithTimeout(Context(), milliseconds(200));
  // Returns when its context ends, although the handler is still blocked. The checks after release
  // show that the overrun request wasn't cut off: its answer still arrives.
  const Error err = srv.server().Shutdown(ctx);
  EXPECT_TRUE(err.IsDeadlineExceeded());
  EXPECT_EQ("context deadline exceeded", err.message());
  release.Notify();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ("done", r->body);
}

TEST(HTTPServerTest, HandlerThreadsAreReused) {
  Mutex mu;
  std::set<std::thread::id> threads;
  TestServer srv([&](ResponseWriter& w, Request&) {
    MutexLock lock(&mu);
    threads.insert(std::this_thread::get_id());
    (void)w.Write("ok");
  });
  // Requests go one after another over a single connection, so one thread could serve them all. A
  // further thread appears when the next request comes before the last thread is free again.
  Client c(srv.port());
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    c.Send(get("/"));
    ASSERT_TRUE(c.ReadResponse());
  }
  // The handlers write to this set under the same lock. Being declared after the server, the lock
  // is gone before the server shuts down.
  MutexLock lock(&mu);
  // A thread may be caught between two requests now and then; never one per request.
  EXPECT_LE(threads.size(), 3u);
}

// ---------------------------------------------------------------------------
// Coroutine handlers on the connection's loop.

// Threads of this process now (/proc/self/task).
int threadCount() {
  int n = 0;
  // The kernel lists one directory per thread, and the iterator leaves out "." and "..", so the
  // count needs no correction.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Streams three events with a pause between them: each reaches the client
// while the handler still runs, and the connection is reused afterwards.
TEST(HTTPServerLoopTest, FlushAsyncDeliversEachPieceAtOnce) {
  TestServer srv(nullptr, [](HTTPServerOptions& o) {
    onLoop(o, [](ResponseWriter& w, Request& r) -> Awaitable<void> {
      if (r.Path == "/plain") {
        (void)w.Write("plain answer");
        co_return;
      }
      w.Header().Set("Content-Type", "text/event-stream");
      w.Header().Set("Connection", "keep-alive");
      for (int i = 0; i < 3; ++i) {
        (void)w.Write("event " + std::to_string(i) + "\n");
        // EXPECT and not ASSERT, because ASSERT contains a plain return, which a coroutine may not
        // have.
        EXPECT_TRUE((co_await w.FlushAsync()).ok());
        (void)co_await SleepFor(r.ctx, milliseconds(i < 2 ? 150 : 0));
      }
    });
  });
  Client c(srv.port());
  c.Send(get("/stream"));
  const auto start = steady::now();
  ASSERT_TRUE(c.ReadUntil("event 0\n"));
  // The handler pauses 150 ms after the first event, so one that arrives within 120 ms can't have
  // been held back for the second.
  EXPECT_LT(steady::now() - start, milliseconds(120));  // not held until the end
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunks, (std::vector<std::string>{"event 0\n", "event 1\n", "event 2\n"}));
  EXPECT_EQ("keep-alive", r->header.Get("Connection"));
  c.Send(get("/plain"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ("plain answer", r->body);
  // "plain answer" has 12 characters; never flushed, it goes out whole with its length.
  EXPECT_EQ("12", r->header.Get("Content-Length"));
}

// The client leaving (close, or a half-close) ends the request's context on
// the loop at once; bytes of a pipelined request do not.
TEST(HTTPServerLoopTest, ClientLeavingEndsTheContextAtOnce) {
  for (const bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "half-close" : "close");
    std::promise<std::pair<Error, milliseconds>> ended;
    Signal started;
    TestServer srv(nullptr, [&](HTTPServerOptions& o) {
      onLoop(o, [&](ResponseWriter&, Request& r) -> Awaitable<void> {
        started.Notify();
        const auto begin = steady::now();
        // Suspends the coroutine until the context ends and gives the reason, leaving the loop
        // free to notice the client leaving.
        Error err = co_await WaitDone(r.ctx);
        ended.set_value({err, std::chrono::duration_cast<milliseconds>(steady::now() - begin)});
      });
    });
    Client c(srv.port());
    c.Send(get("/wait"));
    ASSERT_TRUE(started.Wait());
    c.Send("GET /next HT");  // pipelined bytes keep the request alive
    // Gives the loop time to read the partial request before the client leaves, so that leaving is
    // a separate event.
    std::this_thread::sleep_for(milliseconds(50));
    const auto leave = steady::now();
    halfClose ? c.ShutdownWrite() : c.Close();
    // Taking the future late is fine, as the promise keeps a value that was set earlier.
    auto got = ended.get_future();
    ASSERT_EQ(std::future_status::ready, got.wait_for(seconds(5)));
    EXPECT_TRUE(got.get().first.IsCanceled());
    EXPECT_LT(steady::now() - leave, milliseconds(50));
  }
}

// One loop serves a handler that waits for a long time and, meanwhile, other
// requests; none of them costs a thread.
TEST(HTTPServerLoopTest, AWaitingHandlerDelaysNobodyAndCostsNoThread) {
  std::atomic<int> waiting{0};
  TestServer srv(nullptr, [&](HTTPServerOptions& o) {
    // With one loop, a handler that blocked it would hold up the quick request below, so the test
    // can't pass by luck of distribution.
    o.ioThreads = 1;
    onLoop(o, [&](ResponseWriter& w, Request& r) -> Awaitable<void> {
      if (r.Path == "/slow") {
        ++waiting;
        (void)co_await SleepFor(r.ctx, seconds(30));
        --waiting;
      }
      (void)w.Write("ok");
    });
  });
  // One answered request first, so that threads started on first use already exist when they are
  // counted.
  Client warm(srv.port());
  warm.Send(get("/"));
  ASSERT_TRUE(warm.ReadResponse());
  const int before = threadCount();

  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<Client>(srv.port()));
    slow.back()->Send(get("/slow"));
  }
  // Waits up to 5 seconds (500 times 10 ms) for all the slow requests to be in their handlers, so
  // the quick request meets the full load.
  for (int i = 0; i < 500 && waiting.load() < 200; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(200, waiting.load());
  Client quick(srv.port());
  const auto start = steady::now();
  quick.Send(get("/"));
  auto r = quick.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ("ok", r->body);
  EXPECT_LT(steady::now() - start, milliseconds(500));
  // 200 waiting handlers have added no thread.
  EXPECT_EQ(before, threadCount());
  slow.clear();  // their contexts end, their handlers return
  for (int i = 0; i < 500 && waiting.load() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(0, waiting.load());
}

// A client that stops reading: FlushAsync fails once no byte could be written
// for the stall time, and the context ends with the close.
TEST(HTTPServerLoopTest, StreamToAClientThatStopsReadingFailsAfterStall) {
  std::promise<std::pair<bool, bool>> done;
  TestServer srv(nullptr, [&](HTTPServerOptions& o) {
    o.stallTimeout = milliseconds(300);
    onLoop(o, [&](ResponseWriter& w, Request& r) -> Awaitable<void> {
      const std::string piece(64 << 10, 'x');
      bool failed = false;
      for (int i = 0; i < 4096 && !failed; ++i) {
        (void)w.Write(piece);
        // Suspends until the piece has reached the socket or the flush has failed, so at most one
        // piece is waiting to be written at a time.
        failed = !(co_await w.FlushAsync()).ok();
      }
      // The context is checked without a wait, so it must already have ended when the failed flush
      // resumes the handler.
      done.set_value({failed, r.ctx.Done()});
    });
  });
  Client c(srv.port(), 4096);
  c.Send(get("/stream"));
  auto got = done.get_future();
  ASSERT_EQ(std::future_status::ready, got.wait_for(seconds(20)));
  EXPECT_EQ(std::make_pair(true, true), got.get());
}

// A coroutine that throws leaves the response in an unknown state: the
// connection closes, and the server goes on serving.
TEST(HTTPServerLoopTest, AThrowingHandlerClosesItsConnectionOnly) {
  TestServer srv(nullptr, [](HTTPServerOptions& o) {
    onLoop(o, [](ResponseWriter& w, Request& r) -> Awaitable<void> {
      if (r.Path == "/throw") throw std::runtime_error("boom");
      (void)w.Write("fine");
      // Makes the lambda a coroutine. Without a co_return or co_await in its body it would be an
      // ordinary function with no value to return.
      co_return;
    });
  });
  Client bad(srv.port());
  bad.Send(get("/throw"));
  EXPECT_TRUE(bad.WaitClosed());
  Client good(srv.port());
  good.Send(get("/"));
  auto r = good.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ("fine", r->body);
}

// Loops owned by the caller: the server runs on them and leaves them running.
TEST(HTTPServerLoopTest, RunsOnTheCallersLoops) {
  EventLoops loops(2);
  // The caller starts the loops it passes in; the server won't do it. The inner scope then ends
  // the server first, since the loops must outlive it.
  loops.Start();
  {
    TestServer srv(nullptr, [&](HTTPServerOptions& o) {
      o.loops = &loops;
      onLoop(o, [](ResponseWriter& w, Request&) -> Awaitable<void> {
        (void)w.Write(OnLoopThread() ? "on a loop" : "elsewhere");
        co_return;
      });
    });
    for (int i = 0; i < 2; ++i) {
      Client c(srv.port());
      c.Send(get("/"));
      auto r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ("on a loop", r->body);
    }
  }
  std::promise<void> alive;
  // The server is gone by now, so this task runs only if the caller's loop is still running.
  boost::asio::post(loops.Loop(0), [&] { alive.set_value(); });
  EXPECT_EQ(std::future_status::ready, alive.get_future().wait_for(seconds(5)));
}

// A server started without a thread of its own serves on the loops until
// Shutdown, and can be started only once.
TEST(HTTPServerLoopTest, StartServingReturnsAtOnceAndShutdownEndsIt) {
  EventLoops loops(1);
  loops.Start();
  HTTPServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.loops = &loops;
  onLoop(o, [](ResponseWriter& w, Request&) -> Awaitable<void> {
    (void)w.Write("served");
    co_return;
  });
  HTTPServer server(std::move(o));
  ASSERT_TRUE(server.StartServing().ok());
  // The port is known as soon as StartServing returns, since it listens before it returns.
  EXPECT_NE(0, server.Port());
  // Starting twice is refused whichever way the second attempt is made, and the refusal leaves the
  // running server serving, as the request below shows.
  EXPECT_EQ("http: Server already serving", server.StartServing().message());
  EXPECT_EQ("http: Server already serving", server.Serve().message());
  {
    Client c(server.Port());
    c.Send(get("/"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ("served", r->body);
  }
  EXPECT_TRUE(server.Shutdown(WithTimeout(Context(), seconds(5))).ok());
  // After Shutdown the answer changes from "already serving" to "closed": a server can't be
  // started again.
  EXPECT_EQ("http: Server closed", server.StartServing().message());
  Client refused(server.Port());
  if (refused.connected()) {  // accepted by the kernel before the acceptor closed
    refused.Send(get("/"));
    EXPECT_FALSE(refused.ReadResponse());
  }
}

}  // namespace
}  // namespace orvane::platform
