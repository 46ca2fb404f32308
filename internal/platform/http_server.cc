#include "internal/platform/http_server.h"

// Asio needs <utility> first with GCC 12 and Boost 1.74.
#include <utility>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <future>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/platform/event_loop.h"
#include "internal/platform/handler_pool.h"
#include "internal/platform/http_request_head.h"
#include "internal/platform/http_request_reader.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_name.h"

namespace orvane::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using boost::system::error_code;

// Bytes of a pipelined next request kept while a handler runs.
constexpr std::size_t kMaxPipelined = 1 << 20;
constexpr std::size_t kReadChunk = 16 << 10;
// After the last response of a connection whose input was not read to its
// end, unread input is drained this long before closing, so the close does
// not turn into a reset that destroys the response at the client.
constexpr std::chrono::milliseconds kLinger{500};

const char* const kTooLarge = "http: request body too large";
const char* const kConnClosed = "http: connection closed";

// ---------------------------------------------------------------------------
// Response text.

// The Date field's value for this second. Each thread formats it once a
// second: every response carries it, and formatting it anew cost more than
// the rest of the status line and fields together. The view stays valid
// until the thread's next call.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formattedFor = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != formattedFor) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1) : 0;
    formattedFor = now;
  }
  return std::string_view(text, length);
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") {
    out.append("status code ").append(std::to_string(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
}

// One header field; a line break in the value becomes a space, so no value
// can add a field of its own.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  const std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

// The whole answer to a request refused before its handler: the status as
// plain text with the listener's fixed fields, and the connection closes.
std::string refusal(int status, const Headers& fixed) {
  std::string text(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  text = std::to_string(status) + " " + text;
  std::string out;
  appendStatusLine(out, status);
  out.append("Date: ").append(httpDate()).append("\r\n");
  for (const auto& [name, value] : fixed.Fields()) {
    if (IsHTTPToken(name)) appendField(out, name, value);
  }
  return out + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

bool bodyAllowedForStatus(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// "host:port", with an IPv6 address in brackets.
std::string joinHostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Beast 1.74 hands out Boost's string_view, which has no conversion to the
// standard one.
std::string_view stdView(beast::string_view s) { return {s.data(), s.size()}; }

// ---------------------------------------------------------------------------

// A body cut off at the size limit: what was read, then an error.
class TruncatedBodyReader final : public BodyReader {
 public:
  explicit TruncatedBodyReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) return Error::New(kTooLarge);
    const std::size_t take = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A response writer waiting for its flushed bytes to reach the socket. One
// per writer, reused by each of its flushes (only one is in flight at a time).
class WriteWait {
 public:
  void Finish(bool ok) {
    MutexLock lock(&mu_);
    done_ = true;
    ok_ = ok;
    cv_.SignalAll();
  }
  // Returns the outcome and re-arms for the next flush.
  bool Wait() {
    MutexLock lock(&mu_);
    // The I/O side always finishes a ticket (written, failed, stalled or
    // dropped), so this ends; the slices only bound each single wait.
    while (!done_) cv_.WaitUntil(steady::now() + std::chrono::seconds(1));
    done_ = false;
    return ok_;
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool done_ GUARDED_BY(mu_) = false;
  bool ok_ GUARDED_BY(mu_) = false;
};

// Travels with one write on the I/O side and reports its outcome exactly once;
// a ticket dropped unreported (the connection closed, or the server is being
// torn down before the write was queued) reports failure. A blocking writer's
// wait outlives the ticket's report: it returns from Wait() only after it. A
// coroutine writer is resumed by a posted call, never from inside the
// connection's write steps. Empty for writes nobody waits for.
class WriteTicket {
 public:
  using Resume = std::move_only_function<void(bool)>;
  WriteTicket() = default;
  explicit WriteTicket(WriteWait* wait) : wait_(wait) {}
  explicit WriteTicket(Resume resume) : resume_(std::move(resume)) {}
  WriteTicket(WriteTicket&& other) noexcept
      : wait_(std::exchange(other.wait_, nullptr)), resume_(std::exchange(other.resume_, nullptr)) {}
  WriteTicket& operator=(WriteTicket&&) = delete;
  ~WriteTicket() { Done(false); }
  void Done(bool ok) {
    if (wait_ != nullptr) std::exchange(wait_, nullptr)->Finish(ok);
    if (resume_) std::exchange(resume_, nullptr)(ok);
  }

 private:
  WriteWait* wait_ = nullptr;
  Resume resume_;
};

// What the I/O thread and the handler of one request share: the request's
// root context and whether the connection can still take output (marked dead
// by the connection's close, or by the writer when a flush failed). A
// coroutine handler's exchange lives on the connection's loop only.
class Exchange {
 public:
  explicit Exchange(bool onLoop) : onLoop_(onLoop), root_(WithCancel(Context())) {}
  bool OnLoop() const { return onLoop_; }
  const Context& ctx() const { return root_.ctx(); }
  void Cancel() { root_.Cancel(); }
  void MarkDead() { dead_.store(true); }
  bool Dead() const { return dead_.load(); }

 private:
  const bool onLoop_;
  CancelableContext root_;
  std::atomic<bool> dead_{false};
};

}  // namespace

class HTTPServer::Impl {
 public:
  class Connection;

  explicit Impl(HTTPServerOptions options);

  Error Listen();
  int Port() const;
  Error Serve();
  Error StartServing();
  Error Shutdown(const Context& ctx);
  void Destroy();

  // For connections.
  const HTTPServerOptions& options() const { return opts_; }
  HandlerPool& pool() { return pool_; }
  bool ShuttingDown() const { return shuttingDown_.load(); }
  void BeginDrain() { draining_.store(true); }
  // Answers close their connections: the server drains or shuts down.
  bool ClosesConnections() const { return draining_.load() || shuttingDown_.load(); }
  void Forget(std::uint64_t id);
  // Coroutine handlers still running, which the server's teardown waits for.
  void HandlerStarted();
  void HandlerEnded();

 private:
  // I/O thread of ios_[0].
  void accept();
  void onAccept(error_code ec, tcp::socket socket);
  void closeAcceptor();
  // Starts the accept loop once. Fails with "http: Server already serving".
  Error startAccepting() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Stops accepting and posts `op` to every connection.
  void beginShutdown(void (Connection::*op)());
  // Waits until no connection is left or `ctx` ends; true when none is left.
  bool awaitConnections(const Context& ctx);

  // Constant after construction.
  const HTTPServerOptions opts_;
  // Declared before everything that uses them, so destroyed last. ownLoops_
  // is set when the options gave no loops.
  std::unique_ptr<EventLoops> ownLoops_;
  EventLoops& loops_;
  // Used by the Listen caller until the I/O threads start, then only on ios_[0].
  tcp::acceptor acceptor_;
  tcp::endpoint acceptPeer_;  // the client of the accept in flight (one at a time)
  asio::steady_timer acceptRetry_;
  std::size_t nextIO_ = 0;  // loop 0 only
  HandlerPool pool_;

  mutable Mutex mu_;
  CondVar changed_{&mu_};  // a connection closed, or shutdown began
  // Set once, under mu_ (so a connection is either in the table beginShutdown
  // copies or refused), and read without it by connections and writers.
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> draining_{false};
  bool listening_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;
  int serveCalls_ GUARDED_BY(mu_) = 0;  // callers inside Serve()
  int port_ GUARDED_BY(mu_) = 0;
  bool loopsRunning_ GUARDED_BY(mu_) = false;  // own loops started
  int coroutines_ GUARDED_BY(mu_) = 0;         // coroutine handlers running
  std::uint64_t nextConnID_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> conns_ GUARDED_BY(mu_);
};

namespace {

using Connection = HTTPServer::Impl::Connection;

}  // namespace

// One client connection. Everything here runs on the connection's own I/O
// thread; handler threads only post to it (QueueWrite, FinishExchange).
class HTTPServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HTTPServer::Impl& server, std::uint64_t id, tcp::socket socket, const tcp::endpoint& peer)
      : server_(server),
        opts_(server.options()),
        id_(id),
        executor_(socket.get_executor()),
        socket_(std::move(socket)),
        readDeadline_(executor_),
        stallDeadline_(executor_),
        remoteAddr_(joinHostPort(peer.address().to_string(), peer.port())),
        reader_(opts_.maxBodyBytes) {}

  const asio::any_io_executor& executor() const { return executor_; }

  void Start();
  void CloseIfIdle();
  void Close();
  void QueueWrite(std::string data, WriteTicket ticket = {});
  // Writes what the socket takes of `data` at once, when no write is queued
  // before it, and erases that from `data`; true when all of it went. What
  // is left (a write that would wait, or failed) is for QueueWrite. On the
  // connection's loop only.
  bool WriteNow(std::string& data);
  void FinishExchange(std::string data, bool closeAfter);

 private:
  // kReading: receiving a request. kHandling: its handler runs or its
  // response is being written. kLingering: draining input before closing.
  enum class State { kReading, kHandling, kLingering, kClosed };

  void readMore();
  // `data` holds the `n` bytes read (valid only during the call).
  void onRead(error_code ec, const char* data, std::size_t n);
  void process();
  bool beginRequest();
  void endReading();
  void dispatch();
  void refuseRequest(int status);
  void writeNext();
  void onWrite(error_code ec, std::size_t n);
  void completeExchange();
  void cancelExchange();
  void lingerClose();
  // A deadline on a loop timer that is seldom re-armed: a later deadline, or
  // none, is only noted, and a wait that ends before the deadline waits again
  // for the rest; only an earlier deadline re-arms the timer. Each request
  // moves both deadlines several times, and every re-arming would leave a
  // cancelled wait to run.
  struct Deadline {
    explicit Deadline(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    steady::time_point at = steady::time_point::max();          // max: none
    steady::time_point waitingFor = steady::time_point::max();  // the pending wait's end; max: none
    std::uint64_t generation = 0;                               // tells a replaced wait from the pending one
  };
  void setDeadline(Deadline& d, steady::time_point when);
  static void clearDeadline(Deadline& d) { d.at = steady::time_point::max(); }
  void waitForDeadline(Deadline& d, steady::time_point until);
  // The read deadline (request, idle or linger) or the write deadline passed.
  void deadlinePassed(const Deadline& d);
  void armReadTimer(steady::time_point when) { setDeadline(readDeadline_, when); }
  void disarmReadTimer() { clearDeadline(readDeadline_); }
  void armStallTimer() { setDeadline(stallDeadline_, steady::now() + opts_.stallTimeout); }
  void disarmStallTimer() { clearDeadline(stallDeadline_); }

  HTTPServer::Impl& server_;
  const HTTPServerOptions& opts_;
  const std::uint64_t id_;
  const asio::any_io_executor executor_;
  tcp::socket socket_;
  Deadline readDeadline_;   // request deadline, idle limit, linger
  Deadline stallDeadline_;  // write progress
  const std::string remoteAddr_;  // the client's address, as accept gave it

  State state_ = State::kReading;
  bool readPending_ = false;
  bool requestClock_ = false;  // the current request's read deadline runs
  bool peerClosed_ = false;    // the client's side of the stream ended

  // The request being read: the reader holds the bytes received and not yet
  // consumed (in_ names them) and the parser.
  RequestReader reader_;
  std::string& in_ = reader_.Input();
  std::shared_ptr<Request> request_;

  // The request being answered.
  std::shared_ptr<Exchange> exchange_;
  bool closeAfter_ = false;
  bool finishPending_ = false;

  struct PendingWrite {
    std::string data;
    std::size_t done = 0;
    WriteTicket ticket;
  };
  // The front one is being written whenever the queue is not empty, so an
  // element must not move while others are added. A list rather than a
  // deque: a deque takes a 512-byte block as it is made, which every open
  // connection would hold while it writes nothing.
  std::list<PendingWrite> writes_;
};

namespace {

// The response writer a handler gets. A blocking handler's writer lives on the
// handler's thread and reaches the connection only by posting to its loop; a
// coroutine handler's writer lives on the connection's loop and queues its
// output there directly.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(const HTTPServer::Impl& server, std::shared_ptr<Connection> conn, std::shared_ptr<Exchange> exchange,
             const Request& req, bool closeAfter)
      : server_(server),
        conn_(std::move(conn)),
        exchange_(std::move(exchange)),
        headRequest_(req.Method == "HEAD"),
        http10_(req.ProtoMinor == 0),
        closeAfter_(closeAfter),
        header_(server.options().fixedHeaders) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
    sent_ = header_;  // later header changes do not reach the client
  }

  Error Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (exchange_->Dead()) return Error::New(kConnClosed);
    if (!bodyAllowedForStatus(status_)) {
      return Error::New("http: request method or response status code does not allow body");
    }
    written_ += data.size();
    if (!headRequest_) body_.append(data);
    return Error();
  }

  bool CanFlush() const override { return true; }

  void Flush() override {
    std::string out = takeFlushOutput();
    if (out.empty()) return;
    if (exchange_->OnLoop()) {
      conn_->QueueWrite(std::move(out));  // a coroutine that cannot wait
      return;
    }
    if (!send(std::move(out))) exchange_->MarkDead();
  }

  Awaitable<Error> FlushAsync() override {
    if (!exchange_->OnLoop()) {
      Flush();
      co_return exchange_->Dead() ? Error::New(kConnClosed) : Error();
    }
    std::string out = takeFlushOutput();
    // Written at once when the socket takes it all: no wait and no loop turn.
    if (!out.empty() && !conn_->WriteNow(out)) {
      const bool ok = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
          [this, &out](auto handler) {
            auto executor = conn_->executor();
            conn_->QueueWrite(std::move(out), WriteTicket([executor, h = std::move(handler)](bool ok) mutable {
                                asio::post(executor, [h = std::move(h), ok]() mutable { std::move(h)(ok); });
                              }));
          },
          asio::use_awaitable);
      if (!ok) exchange_->MarkDead();
    }
    co_return exchange_->Dead() ? Error::New(kConnClosed) : Error();
  }

  // After the handler returned: the rest of the response and whether the
  // connection closes after it.
  std::pair<std::string, bool> Finish() {
    if (status_ == 0) WriteHeader(200);
    if (exchange_->Dead()) return {std::string(), true};
    std::string out = headSent_ ? std::string() : head(Framing::kLength);
    appendBody(out);
    if (chunked_) out += "0\r\n\r\n";
    return {std::move(out), closeAfter_};
  }

 private:
  enum class Framing { kLength, kChunked, kNone };

  // What a flush sends: the head the first time (choosing the framing), then
  // the body written since the last flush. Empty once the client is gone.
  std::string takeFlushOutput() {
    if (status_ == 0) WriteHeader(200);
    if (exchange_->Dead()) return std::string();
    std::string out;
    if (!headSent_) {
      const bool body = bodyAllowedForStatus(status_) && !headRequest_;
      // HTTP/1.0 has no chunked framing: the body runs to the close.
      chunked_ = body && !http10_;
      if (body && http10_) closeAfter_ = true;
      out = head(chunked_ ? Framing::kChunked : Framing::kNone);
      headSent_ = true;
      // Neither is read again (changes have no effect now), and a stream
      // would hold both to its end.
      sent_ = Headers();
      header_ = Headers();
    }
    appendBody(out);
    return out;
  }

  void appendBody(std::string& out) {
    if (body_.empty()) return;
    if (chunked_) {
      char size[20];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
      if (out.empty()) {
        // The body's own room carries the chunk, its size line put in front,
        // rather than a copy: a stream then holds no room between events.
        body_.insert(0, size, static_cast<std::size_t>(n));
        body_ += "\r\n";
        out = std::exchange(body_, std::string());
        return;
      }
      out += size;
      out += body_;
      out += "\r\n";
    } else {
      out += body_;
    }
    body_.clear();
  }

  // Status line and header fields. The server owns framing and connection
  // management, so the handler's Content-Length, Transfer-Encoding and
  // Connection fields are replaced (a "Connection: close" is honoured, and a
  // "Connection: keep-alive" is kept while the connection stays open, as
  // event streams announce it).
  std::string head(Framing framing) {
    if (HasHeaderToken(sent_.Values("Connection"), "close") || server_.ClosesConnections()) closeAfter_ = true;
    std::string out;
    out.reserve(256);  // the usual status line and fields, in one allocation
    appendStatusLine(out, status_);
    auto field = [&out](std::string_view name, std::string_view value) { appendField(out, name, value); };
    const std::string handlerLength = sent_.Get("Content-Length");
    for (const auto& [name, value] : sent_.Fields()) {
      if (!IsHTTPToken(name) || EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding") ||
          EqualFoldASCII(name, "Connection")) {
        continue;
      }
      field(name, value);
    }
    if (!sent_.Has("Date")) field("Date", httpDate());
    const bool bodyAllowed = bodyAllowedForStatus(status_);
    if (bodyAllowed && written_ > 0 && !sent_.Has("Content-Type")) {
      field("Content-Type", "text/plain; charset=utf-8");
    }
    if (framing == Framing::kChunked) {
      field("Transfer-Encoding", "chunked");
    } else if (framing == Framing::kLength && bodyAllowed) {
      // A HEAD answer may announce the length of the body it leaves out.
      const bool keepHandlerLength = headRequest_ && written_ == 0 && !handlerLength.empty() &&
                                     handlerLength.find_first_not_of("0123456789") == std::string::npos;
      if (keepHandlerLength) {
        field("Content-Length", handlerLength);
      } else if (!headRequest_ || written_ > 0) {
        field("Content-Length", std::to_string(written_));
      }
    }
    if (closeAfter_) {
      field("Connection", "close");
    } else if (http10_ || HasHeaderToken(sent_.Values("Connection"), "keep-alive")) {
      field("Connection", "keep-alive");
    }
    out.append("\r\n");
    return out;
  }

  // Hands `data` to the connection and waits until it reached the socket.
  bool send(std::string data) {
    asio::post(conn_->executor(), [conn = conn_, data = std::move(data), ticket = WriteTicket(&wait_)]() mutable {
      conn->QueueWrite(std::move(data), std::move(ticket));
    });
    return wait_.Wait();
  }

  const HTTPServer::Impl& server_;
  const std::shared_ptr<Connection> conn_;
  const std::shared_ptr<Exchange> exchange_;
  const bool headRequest_;
  const bool http10_;
  bool closeAfter_;
  Headers header_;
  Headers sent_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  std::string body_;         // written, not yet sent
  std::uint64_t written_ = 0;  // body bytes the handler wrote in total
  WriteWait wait_;
};

void runHandler(const HTTPServer::Impl& server, const std::shared_ptr<Connection>& conn,
                const std::shared_ptr<Exchange>& exchange, const std::shared_ptr<Request>& req, bool closeAfter) {
  ConnWriter w(server, conn, exchange, *req, closeAfter);
  const Handler& handler = server.options().handler;
  bool failed = false;
  try {
    handler(w, *req);
  } catch (...) {
    // The middleware chain normally catches first; a failure escaping it
    // leaves the response in an unknown state, so the connection goes.
    failed = true;
  }
  // The request is over for everything the handler started.
  exchange->Cancel();
  if (failed) {
    asio::post(conn->executor(), [conn] { conn->Close(); });
    return;
  }
  auto [rest, close] = w.Finish();
  asio::post(conn->executor(), [conn, rest = std::move(rest), close = close]() mutable {
    conn->FinishExchange(std::move(rest), close);
  });
}

// The coroutine counterpart of runHandler, on the connection's loop.
Awaitable<void> runAsyncHandler(HTTPServer::Impl& server, std::shared_ptr<Connection> conn,
                                std::shared_ptr<Exchange> exchange, std::shared_ptr<Request> req, bool closeAfter) {
  ConnWriter w(server, conn, exchange, *req, closeAfter);
  bool failed = false;
  try {
    co_await server.options().asyncHandler(w, *req);
  } catch (...) {
    failed = true;  // as for a blocking handler
  }
  exchange->Cancel();
  if (failed) {
    conn->Close();
  } else {
    auto [rest, close] = w.Finish();
    conn->FinishExchange(std::move(rest), close);
  }
  server.HandlerEnded();
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection: reading.

void Connection::Start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);  // stream events go out one by one
  socket_.non_blocking(true, ec);               // reads happen once the socket is readable
  // The first request's time runs from accept.
  requestClock_ = true;
  armReadTimer(steady::now() + opts_.readTimeout);
  process();
}

namespace {

// The read buffer of the calling loop thread, shared by its connections. A
// connection waits for its socket to become readable and only then reads, at
// once and into this buffer, so an open connection holds no read buffer of its
// own while it waits, which most do most of the time (kept-alive connections
// between requests, streams whose client sends nothing).
char* loopReadBuffer() {
  thread_local std::array<char, kReadChunk> buffer;
  return buffer.data();
}

}  // namespace

void Connection::readMore() {
  if (readPending_ || state_ == State::kClosed) return;
  readPending_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec) {
      self->onRead(ec, nullptr, 0);
      return;
    }
    char* buffer = loopReadBuffer();
    const std::size_t n = self->socket_.read_some(asio::buffer(buffer, kReadChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      self->readPending_ = false;  // readiness that went away: wait again
      self->readMore();
      return;
    }
    self->onRead(ec, buffer, n);
  });
}

void Connection::onRead(error_code ec, const char* data, std::size_t n) {
  readPending_ = false;
  switch (state_) {
    case State::kClosed:
      return;
    case State::kReading:
      if (ec) {
        Close();
        return;
      }
      in_.append(data, n);
      process();
      return;
    case State::kHandling:
      // The handler runs: the read only watches for the client leaving. End
      // of stream or an error (a half-close too) ends the request's context.
      if (ec) {
        peerClosed_ = true;
        cancelExchange();
        return;
      }
      // Keep what may be the next pipelined request; when this connection
      // closes after the response anyway, the bytes are of no use.
      if (!closeAfter_) in_.append(data, n);
      if (in_.size() < kMaxPipelined) readMore();
      return;
    case State::kLingering:
      if (ec) {
        Close();
        return;
      }
      readMore();
      return;
  }
}

// Parses what has arrived for the current request and runs it when complete.
void Connection::process() {
  if (state_ != State::kReading) return;
  if (!reader_.InRequest()) {
    if (!reader_.SkipBlankLines()) {
      readMore();
      return;
    }
    if (!requestClock_) {
      requestClock_ = true;
      armReadTimer(steady::now() + opts_.readTimeout);
    }
    switch (reader_.ReadHead()) {
      case RequestReader::Step::kHead:
        break;
      case RequestReader::Step::kRefuse:
        refuseRequest(reader_.RefuseStatus());
        return;
      default:
        readMore();
        return;
    }
    if (!beginRequest()) {
      refuseRequest(400);
      return;
    }
  }
  switch (reader_.ReadBody()) {
    case RequestReader::Step::kTooLarge:
      request_->Body = std::make_unique<TruncatedBodyReader>(reader_.TakeBody());
      closeAfter_ = true;  // the rest of the body is still on the wire
      dispatch();
      return;
    case RequestReader::Step::kDone:
      request_->Body = std::make_unique<StringBodyReader>(reader_.TakeBody());
      dispatch();
      return;
    case RequestReader::Step::kRefuse:
      refuseRequest(reader_.RefuseStatus());
      return;
    default:
      readMore();
      return;
  }
}

// Builds the Request from the head the reader accepted.
bool Connection::beginRequest() {
  const RequestHeadScan& head = reader_.Head();
  const auto& msg = reader_.Message();
  auto req = std::make_shared<Request>();
  req->Method = std::string(msg.method_string());
  req->Target = std::string(msg.target());
  if (!SplitRequestTarget(req->Method, req->Target, req->Path, req->RawQuery)) return false;
  req->ProtoMinor = msg.version() % 10;
  // Room for exactly the fields that came: the request holds them to its end.
  req->Header.Reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req->Header.Add(stdView(f.name_string()), std::string(f.value()));
  req->ContentLength = head.chunked ? -1 : static_cast<std::int64_t>(head.contentLength.value_or(0));
  req->RemoteAddr = remoteAddr_;
  closeAfter_ = !msg.keep_alive();
  request_ = std::move(req);

  // A client that waits for permission before sending its body gets it now,
  // unless the body will not be read.
  const bool hasBody = head.chunked || head.contentLength.value_or(0) > 0;
  if (hasBody && !reader_.DeclaredTooLarge() && request_->ProtoMinor >= 1 &&
      EqualFoldASCII(request_->Header.Get("Expect"), "100-continue")) {
    QueueWrite("HTTP/1.1 100 Continue\r\n\r\n");
  }
  return true;
}

// The request has been read, or refused: no more read deadline or parser.
void Connection::endReading() {
  state_ = State::kHandling;
  disarmReadTimer();
  reader_.EndRequest();
}

void Connection::dispatch() {
  endReading();
  if (server_.ClosesConnections()) closeAfter_ = true;
  const bool onLoop = static_cast<bool>(opts_.asyncHandler);
  exchange_ = std::make_shared<Exchange>(onLoop);
  request_->ctx = exchange_->ctx();
  if (closeAfter_) in_.clear();
  // With nothing pipelined, the input's room is let go: a stream would hold
  // it to its end (the next request's bytes get room of their own).
  if (in_.empty()) std::string().swap(in_);
  // Watch for the client leaving while the handler runs.
  if (in_.size() < kMaxPipelined) readMore();

  if (onLoop) {
    server_.HandlerStarted();
    asio::co_spawn(executor_, runAsyncHandler(server_, shared_from_this(), exchange_, std::move(request_), closeAfter_),
                   asio::detached);
    return;
  }

  auto task = [self = shared_from_this(), exchange = exchange_, req = std::move(request_),
               closeAfter = closeAfter_] { runHandler(self->server_, self, exchange, req, closeAfter); };
  if (!server_.pool().Submit(std::move(task))) Close();
}

void Connection::refuseRequest(int status) {
  endReading();
  request_.reset();
  in_.clear();
  FinishExchange(refusal(status, opts_.fixedHeaders), true);
}

// ---------------------------------------------------------------------------
// Connection: writing.

void Connection::QueueWrite(std::string data, WriteTicket ticket) {
  if (state_ == State::kClosed) return;  // the dropped ticket reports failure
  const bool idle = writes_.empty();
  writes_.push_back(PendingWrite{std::move(data), 0, std::move(ticket)});
  if (idle) writeNext();
}

void Connection::writeNext() {
  while (!writes_.empty() && writes_.front().done == writes_.front().data.size()) {
    writes_.front().ticket.Done(true);
    writes_.pop_front();
  }
  if (writes_.empty()) {
    disarmStallTimer();
    if (finishPending_) completeExchange();
    return;
  }
  armStallTimer();
  const PendingWrite& w = writes_.front();
  socket_.async_write_some(asio::buffer(w.data.data() + w.done, w.data.size() - w.done),
                           [self = shared_from_this()](error_code ec, std::size_t n) { self->onWrite(ec, n); });
}

bool Connection::WriteNow(std::string& data) {
  // A socket that is not in non-blocking mode would block the loop.
  if (state_ == State::kClosed || !writes_.empty() || data.empty() || !socket_.non_blocking()) return false;
  error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(data), ec);
  if (ec) return false;  // would block or failed: the queued write waits or reports it
  data.erase(0, n);
  return data.empty();
}

void Connection::onWrite(error_code ec, std::size_t n) {
  if (state_ == State::kClosed) return;
  if (ec) {
    Close();
    return;
  }
  writes_.front().done += n;
  writeNext();
}

void Connection::FinishExchange(std::string data, bool closeAfter) {
  if (state_ != State::kHandling) return;
  closeAfter_ = closeAfter_ || closeAfter;
  finishPending_ = true;
  QueueWrite(std::move(data));
}

// The response is on the wire: read the next request or close.
void Connection::completeExchange() {
  finishPending_ = false;
  exchange_.reset();  // its handler already ended the context
  if (peerClosed_) {
    Close();
    return;
  }
  if (closeAfter_ || server_.ClosesConnections()) {
    lingerClose();
    return;
  }
  state_ = State::kReading;
  requestClock_ = false;
  armReadTimer(steady::now() + opts_.idleTimeout);
  process();
}

// ---------------------------------------------------------------------------
// Connection: closing and timers.

// Ends the running request's context. A blocking handler's stop callbacks
// belong to its side (they may take locks a handler holds while it flushes and
// so waits for this thread), so they run on a pool thread, never here; a
// coroutine handler's only post to the loop, so they run here at once.
void Connection::cancelExchange() {
  if (!exchange_) return;
  auto exchange = exchange_;
  if (exchange->OnLoop()) {
    exchange->Cancel();
    return;
  }
  if (!server_.pool().Submit([exchange] { exchange->Cancel(); })) exchange->Cancel();
}

void Connection::lingerClose() {
  state_ = State::kLingering;
  in_.clear();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  armReadTimer(steady::now() + kLinger);
  readMore();
}

void Connection::CloseIfIdle() {
  if (state_ == State::kReading && !reader_.InRequest() && in_.empty()) Close();
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  // The pending waits end now, and with them their hold on the connection.
  for (Deadline* d : {&readDeadline_, &stallDeadline_}) {
    clearDeadline(*d);
    ++d->generation;
    d->waitingFor = steady::time_point::max();
    d->timer.cancel();
  }
  error_code ec;
  socket_.close(ec);
  if (exchange_) {
    exchange_->MarkDead();
    cancelExchange();
    exchange_.reset();
  }
  writes_.clear();  // their tickets report failure
  reader_.EndRequest();
  request_.reset();
  in_.clear();
  server_.Forget(id_);
}

void Connection::setDeadline(Deadline& d, steady::time_point when) {
  d.at = when;
  if (d.waitingFor > when) waitForDeadline(d, when);  // otherwise the pending wait ends first
}

void Connection::waitForDeadline(Deadline& d, steady::time_point until) {
  const std::uint64_t generation = ++d.generation;
  d.waitingFor = until;
  d.timer.expires_at(until);  // a wait still pending ends as replaced
  d.timer.async_wait([self = shared_from_this(), &d, generation](error_code ec) {
    if (generation != d.generation) return;  // replaced by a nearer deadline
    d.waitingFor = steady::time_point::max();
    if (ec || d.at == steady::time_point::max() || self->state_ == State::kClosed) return;
    if (steady::now() < d.at) {
      self->waitForDeadline(d, d.at);  // moved later meanwhile
      return;
    }
    d.at = steady::time_point::max();
    self->deadlinePassed(d);
  });
}

void Connection::deadlinePassed(const Deadline& d) {
  if (&d == &readDeadline_) {
    // Request deadline, idle limit or linger: no answer is owed.
    if (state_ == State::kReading || state_ == State::kLingering) Close();
    return;
  }
  if (!writes_.empty()) Close();  // the client stopped reading
}

// ---------------------------------------------------------------------------
// HTTPServer::Impl

namespace {

HTTPServerOptions normalized(HTTPServerOptions o) {
  if (o.ioThreads < 1) o.ioThreads = 1;
  return o;
}

std::unique_ptr<EventLoops> ownLoopsFor(const HTTPServerOptions& o) {
  return o.loops != nullptr ? nullptr : std::make_unique<EventLoops>(o.ioThreads);
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

const char* const kServerClosed = kServerClosedText;

}  // namespace

HTTPServer::Impl::Impl(HTTPServerOptions options)
    : opts_(normalized(std::move(options))),
      ownLoops_(ownLoopsFor(opts_)),
      loops_(opts_.loops != nullptr ? *opts_.loops : *ownLoops_),
      acceptor_(loops_.Loop(0)),
      acceptRetry_(loops_.Loop(0)),
      pool_(opts_.handlerIdleExit) {
  MutexLock lock(&mu_);
  port_ = opts_.port;
}

Error HTTPServer::Impl::Listen() {
  {
    MutexLock lock(&mu_);
    if (ShuttingDown()) return Error::New(kServerClosed);
    if (listening_) return Error();
  }
  const std::string host = opts_.host.empty() ? "0.0.0.0" : opts_.host;
  const std::string addr = joinHostPort(host, opts_.port);
  auto fail = [&addr](const char* op, const error_code& ec) {
    return Error::New("listen tcp " + addr + ": " + op + ": " + lowerFirst(ec.message()));
  };
  if (opts_.port < 0 || opts_.port > 65535) return Error::New("listen tcp " + addr + ": invalid port");
  error_code ec;
  tcp::endpoint endpoint;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(ip, static_cast<unsigned short>(opts_.port));
  } else {
    // A name lookup may block, so it runs before mu_ is taken.
    tcp::resolver resolver(loops_.Loop(0));
    auto found = resolver.resolve(host, std::to_string(opts_.port), ec);
    if (ec || found.empty()) return fail("lookup", ec ? ec : asio::error::host_not_found);
    endpoint = found.begin()->endpoint();
  }
  MutexLock lock(&mu_);
  if (ShuttingDown()) return Error::New(kServerClosed);
  if (listening_) return Error();  // a concurrent call won
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    const Error err = fail("bind", ec);
    acceptor_.close(ec);
    return err;
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const Error err = fail("listen", ec);
    acceptor_.close(ec);
    return err;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  listening_ = true;
  if (ownLoops_) {
    ownLoops_->Start();
    loopsRunning_ = true;
  }
  return Error();
}

int HTTPServer::Impl::Port() const {
  MutexLock lock(&mu_);
  return port_;
}

Error HTTPServer::Impl::startAccepting() {
  if (serving_) return Error::New("http: Server already serving");
  serving_ = true;
  asio::post(loops_.Loop(0), [this] { accept(); });
  return Error();
}

Error HTTPServer::Impl::StartServing() {
  if (Error err = Listen(); !err.ok()) return err;
  MutexLock lock(&mu_);
  if (ShuttingDown()) return Error::New(kServerClosed);
  return startAccepting();
}

Error HTTPServer::Impl::Serve() {
  if (Error err = Listen(); !err.ok()) return err;
  MutexLock lock(&mu_);
  if (!ShuttingDown()) {
    if (Error err = startAccepting(); !err.ok()) return err;
  }
  ++serveCalls_;
  while (!ShuttingDown()) changed_.WaitUntil(steady::now() + std::chrono::seconds(1));
  --serveCalls_;
  changed_.SignalAll();
  return Error::New(kServerClosed);
}

void HTTPServer::Impl::accept() {
  if (!acceptor_.is_open()) return;
  asio::io_context& io = loops_.Loop(nextIO_);
  nextIO_ = (nextIO_ + 1) % loops_.Size();
  acceptor_.async_accept(io, acceptPeer_,
                         [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HTTPServer::Impl::onAccept(error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors or a connection reset before accept: try again soon.
    acceptRetry_.expires_after(std::chrono::milliseconds(50));
    acceptRetry_.async_wait([this](error_code e) {
      if (!e) accept();
    });
    return;
  }
  std::shared_ptr<Connection> conn;
  {
    MutexLock lock(&mu_);
    if (ShuttingDown()) {
      socket.close(ec);
      return;
    }
    const std::uint64_t id = ++nextConnID_;
    conn = std::make_shared<Connection>(*this, id, std::move(socket), acceptPeer_);
    conns_.emplace(id, conn);
  }
  // Started right here when the connection's loop is this one.
  asio::dispatch(conn->executor(), [conn] { conn->Start(); });
  accept();
}

void HTTPServer::Impl::closeAcceptor() {
  error_code ec;
  acceptor_.close(ec);
  acceptRetry_.cancel();
}

// Only a shutdown waits for connections and handlers to go (and it sets
// shuttingDown_ under mu_ before it waits), so while serving nobody is woken:
// a wake-up per request would cost a thread switch per request.
void HTTPServer::Impl::Forget(std::uint64_t id) {
  MutexLock lock(&mu_);
  conns_.erase(id);
  if (ShuttingDown()) changed_.SignalAll();
}

void HTTPServer::Impl::beginShutdown(void (Connection::*op)()) {
  std::vector<std::shared_ptr<Connection>> conns;
  bool running;
  {
    MutexLock lock(&mu_);
    shuttingDown_.store(true);
    changed_.SignalAll();
    running = listening_;
    for (auto& [id, weak] : conns_) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  if (!running) return;
  asio::post(loops_.Loop(0), [this] { closeAcceptor(); });
  for (auto& c : conns) asio::post(c->executor(), [c, op] { ((*c).*op)(); });
}

bool HTTPServer::Impl::awaitConnections(const Context& ctx) {
  std::stop_callback wake(ctx.StopToken(), [this] {
    MutexLock lock(&mu_);
    changed_.SignalAll();
  });
  // ctx.Done() may end the context itself and run `wake` on this thread, so
  // it is asked only while mu_ is not held.
  while (!ctx.Done()) {
    MutexLock lock(&mu_);
    if (conns_.empty()) return true;
    changed_.WaitUntil(steady::now() + std::chrono::milliseconds(100));
  }
  MutexLock lock(&mu_);
  return conns_.empty();
}

Error HTTPServer::Impl::Shutdown(const Context& ctx) {
  beginShutdown(&Connection::CloseIfIdle);
  if (awaitConnections(ctx)) return Error();
  Error err = ctx.Err();
  return err.ok() ? Error::DeadlineExceeded() : err;
}

void HTTPServer::Impl::Destroy() {
  beginShutdown(&Connection::Close);
  // Closing is immediate on each I/O thread; the bound only guards against a
  // stuck thread.
  {
    auto bounded = WithTimeout(Context(), std::chrono::seconds(10));
    (void)awaitConnections(bounded);
  }
  // Handlers see their contexts ended and their writes failing; wait for them.
  pool_.Stop();
  {
    MutexLock lock(&mu_);
    const auto giveUp = steady::now() + std::chrono::seconds(10);
    while (coroutines_ > 0 && steady::now() < giveUp) changed_.WaitUntil(steady::now() + std::chrono::milliseconds(100));
  }
  {
    // A Serve() caller still returning must be out before the server goes.
    MutexLock lock(&mu_);
    while (serveCalls_ > 0) changed_.WaitUntil(steady::now() + std::chrono::milliseconds(100));
  }
  bool listening;
  {
    MutexLock lock(&mu_);
    listening = listening_;
  }
  if (ownLoops_) {
    ownLoops_->Stop();
  } else if (listening) {
    // The loops outlive the server: its acceptor must be closed on loop 0
    // before it goes. (The owner stops the loops only after the server.)
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(loops_.Loop(0), [this, closed] {
      closeAcceptor();
      closed->set_value();
    });
    (void)closed->get_future().wait_for(std::chrono::seconds(10));
  }
}

void HTTPServer::Impl::HandlerStarted() {
  MutexLock lock(&mu_);
  ++coroutines_;
}

void HTTPServer::Impl::HandlerEnded() {
  MutexLock lock(&mu_);
  --coroutines_;
  if (ShuttingDown()) changed_.SignalAll();  // see Forget
}

// ---------------------------------------------------------------------------

HTTPServer::HTTPServer(HTTPServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HTTPServer::~HTTPServer() { impl_->Destroy(); }

Error HTTPServer::Listen() { return impl_->Listen(); }

int HTTPServer::Port() const { return impl_->Port(); }

Error HTTPServer::Serve() { return impl_->Serve(); }

Error HTTPServer::StartServing() { return impl_->StartServing(); }

Error HTTPServer::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

void HTTPServer::BeginDrain() { impl_->BeginDrain(); }

}  // namespace orvane::platform
