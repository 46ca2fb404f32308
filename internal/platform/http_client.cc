#include "internal/platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "internal/platform/http_client_common.h"
#include "internal/platform/mutex.h"

namespace orvane::platform {
namespace detail {
namespace {

using steady = std::chrono::steady_clock;

// Idle connections kept per origin, and how long one may stay idle.
constexpr std::size_t kMaxIdlePerOrigin = 64;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
// Upper bound of one wait in curl_multi_poll; curl's own timers (the overall
// limit among them), socket activity and the context's wake-up all end the
// wait earlier, so this only caps a wait nothing else would end.
constexpr int kPollCapMs = 60000;

}  // namespace

// One multi handle with one easy handle, running one exchange at a time. The
// multi handle's connection cache keeps the connection open between
// exchanges, so the next request to the same origin that takes this channel
// reuses it. libcurl's share-based connection cache is documented as unsafe
// across threads, hence channels that move between threads whole instead.
struct Channel {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  steady::time_point idleSince;

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// ConnectionPool keeps idle channels per origin, most recently used last.
// Shared by one client and its open responses.
//
// Thread-safe; mu_ guards idle_. Channels are destroyed (their sockets closed)
// outside the lock.
class ConnectionPool {
 public:
  std::unique_ptr<Channel> Take(const std::string& origin) {
    std::vector<std::unique_ptr<Channel>> stale;
    std::unique_ptr<Channel> found;
    {
      MutexLock lock(&mu_);
      auto it = idle_.find(origin);
      if (it != idle_.end()) {
        auto& list = it->second;
        const auto oldest = steady::now() - kIdleTimeout;
        // Everything before the first fresh channel is stale (the list is
        // ordered by idleSince).
        auto fresh = std::find_if(list.begin(), list.end(),
                                  [&](const std::unique_ptr<Channel>& c) { return c->idleSince >= oldest; });
        std::move(list.begin(), fresh, std::back_inserter(stale));
        list.erase(list.begin(), fresh);
        if (!list.empty()) {
          found = std::move(list.back());
          list.pop_back();
        }
        if (list.empty()) idle_.erase(it);
      }
    }
    if (found) return found;
    auto ch = std::make_unique<Channel>();
    if (ch->multi == nullptr || ch->easy == nullptr) return nullptr;
    return ch;
  }

  void Give(const std::string& origin, std::unique_ptr<Channel> ch) {
    ch->idleSince = steady::now();
    std::unique_ptr<Channel> surplus;
    MutexLock lock(&mu_);
    auto& list = idle_[origin];
    if (list.size() >= kMaxIdlePerOrigin) {
      surplus = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(ch));
    // `surplus` is destroyed after the lock is released (declared first).
  }

 private:
  Mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Channel>>> idle_ GUARDED_BY(mu_);
};

// Exchange is one request and its answer, from sending to the end of the
// body, driven by whichever thread calls AwaitHeaders or Read (one at a time).
// The context's stop callback only wakes that thread through curl_multi_wakeup,
// which libcurl allows from any thread.
class Exchange {
 public:
  Exchange(std::shared_ptr<ConnectionPool> pool, Target target, std::unique_ptr<Channel> ch, Context ctx,
           std::chrono::milliseconds timeout)
      : pool_(std::move(pool)), target_(std::move(target)), ch_(std::move(ch)), ctx_(std::move(ctx)),
        timeout_(timeout) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { Close(); }

  // Takes the body: curl reads it from here while the request is sent.
  Error Start(HTTPClientRequest&& req);
  // Runs the exchange until the status and header fields are in.
  Error AwaitHeaders();
  Result<std::size_t> Read(char* buf, std::size_t n);
  void Close();
  std::size_t Buffered() const { return buf_.size() - off_; }

  // The status and the header fields as they arrive.
  HeaderParser head;

 private:
  struct Wake {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };

  static int onConnected(void* self, char* remoteIP, char* localIP, int remotePort, int localPort);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self);

  // Drives the transfer until the headers are in (wantHeaders) or body bytes
  // wait in the buffer, or the transfer ended. Fails when the context ended
  // first or curl itself failed.
  Error pump(bool wantHeaders);
  // One step of the transfer: resume it if paused, let curl work, note its end.
  Error advance();
  // A body closed short of its end (a stream reader stops at the backend's
  // closing event) usually has only its last framing bytes in flight: waiting
  // a moment for them keeps the connection reusable instead of dropping it.
  void drainBriefly();
  // Hands the channel back (a finished, successful exchange) or drops it.
  void release(bool reusable);
  Error requestError(CURLcode code) const {
    return RequestError({code, &target_, connected_, osErrno_, CurlDetail(code, request_.errbuf), head.tooLarge,
                         timeout_});
  }
  Error bodyError(CURLcode code) const { return BodyError(code, CurlDetail(code, request_.errbuf), timeout_); }

  // Constant after construction.
  const std::shared_ptr<ConnectionPool> pool_;
  const Target target_;
  std::unique_ptr<Channel> ch_;  // null once released
  const Context ctx_;
  const std::chrono::milliseconds timeout_;

  // The request as curl reads it during the transfer.
  RequestBuffers request_;
  std::optional<std::stop_callback<Wake>> wake_;

  // Progress of the answer.
  bool added_ = false;
  bool connected_ = false;  // a connection was made or reused for the request
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  long osErrno_ = 0;
  std::string buf_;
  std::size_t off_ = 0;
  Error readErr_;
  bool closed_ = false;
};

Error Exchange::Start(HTTPClientRequest&& req) {
  if (!ch_) return Error::New("out of memory");

  CURL* e = ch_->easy;
  curl_easy_reset(e);
  const long timeoutMs = static_cast<long>(timeout_.count());
  if (Error err = ApplyRequest(e, std::move(req), request_, timeoutMs, std::min(kConnectTimeoutMs, timeoutMs));
      !err.ok()) {
    return err;
  }
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  const CURLMcode mc = curl_multi_add_handle(ch_->multi, e);
  if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
  added_ = true;
  wake_.emplace(ctx_.StopToken(), Wake{ch_->multi});
  return Error();
}

int Exchange::onConnected(void* self, char*, char*, int, int) {
  static_cast<Exchange*>(self)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

std::size_t Exchange::onHeader(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<Exchange*>(self)->head.OnLine(data, size * n);
}

std::size_t Exchange::onWrite(char* data, std::size_t size, std::size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  if (ex->Buffered() >= kMaxBuffered) {
    ex->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (ex->off_ > 0 && ex->off_ == ex->buf_.size()) {
    ex->buf_.clear();
    ex->off_ = 0;
  }
  ex->buf_.append(data, size * n);
  return size * n;
}

Error Exchange::advance() {
  if (paused_) {
    paused_ = false;
    curl_easy_pause(ch_->easy, CURLPAUSE_CONT);
  }
  int running = 0;
  CURLMcode mc = curl_multi_perform(ch_->multi, &running);
  if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(ch_->multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      finished_ = true;
      result_ = msg->data.result;
      curl_easy_getinfo(ch_->easy, CURLINFO_OS_ERRNO, &osErrno_);
    }
  }
  return Error();
}

Error Exchange::pump(bool wantHeaders) {
  for (;;) {
    if (ctx_.Done()) return ctx_.Err();
    if (Error err = advance(); !err.ok()) return err;
    if (finished_) {
      release(result_ == CURLE_OK);
      return Error();
    }
    if (wantHeaders ? head.done : Buffered() > 0) return Error();
    const CURLMcode mc = curl_multi_poll(ch_->multi, nullptr, 0, kPollCapMs, nullptr);
    if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
  }
}

void Exchange::drainBriefly() {
  const auto until = steady::now() + kDrainWait;
  std::size_t discarded = 0;
  while (ch_ && !finished_ && readErr_.ok() && !ctx_.Done()) {
    discarded += Buffered();
    buf_.clear();
    off_ = 0;
    if (discarded > kDrainMaxBytes) return;
    if (!advance().ok()) return;
    if (finished_) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count();
    if (left <= 0) return;
    if (curl_multi_poll(ch_->multi, nullptr, 0, static_cast<int>(left), nullptr) != CURLM_OK) return;
  }
}

void Exchange::release(bool reusable) {
  // The wake-up must not outlive the multi handle it names.
  wake_.reset();
  if (!ch_) return;
  if (added_) {
    // Removing a transfer that has not finished closes its connection.
    curl_multi_remove_handle(ch_->multi, ch_->easy);
    added_ = false;
  }
  request_.Free(ch_->easy);
  if (reusable) {
    pool_->Give(target_.origin, std::move(ch_));
  } else {
    ch_.reset();
  }
}

Error Exchange::AwaitHeaders() {
  Error err = pump(true);
  if (!err.ok()) return err;
  if (finished_ && result_ != CURLE_OK && !head.done) return requestError(result_);
  if (!head.done) return Error::New("malformed HTTP response");
  if (finished_ && result_ != CURLE_OK) readErr_ = bodyError(result_);
  return Error();
}

Result<std::size_t> Exchange::Read(char* buf, std::size_t n) {
  if (closed_) return Error::New("http: read on closed response body");
  if (n == 0) return std::size_t{0};
  if (Buffered() == 0 && readErr_.ok() && !finished_) {
    Error err = pump(false);
    if (!err.ok()) {
      readErr_ = err;
      release(false);
    }
  }
  if (Buffered() > 0) {
    const std::size_t k = std::min(n, Buffered());
    std::memcpy(buf, buf_.data() + off_, k);
    off_ += k;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    return k;
  }
  if (!readErr_.ok()) return readErr_;
  if (finished_ && result_ != CURLE_OK) {
    readErr_ = bodyError(result_);
    return readErr_;
  }
  return std::size_t{0};
}

void Exchange::Close() {
  if (closed_) return;
  closed_ = true;
  drainBriefly();
  release(finished_ && result_ == CURLE_OK);
  buf_.clear();
  buf_.shrink_to_fit();
  off_ = 0;
}

}  // namespace detail

Result<HTTPClientRequest> NewRequest(std::string method, std::string url, std::string body) {
  if (!detail::IsToken(method)) return Error::New("net/http: invalid method \"" + method + "\"");
  auto target = detail::ParseURL(url);
  if (!target) return target.error();
  HTTPClientRequest req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  return req;
}

HTTPResponse::HTTPResponse(std::unique_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {
  Status = exchange_->head.status;
  Header = std::move(exchange_->head.header);
}

HTTPResponse::~HTTPResponse() = default;

Result<std::size_t> HTTPResponse::Read(char* buf, std::size_t n) { return exchange_->Read(buf, n); }

void HTTPResponse::Close() { exchange_->Close(); }

std::size_t HTTPResponse::Buffered() const { return exchange_->Buffered(); }

HTTPClient::HTTPClient(std::chrono::milliseconds overallTimeout)
    : timeout_(overallTimeout), pool_(std::make_shared<detail::ConnectionPool>()) {
  detail::InitCurlOnce();
}

HTTPClient::~HTTPClient() = default;

Result<std::unique_ptr<HTTPResponse>> HTTPClient::Do(const Context& ctx, HTTPClientRequest req) {
  const std::string where = detail::RequestWhere(req);
  auto target = detail::CheckRequest(ctx, req, where);
  if (!target) return target.error();

  auto ch = pool_->Take(target->origin);
  auto exchange = std::make_unique<detail::Exchange>(pool_, std::move(*target), std::move(ch), ctx, timeout_);
  Error err = exchange->Start(std::move(req));
  if (err.ok()) err = exchange->AwaitHeaders();
  if (!err.ok()) return err.Wrap(where);
  return std::unique_ptr<HTTPResponse>(new HTTPResponse(std::move(exchange)));
}

}  // namespace orvane::platform
