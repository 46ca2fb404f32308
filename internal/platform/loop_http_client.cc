#include "internal/platform/loop_http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/http_client_common.h"

namespace orvane::platform {
namespace detail {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

namespace {
// Easy handles a loop keeps for later exchanges, and how often it lets go of
// those that no exchange needed since the last look: after a burst of load
// the pool shrinks back within two periods instead of holding its peak.
constexpr std::size_t kMaxIdleHandles = 64;
constexpr std::chrono::seconds kIdlePrunePeriod{2};
// Idle connections a loop keeps (curl's connection cache of the multi), and
// for how long one may stay idle before it is closed instead of reused.
constexpr long kMaxConnects = 64;
constexpr long kMaxIdleSeconds = 90;

Error closedError() { return Error::New("http: read on closed response body"); }
Error loopGoneError() { return Error::New("http: event loop shut down"); }
}  // namespace

class LoopExchange;

// One pooled easy handle and what curl reads from while it runs a transfer.
// Owned by its loop (and by the exchange it is lent to); curl's callbacks
// find the exchange through `owner`, which is cleared the moment the exchange
// gives the handle back, so a callback never reaches a gone exchange.
struct Handle {
  Handle() : easy(curl_easy_init()) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (resolve != nullptr) curl_slist_free_all(resolve);
  }

  CURL* const easy;
  RequestBuffers request;
  curl_slist* resolve = nullptr;  // CURLOPT_RESOLVE: the addresses looked up on the loop
  // What the options were last set for (see Hook): the method and "body"
  // when there was one, empty when they are not kept; and the buffer size,
  // none while the handle is as curl_easy_init left it.
  std::string optionsShape;
  std::optional<std::size_t> optionsBuffer;
  LoopExchange* owner = nullptr;
  // Bumped whenever the handle goes back to the pool: deferred work for one
  // transfer compares it so that it never touches the next.
  std::uint64_t lease = 0;
  bool inMulti = false;
  bool paused = false;         // the write callback paused the transfer
  bool unpausePosted = false;  // an unpause waits in the loop's queue
  // Given up by its exchange just before its end: the rest of the body is
  // discarded for a moment so that the connection stays reusable.
  bool draining = false;
  std::size_t discarded = 0;
  std::unique_ptr<asio::steady_timer> drainTimer;
};

// A socket curl opened through the loop: an Asio socket, so that readiness is
// awaited by the loop's reactor; curl does the reading and writing itself.
struct Socket {
  explicit Socket(asio::io_context& ioc) : sock(ioc) {}
  tcp::socket sock;
  curl_socket_t fd = CURL_SOCKET_BAD;
  int want = 0;          // CURL_POLL_IN / CURL_POLL_OUT, as curl last asked
  bool reading = false;  // a wait for readability is pending
  bool writing = false;
  bool closed = false;
};

// CurlLoop: the one curl multi handle of one io_context, an Asio service of
// it (use_service<CurlLoop>). Runs on the loop's thread only: every call into
// curl is made by it or by the loop's exchanges, never from inside one of
// curl's callbacks (the callbacks only record and schedule; removal and
// unpausing are deferred when they could be reached from one). No exception
// unwinds through curl: each callback is guarded (GuardCallback), so one that
// escapes stops the transfer and ends the process from the loop.
//
// Shut down with its io_context: exchanges still alive are detached (they
// fail from then on and never touch the loop again), transfers removed, the
// multi handle and its kept connections closed.
class CurlLoop final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit CurlLoop(asio::io_context& ioc);
  ~CurlLoop() override;

  asio::io_context& Loop() { return ioc_; }
  tcp::resolver& Resolver() { return resolver_; }

  void Register(LoopExchange* ex) { exchanges_.insert(ex); }
  void Unregister(LoopExchange* ex) { exchanges_.erase(ex); }

  // An easy handle, lent until Abandon or the end of its transfer. Its
  // options may be those of its last transfer: Hook sees to them.
  std::shared_ptr<Handle> Take();
  // Readies the handle for a transfer of `method`, with a body or none:
  // points its callbacks at the loop and its exchange, sets the buffer size
  // and the looked-up addresses (empty: none). A handle whose last transfer
  // had the same method, body or none, and buffer size, and no looked-up
  // addresses, keeps its options (the request's own, each of which differs
  // between two such transfers, are all set again); any other is reset
  // first. A reset costs more than the rest of the setting up.
  void Hook(Handle& h, const std::string& method, bool body, std::size_t bufferSize,
            const std::string& resolveEntry);
  // Starts the transfer. Called outside curl, it runs the transfer's first
  // steps before returning, which may already end it (the exchange hears of
  // that as it would from the loop); `h` is taken by value since that resets
  // the exchange's own pointer.
  Error Add(std::shared_ptr<Handle> h);
  // The exchange gives the handle up before its transfer ended. With `drain`
  // the transfer may run on for kDrainWait (at most kDrainMaxBytes, counting
  // `discarded` already) to keep its connection; otherwise it is removed now,
  // which closes the connection.
  void Abandon(const std::shared_ptr<Handle>& h, bool drain, std::size_t discarded);
  // Resumes a paused transfer from the loop's queue.
  void Unpause(const std::shared_ptr<Handle>& h);

 private:
  void shutdown() override;

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int onCloseSocket(void* self, curl_socket_t fd);
  static int onPrereq(void* handle, char* remoteIP, char* localIP, int remotePort, int localPort);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* handle);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* handle);

  // Starts the waits curl asked for on `s` that are not pending yet.
  void arm(const std::shared_ptr<Socket>& s);
  void onReady(const std::shared_ptr<Socket>& s, int flag, const boost::system::error_code& ec);
  void socketAction(curl_socket_t fd, int events);
  // Runs curl's timer from the loop's queue, unless a later one replaced it.
  void postTimeout(std::uint64_t generation);
  // Hands finished transfers to their exchanges and their handles back.
  void collectDone();
  void remove(Handle& h);
  void recycle(const std::shared_ptr<Handle>& h);
  void finishAbandoned(const std::shared_ptr<Handle>& h) {
    remove(*h);
    recycle(h);
  }
  // Frees the idle handles that stayed idle for a whole period.
  void armPrune();
  void prune();

  asio::io_context& ioc_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;  // curl's timer (CURLMOPT_TIMERFUNCTION)
  std::uint64_t timerGeneration_ = 0;
  // While Add is in curl from outside it: the generation of an "at once"
  // timer curl asked for meanwhile, which Add runs when curl has returned.
  bool adding_ = false;
  std::uint64_t dueAfterAdd_ = 0;
  tcp::resolver resolver_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<Handle*, std::shared_ptr<Handle>> lent_;
  std::vector<std::shared_ptr<Handle>> idle_;  // most recently used last
  // The fewest idle handles since the last prune: that many were not needed.
  std::size_t idleLowWater_ = 0;
  asio::steady_timer pruneTimer_;
  bool pruneArmed_ = false;
  std::unordered_set<LoopExchange*> exchanges_;
  int depth_ = 0;  // > 0 while a call into curl runs
  bool shutDown_ = false;
};

// LoopExchange: one request and its answer on one loop, from sending to the
// end of the body. Shared by the response and a coroutine waiting in it; runs
// on the loop's thread only, except the context's stop callback, which only
// posts to the loop.
class LoopExchange : public std::enable_shared_from_this<LoopExchange> {
 public:
  LoopExchange(CurlLoop& loop, Context ctx, Target target, const LoopHTTPClient::Options& options)
      : loop_(&loop),
        ctx_(std::move(ctx)),
        target_(std::move(target)),
        timeout_(options.Timeout),
        connectTimeout_(options.ConnectTimeout),
        bufferSize_(options.BufferSize) {
    wake_.emplace(loop.Loop());
    loop.Register(this);
  }
  LoopExchange(const LoopExchange&) = delete;
  LoopExchange& operator=(const LoopExchange&) = delete;
  ~LoopExchange() {
    Close();
    if (loop_ != nullptr) loop_->Unregister(this);
  }

  // Once shared: from now on the context's end reaches the exchange.
  void WatchContext() { stop_.emplace(ctx_.StopToken(), StopPost{weak_from_this(), loop_->Loop().get_executor()}); }
  // Looks the host up (a name), starts the transfer and waits for the head.
  Awaitable<Error> Send(HTTPClientRequest req);
  Awaitable<Result<std::string_view>> ReadSome();
  // A coroutine that holds the exchange from its start, so that it stays
  // valid whatever happens to the response while it waits (one frame where a
  // wrapper would add a second: an open stream holds it while it waits).
  static Awaitable<bool> WaitReadable(std::shared_ptr<LoopExchange> self, steady::time_point until);
  void Close();
  std::size_t Buffered() const { return buf_.size(); }

  // The status and the header fields as they arrive.
  HeaderParser head;

  // From the loop's curl callbacks and its shutdown.
  void OnConnected() { connected_ = true; }
  std::size_t OnHeader(const char* data, std::size_t len) {
    const bool before = head.done;
    const std::size_t n = head.OnLine(data, len);
    if (head.done && !before) wake();
    return n;
  }
  std::size_t OnBody(Handle& h, const char* data, std::size_t len) {
    if (buf_.size() >= kMaxBuffered) {
      h.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    buf_.append(data, len);
    wake();
    return len;
  }
  void OnDone(CURLcode code, long osErrno, std::string detail) {
    finished_ = true;
    result_ = code;
    osErrno_ = osErrno;
    detail_ = std::move(detail);
    handle_.reset();
    stop_.reset();
    wake();
  }
  void Detach() {
    stop_.reset();
    if (err_.ok() && !finished_) err_ = loopGoneError();
    handle_.reset();
    wake_.reset();
    loop_ = nullptr;
  }

 private:
  // The context's stop callback: may run on any thread, so it only posts.
  struct StopPost {
    std::weak_ptr<LoopExchange> exchange;
    asio::io_context::executor_type loop;
    void operator()() const {
      asio::post(loop, [exchange = exchange] {
        if (auto ex = exchange.lock()) ex->onContextEnded();
      });
    }
  };

  void onContextEnded() {
    if (closed_ || finished_ || !err_.ok()) return;
    err_ = ctx_.Done() ? ctx_.Err() : Error::Canceled();
    release(false, 0);
    wake();
  }
  // The error that ended the exchange early, noting a context that ended
  // (a passed deadline is seen here even before its callback ran).
  Error ended() {
    if (err_.ok() && !finished_ && ctx_.Done()) {
      err_ = ctx_.Err();
      release(false, 0);
    }
    return err_;
  }
  void release(bool drain, std::size_t discarded) {
    if (!handle_) return;
    if (loop_ != nullptr) loop_->Abandon(handle_, drain, discarded);
    handle_.reset();
  }
  void wake() {
    if (waiting_ && wake_) wake_->cancel();
  }
  // Whether a ReadSome now would have to wait: nothing buffered, the body
  // neither ended nor failed, the response open and its context alive (a
  // context that ended is noted here, in err_).
  bool mustWait() { return !closed_ && buf_.empty() && err_.ok() && !finished_ && ended().ok(); }
  // Until wake() or `until`. The caller holds the exchange.
  Awaitable<void> wait(steady::time_point until) {
    if (!wake_) co_return;
    wake_->expires_at(until);
    waiting_ = true;
    boost::system::error_code ec;
    co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiting_ = false;
  }
  Awaitable<Error> lookUp(steady::time_point deadline);
  RequestFailure failure(CURLcode code) const {
    return {code, &target_, connected_, osErrno_, detail_, head.tooLarge, timeout_};
  }

  CurlLoop* loop_;  // null once the loop shut down
  const Context ctx_;
  const Target target_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds connectTimeout_;
  const std::size_t bufferSize_;

  std::shared_ptr<Handle> handle_;          // while the transfer runs
  std::optional<asio::steady_timer> wake_;  // what a waiting coroutine waits on
  bool waiting_ = false;
  std::optional<std::stop_callback<StopPost>> stop_;

  // The name lookup of a host that is no IP literal.
  bool resolved_ = false;
  bool resolveFailed_ = false;
  std::string resolveEntry_;

  // Progress of the answer.
  bool connected_ = false;  // a connection was made or reused for the request
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  long osErrno_ = 0;
  std::string detail_;
  Error err_;  // the exchange ended early (context, loop) or its body failed
  bool closed_ = false;
  std::string buf_;  // received, not yet handed out
  std::string out_;  // handed out by the last ReadSome
};

// --- CurlLoop ---

CurlLoop::CurlLoop(asio::io_context& ioc)
    : asio::execution_context::service(ioc), ioc_(ioc), timer_(ioc), resolver_(ioc), pruneTimer_(ioc) {
  // The services of the timer, the resolver and the sockets must outlive this
  // one's shutdown (which closes sockets): made now, they are older, and an
  // io_context shuts its services down newest first.
  { tcp::socket registerSocketService(ioc); }
  InitCurlOnce();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnects);
}

CurlLoop::~CurlLoop() { shutdown(); }

void CurlLoop::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  const std::vector<LoopExchange*> exchanges(exchanges_.begin(), exchanges_.end());
  for (LoopExchange* ex : exchanges) ex->Detach();
  exchanges_.clear();
  ++depth_;
  for (auto& [raw, h] : lent_) {
    h->owner = nullptr;
    if (h->inMulti && multi_ != nullptr) curl_multi_remove_handle(multi_, h->easy);
    h->inMulti = false;
  }
  lent_.clear();
  idle_.clear();
  // Closes the kept connections, through onCloseSocket.
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  --depth_;
  for (auto& [fd, s] : sockets_) {
    s->closed = true;
    boost::system::error_code ec;
    s->sock.close(ec);
  }
  sockets_.clear();
  timer_.cancel();
  pruneTimer_.cancel();
  resolver_.cancel();
}

void CurlLoop::armPrune() {
  if (pruneArmed_ || shutDown_) return;
  pruneArmed_ = true;
  idleLowWater_ = idle_.size();
  pruneTimer_.expires_after(kIdlePrunePeriod);
  pruneTimer_.async_wait([this](const boost::system::error_code& ec) {
    pruneArmed_ = false;
    if (ec || shutDown_) return;
    prune();
  });
}

void CurlLoop::prune() {
  const std::size_t unused = std::min(idleLowWater_, idle_.size());
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(unused));
  if (!idle_.empty()) armPrune();
}

std::shared_ptr<Handle> CurlLoop::Take() {
  std::shared_ptr<Handle> h;
  if (!idle_.empty()) {
    h = std::move(idle_.back());
    idle_.pop_back();
    idleLowWater_ = std::min(idleLowWater_, idle_.size());
  } else {
    h = std::make_shared<Handle>();
    if (h->easy == nullptr) return nullptr;
  }
  lent_.emplace(h.get(), h);
  return h;
}

void CurlLoop::Hook(Handle& h, const std::string& method, bool body, std::size_t bufferSize,
                    const std::string& resolveEntry) {
  CURL* e = h.easy;
  // A method never holds a space: "POST body" names a POST with a body.
  std::string shape = resolveEntry.empty() ? method + (body ? " body" : "") : std::string();
  const bool keep = !shape.empty() && h.optionsShape == shape && h.optionsBuffer == bufferSize;
  if (h.optionsBuffer && !keep) curl_easy_reset(e);
  h.optionsShape = std::move(shape);
  h.optionsBuffer = bufferSize;
  curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(&h));
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlLoop::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &h);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlLoop::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlLoop::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(bufferSize));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  if (!resolveEntry.empty()) {
    h.resolve = curl_slist_append(nullptr, resolveEntry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, h.resolve);
  }
}

Error CurlLoop::Add(std::shared_ptr<Handle> h) {
  if (multi_ == nullptr) return Error::New("out of memory");
  adding_ = depth_ == 0;
  dueAfterAdd_ = 0;
  ++depth_;
  const CURLMcode mc = curl_multi_add_handle(multi_, h->easy);
  --depth_;
  adding_ = false;
  const bool due = dueAfterAdd_ != 0 && dueAfterAdd_ == timerGeneration_;
  if (mc != CURLM_OK) {
    if (due) postTimeout(timerGeneration_);
    return Error::New(curl_multi_strerror(mc));
  }
  h->inMulti = true;
  // The transfer starts in this loop turn rather than the next.
  if (due && !shutDown_) socketAction(CURL_SOCKET_TIMEOUT, 0);
  return Error();
}

void CurlLoop::postTimeout(std::uint64_t generation) {
  asio::post(ioc_, [this, generation] {
    if (generation == timerGeneration_ && !shutDown_) socketAction(CURL_SOCKET_TIMEOUT, 0);
  });
}

void CurlLoop::Abandon(const std::shared_ptr<Handle>& h, bool drain, std::size_t discarded) {
  h->owner = nullptr;
  if (shutDown_) return;
  if (!h->inMulti) {
    recycle(h);
    return;
  }
  if (drain && discarded <= kDrainMaxBytes) {
    h->draining = true;
    h->discarded = discarded;
    h->drainTimer = std::make_unique<asio::steady_timer>(ioc_, kDrainWait);
    h->drainTimer->async_wait(
        [this, weak = std::weak_ptr<Handle>(h), lease = h->lease](const boost::system::error_code& ec) {
          auto h = weak.lock();
          if (ec || !h || h->lease != lease) return;
          finishAbandoned(h);
        });
    if (h->paused) Unpause(h);
    return;
  }
  if (depth_ > 0) {
    // Reached from inside curl: never re-enter it, remove from the queue.
    asio::post(ioc_, [this, weak = std::weak_ptr<Handle>(h), lease = h->lease] {
      auto h = weak.lock();
      if (h && h->lease == lease) finishAbandoned(h);
    });
    return;
  }
  finishAbandoned(h);
}

void CurlLoop::Unpause(const std::shared_ptr<Handle>& h) {
  if (h->unpausePosted || shutDown_) return;
  h->unpausePosted = true;
  asio::post(ioc_, [this, weak = std::weak_ptr<Handle>(h), lease = h->lease] {
    auto h = weak.lock();
    if (!h || h->lease != lease) return;
    h->unpausePosted = false;
    if (!h->inMulti || !h->paused) return;
    h->paused = false;
    ++depth_;
    curl_easy_pause(h->easy, CURLPAUSE_CONT);
    --depth_;
    collectDone();
  });
}

void CurlLoop::remove(Handle& h) {
  if (!h.inMulti) return;
  ++depth_;
  curl_multi_remove_handle(multi_, h.easy);
  --depth_;
  h.inMulti = false;
}

void CurlLoop::recycle(const std::shared_ptr<Handle>& h) {
  h->owner = nullptr;
  h->paused = false;
  h->unpausePosted = false;
  h->draining = false;
  h->discarded = 0;
  h->drainTimer.reset();
  ++h->lease;
  // curl's pointers into the request buffers and the address list go with
  // them; the rest of the options may serve the next transfer (Hook).
  h->request.Free(h->easy);
  if (h->resolve != nullptr) {
    curl_easy_setopt(h->easy, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(h->resolve);
    h->resolve = nullptr;
  }
  auto keep = h;
  lent_.erase(h.get());
  if (!shutDown_ && idle_.size() < kMaxIdleHandles) {
    idle_.push_back(std::move(keep));
    armPrune();
  }
}

void CurlLoop::socketAction(curl_socket_t fd, int events) {
  if (multi_ == nullptr) return;
  int running = 0;
  ++depth_;
  curl_multi_socket_action(multi_, fd, events, &running);
  --depth_;
  collectDone();
}

void CurlLoop::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message goes with the removal: take what it says first.
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    auto it = lent_.find(reinterpret_cast<Handle*>(priv));
    if (it == lent_.end()) continue;
    const std::shared_ptr<Handle> h = it->second;
    remove(*h);
    if (h->owner != nullptr) h->owner->OnDone(code, osErrno, CurlDetail(code, h->request.errbuf));
    recycle(h);
  }
}

void CurlLoop::arm(const std::shared_ptr<Socket>& s) {
  if (shutDown_ || s->closed) return;
  if ((s->want & CURL_POLL_IN) != 0 && !s->reading) {
    s->reading = true;
    s->sock.async_wait(tcp::socket::wait_read, [this, s](const boost::system::error_code& ec) {
      s->reading = false;
      onReady(s, CURL_POLL_IN, ec);
    });
  }
  if ((s->want & CURL_POLL_OUT) != 0 && !s->writing) {
    s->writing = true;
    s->sock.async_wait(tcp::socket::wait_write, [this, s](const boost::system::error_code& ec) {
      s->writing = false;
      onReady(s, CURL_POLL_OUT, ec);
    });
  }
}

void CurlLoop::onReady(const std::shared_ptr<Socket>& s, int flag, const boost::system::error_code& ec) {
  if (s->closed || ec == asio::error::operation_aborted) return;
  if ((s->want & flag) == 0) return;  // curl no longer asks for it
  int events = flag == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  if (ec) events = CURL_CSELECT_ERR;
  socketAction(s->fd, events);
  arm(s);
}

int CurlLoop::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  return GuardCallback(-1, [&]() -> int {
    auto* loop = static_cast<CurlLoop*>(self);
    auto it = loop->sockets_.find(fd);
    if (it == loop->sockets_.end()) return 0;
    const std::shared_ptr<Socket> s = it->second;
    s->want = what == CURL_POLL_REMOVE ? 0 : what;
    loop->arm(s);
    return 0;
  });
}

int CurlLoop::onTimer(CURLM*, long timeoutMs, void* self) {
  return GuardCallback(-1, [&]() -> int {
    auto* loop = static_cast<CurlLoop*>(self);
    // A completion already queued cannot be cancelled: the generation tells a
    // stale one from the current.
    const std::uint64_t generation = ++loop->timerGeneration_;
    if (timeoutMs < 0 || loop->shutDown_) {
      loop->timer_.cancel();
      return 0;
    }
    if (timeoutMs == 0 && loop->adding_) {
      loop->dueAfterAdd_ = generation;  // Add runs it once curl has returned
      return 0;
    }
    if (timeoutMs == 0) {
      // "At once", which curl asks for with every transfer it starts: a
      // queued call rather than a timer, since arming the loop's earliest
      // timer costs a system call to reprogram the kernel's.
      loop->postTimeout(generation);
      return 0;
    }
    loop->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    loop->timer_.async_wait([loop, generation](const boost::system::error_code& ec) {
      if (ec || generation != loop->timerGeneration_) return;
      loop->socketAction(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  });
}

curl_socket_t CurlLoop::onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr) {
  return GuardCallback(CURL_SOCKET_BAD, [&]() -> curl_socket_t {
    auto* loop = static_cast<CurlLoop*>(self);
    if (loop->shutDown_ || purpose != CURLSOCKTYPE_IPCXN || addr->socktype != SOCK_STREAM ||
        (addr->family != AF_INET && addr->family != AF_INET6)) {
      errno = EAFNOSUPPORT;
      return CURL_SOCKET_BAD;
    }
    auto s = std::make_shared<Socket>(loop->ioc_);
    boost::system::error_code ec;
    s->sock.open(addr->family == AF_INET6 ? tcp::v6() : tcp::v4(), ec);
    if (ec) {
      errno = ec.value();
      return CURL_SOCKET_BAD;
    }
    s->fd = s->sock.native_handle();
    loop->sockets_[s->fd] = s;
    return s->fd;
  });
}

int CurlLoop::onCloseSocket(void* self, curl_socket_t fd) {
  return GuardCallback(1, [&]() -> int {
    auto* loop = static_cast<CurlLoop*>(self);
    auto it = loop->sockets_.find(fd);
    if (it == loop->sockets_.end()) return ::close(fd);
    const std::shared_ptr<Socket> s = std::move(it->second);
    loop->sockets_.erase(it);
    s->closed = true;
    // Pending waits end with operation_aborted; their handlers hold `s`.
    boost::system::error_code ec;
    s->sock.close(ec);
    return 0;
  });
}

int CurlLoop::onPrereq(void* handle, char*, char*, int, int) {
  return GuardCallback(static_cast<int>(CURL_PREREQFUNC_ABORT), [&]() -> int {
    auto* h = static_cast<Handle*>(handle);
    if (h->owner != nullptr) h->owner->OnConnected();
    return CURL_PREREQFUNC_OK;
  });
}

std::size_t CurlLoop::onHeader(char* data, std::size_t size, std::size_t n, void* handle) {
  return GuardCallback(std::size_t{0}, [&]() -> std::size_t {
    auto* h = static_cast<Handle*>(handle);
    const std::size_t len = size * n;
    if (h->owner != nullptr) return h->owner->OnHeader(data, len);
    return h->draining ? len : 0;  // 0: an abandoned transfer stops here
  });
}

std::size_t CurlLoop::onWrite(char* data, std::size_t size, std::size_t n, void* handle) {
  return GuardCallback(std::size_t{0}, [&]() -> std::size_t {
    auto* h = static_cast<Handle*>(handle);
    const std::size_t len = size * n;
    if (h->owner != nullptr) return h->owner->OnBody(*h, data, len);
    if (!h->draining) return 0;
    h->discarded += len;
    return h->discarded > kDrainMaxBytes ? 0 : len;
  });
}

// --- LoopExchange ---

namespace {
// IP literals need no lookup: curl takes them as they are.
bool isIPLiteral(const std::string& host) {
  if (host.starts_with('[')) return true;
  boost::system::error_code ec;
  asio::ip::make_address_v4(host, ec);
  return !ec;
}
}  // namespace

Awaitable<Error> LoopExchange::lookUp(steady::time_point deadline) {
  auto onResolved = [weak = weak_from_this(), host = target_.host, port = target_.port](
                        const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
    auto self = weak.lock();
    if (!self || self->resolved_) return;
    self->resolved_ = true;
    std::string addresses;
    if (!ec) {
      for (const auto& entry : results) {
        const auto address = entry.endpoint().address();
        if (!addresses.empty()) addresses += ',';
        addresses += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
      }
    }
    if (addresses.empty()) {
      self->resolveFailed_ = true;
    } else {
      self->resolveEntry_ = host + ":" + port + ":" + addresses;
    }
    self->wake();
  };
  loop_->Resolver().async_resolve(target_.host, target_.port, tcp::resolver::numeric_service, std::move(onResolved));
  while (!resolved_) {
    if (Error err = ended(); !err.ok()) co_return err;
    // A lookup that outlasts the connect limit is a dial time-out, as in curl.
    if (steady::now() >= deadline) co_return RequestError(failure(CURLE_OPERATION_TIMEDOUT));
    co_await wait(deadline);
  }
  if (resolveFailed_) co_return RequestError(failure(CURLE_COULDNT_RESOLVE_HOST));
  co_return Error();
}

Awaitable<Error> LoopExchange::Send(HTTPClientRequest req) {
  const auto start = steady::now();
  long timeoutMs = static_cast<long>(timeout_.count());
  long connectMs = std::max(1L, std::min(static_cast<long>(connectTimeout_.count()), timeoutMs));
  if (!isIPLiteral(target_.host)) {
    Error err = co_await lookUp(start + std::chrono::milliseconds(connectMs));
    if (!err.ok()) co_return err;
    // The lookup's time counts against both limits, as it would in curl.
    const long spent =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
    timeoutMs = std::max(1L, timeoutMs - spent);
    connectMs = std::max(1L, connectMs - spent);
  }
  if (Error err = ended(); !err.ok()) co_return err;

  handle_ = loop_->Take();
  if (!handle_) co_return Error::New("out of memory");
  handle_->owner = this;
  loop_->Hook(*handle_, req.Method, !req.Body.empty(), bufferSize_, resolveEntry_);
  if (Error err = ApplyRequest(handle_->easy, std::move(req), handle_->request, timeoutMs, connectMs); !err.ok()) {
    release(false, 0);
    co_return err;
  }
  if (Error err = loop_->Add(handle_); !err.ok()) {
    release(false, 0);
    co_return err;
  }

  while (!head.done && !finished_) {
    if (Error err = ended(); !err.ok()) co_return err;
    co_await wait(steady::time_point::max());
  }
  if (finished_ && result_ != CURLE_OK && !head.done) co_return RequestError(failure(result_));
  if (!head.done) co_return Error::New("malformed HTTP response");
  co_return Error();
}

Awaitable<Result<std::string_view>> LoopExchange::ReadSome() {
  if (closed_) co_return closedError();
  out_.clear();
  while (mustWait()) {
    co_await wait(steady::time_point::max());
    if (closed_) co_return closedError();
  }
  if (!buf_.empty()) {
    out_.swap(buf_);
    if (handle_ && handle_->paused && loop_ != nullptr) loop_->Unpause(handle_);
    co_return std::string_view(out_);
  }
  if (!err_.ok()) co_return err_;
  if (result_ != CURLE_OK) {
    err_ = BodyError(result_, detail_, timeout_);
    co_return err_;
  }
  co_return std::string_view();  // the end of the body
}

Awaitable<bool> LoopExchange::WaitReadable(std::shared_ptr<LoopExchange> self, steady::time_point until) {
  if (!self->mustWait()) co_return true;
  // The piece handed out last is let go: a stream may wait here long.
  std::string().swap(self->out_);
  do {
    if (steady::now() >= until) co_return false;
    co_await self->wait(until);
  } while (self->mustWait());
  co_return true;
}

void LoopExchange::Close() {
  if (closed_) return;
  closed_ = true;
  // A body closed short of its end (a stream reader stops at the backend's
  // closing event) usually has only its last framing bytes in flight.
  const bool drain = handle_ && !finished_ && err_.ok() && head.done && !ctx_.Done();
  release(drain, buf_.size());
  stop_.reset();
  std::string().swap(buf_);
  std::string().swap(out_);
  wake();  // a ReadSome waiting in another coroutine returns
}

namespace {

Awaitable<Result<std::unique_ptr<LoopHTTPResponse>>> doExchange(
    LoopHTTPClient::Options options, Context ctx, HTTPClientRequest req,
    std::unique_ptr<LoopHTTPResponse> (*wrap)(std::shared_ptr<LoopExchange>)) {
  const std::string where = RequestWhere(req);
  auto target = CheckRequest(ctx, req, where);
  if (!target) co_return target.error();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto* loop = executor.target<asio::io_context::executor_type>();
  if (loop == nullptr) co_return Error::New("not on an io_context event loop").Wrap(where);
  auto exchange = std::make_shared<LoopExchange>(asio::use_service<CurlLoop>(loop->context()), std::move(ctx),
                                                 std::move(*target), options);
  exchange->WatchContext();
  Error err = co_await exchange->Send(std::move(req));
  if (!err.ok()) co_return err.Wrap(where);
  co_return wrap(std::move(exchange));
}

Awaitable<Result<std::string_view>> readSome(std::shared_ptr<LoopExchange> exchange) {
  co_return co_await exchange->ReadSome();
}

Awaitable<Result<std::string>> readAll(std::shared_ptr<LoopExchange> exchange) {
  std::string all;
  for (;;) {
    Result<std::string_view> piece = co_await exchange->ReadSome();
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return all;
    all.append(*piece);
  }
}

}  // namespace
}  // namespace detail

LoopHTTPResponse::LoopHTTPResponse(std::shared_ptr<detail::LoopExchange> exchange) : exchange_(std::move(exchange)) {
  Status = exchange_->head.status;
  Header = std::move(exchange_->head.header);
}

LoopHTTPResponse::~LoopHTTPResponse() { exchange_->Close(); }

// These hand the exchange itself to the coroutine, so that it stays valid
// whatever happens to the response while they wait.
Awaitable<Result<std::string_view>> LoopHTTPResponse::ReadSome() { return detail::readSome(exchange_); }

Awaitable<bool> LoopHTTPResponse::WaitReadable(std::chrono::steady_clock::time_point until) {
  return detail::LoopExchange::WaitReadable(exchange_, until);
}

Awaitable<Result<std::string>> LoopHTTPResponse::ReadAll() { return detail::readAll(exchange_); }

void LoopHTTPResponse::Close() { exchange_->Close(); }

std::size_t LoopHTTPResponse::Buffered() const { return exchange_->Buffered(); }

LoopHTTPClient::LoopHTTPClient(Options options) : options_(options) { detail::InitCurlOnce(); }

Awaitable<Result<std::unique_ptr<LoopHTTPResponse>>> LoopHTTPClient::Do(Context ctx, HTTPClientRequest req) const {
  return detail::doExchange(options_, std::move(ctx), std::move(req), [](std::shared_ptr<detail::LoopExchange> ex) {
    return std::unique_ptr<LoopHTTPResponse>(new LoopHTTPResponse(std::move(ex)));
  });
}

}  // namespace orvane::platform
