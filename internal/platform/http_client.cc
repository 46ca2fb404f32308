#include "internal/platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string_view>
#include <unordered_map>

#include "internal/platform/mutex.h"

namespace orvane::platform {
namespace detail {
namespace {

using steady = std::chrono::steady_clock;

// Body bytes the write callback accepts before it pauses the transfer; one
// more callback's worth (at most CURL_MAX_WRITE_SIZE) may land on top.
constexpr std::size_t kMaxBuffered = 64 * 1024;
// Header fields a server may send before the exchange is refused.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr long kConnectTimeoutMs = 30000;
// Idle connections kept per origin, and how long one may stay idle.
constexpr std::size_t kMaxIdlePerOrigin = 64;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
// Upper bound of one wait in curl_multi_poll; curl's own timers (the overall
// limit among them), socket activity and the context's wake-up all end the
// wait earlier, so this only caps a wait nothing else would end.
constexpr int kPollCapMs = 60000;
// How long and how much a closed body is drained for before its connection is
// given up instead.
constexpr auto kDrainWait = std::chrono::milliseconds(20);
constexpr std::size_t kDrainMaxBytes = 64 * 1024;

void initCurlOnce() {
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string lowerAll(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "POST" -> "Post", the operation name in error texts.
std::string opName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Where a URL leads: its scheme and the origin its connections are kept under.
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
  std::string origin;
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::string();
  std::string out(value);
  curl_free(value);
  return out;
}

Result<Target> parseURL(const std::string& url) {
  initCurlOnce();
  CURLU* u = curl_url();
  if (u == nullptr) return Error::New("out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Error::New("parse \"" + url + "\": " + lowerFirst(curl_url_strerror(rc)));
  }
  Target t;
  t.scheme = lowerAll(urlPart(u, CURLUPART_SCHEME, 0));
  t.host = urlPart(u, CURLUPART_HOST, 0);
  t.port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  t.origin = t.scheme + "://" + t.host + ":" + t.port;
  return t;
}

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

  int status = 0;
  Headers header;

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
  std::string timeoutText() const { return "timeout after " + std::to_string(timeout_.count()) + "ms"; }
  // curl's own account of a failure: its error buffer, else the code's text.
  std::string curlDetail(CURLcode code) const {
    return errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  }
  Error requestError(CURLcode code) const;
  Error bodyError(CURLcode code) const;

  // Constant after construction.
  const std::shared_ptr<ConnectionPool> pool_;
  const Target target_;
  std::unique_ptr<Channel> ch_;  // null once released
  const Context ctx_;
  const std::chrono::milliseconds timeout_;

  // The request as curl reads it during the transfer.
  std::string body_;
  curl_slist* headerList_ = nullptr;
  std::optional<std::stop_callback<Wake>> wake_;
  char errbuf_[CURL_ERROR_SIZE] = {0};

  // Progress of the answer.
  bool added_ = false;
  bool connected_ = false;  // a connection was made or reused for the request
  bool headersDone_ = false;
  std::size_t headerBytes_ = 0;
  bool headerTooLarge_ = false;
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
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(kConnectTimeoutMs, static_cast<long>(timeout_.count())));
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  bool hasAccept = false, hasContentType = false;
  for (const auto& [name, value] : req.Headers) {
    hasAccept = hasAccept || EqualFoldASCII(name, "Accept");
    hasContentType = hasContentType || EqualFoldASCII(name, "Content-Type");
    // "Name;" is curl's way of sending a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  if (!hasAccept) headerList_ = curl_slist_append(headerList_, "Accept:");
  headerList_ = curl_slist_append(headerList_, "Expect:");

  body_ = std::move(req.Body);
  if (req.Method == "GET" && body_.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.Method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    if (!body_.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
      if (!hasContentType) headerList_ = curl_slist_append(headerList_, "Content-Type:");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    }
  }
  if (headerList_ == nullptr) return Error::New("out of memory");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);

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
  auto* ex = static_cast<Exchange*>(self);
  const std::size_t len = size * n;
  if (ex->headersDone_) return len;  // trailer fields are not kept
  ex->headerBytes_ += len;
  if (ex->headerBytes_ > kMaxHeaderBytes) {
    ex->headerTooLarge_ = true;
    return 0;  // curl aborts the transfer
  }
  const std::string_view line = trimSpace(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer is replaced by the next one.
    ex->header = Headers();
    ex->status = 0;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
      }
      ex->status = code;
    }
    return len;
  }
  if (line.empty()) {
    if (ex->status >= 200) ex->headersDone_ = true;
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex->header.Add(trimSpace(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
  return len;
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
    if (wantHeaders ? headersDone_ : Buffered() > 0) return Error();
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
  curl_easy_setopt(ch_->easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(ch_->easy, CURLOPT_ERRORBUFFER, nullptr);
  if (headerList_ != nullptr) {
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }
  if (reusable) {
    pool_->Give(target_.origin, std::move(ch_));
  } else {
    ch_.reset();
  }
}

Error Exchange::requestError(CURLcode code) const {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // A limit that passed before there was a connection is the connect
      // limit's (or the overall one's, when that is the shorter): a dial
      // time-out either way. Asked of the transfer, not of the clock, whose
      // reading near the limit can fall on either side of it.
      if (!connected_) {
        return Error::WithKind(ErrorKind::kDeadlineExceeded,
                               "dial tcp " + target_.host + ":" + target_.port + ": i/o timeout");
      }
      return Error::WithKind(ErrorKind::kDeadlineExceeded,
                             timeoutText() + " (Client.Timeout exceeded while awaiting headers)");
    case CURLE_COULDNT_CONNECT: {
      const std::string cause =
          osErrno_ != 0 ? lowerAll(std::strerror(static_cast<int>(osErrno_))) : lowerFirst(curlDetail(code));
      return Error::New("dial tcp " + target_.host + ":" + target_.port + ": connect: " + cause);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::New("dial tcp: lookup " + target_.host + ": no such host");
    case CURLE_GOT_NOTHING:
      return Error::New("EOF");
    case CURLE_WRITE_ERROR:
      if (headerTooLarge_) {
        return Error::New("net/http: server response headers exceeded " + std::to_string(kMaxHeaderBytes) +
                          " bytes; aborted");
      }
      break;
    default:
      break;
  }
  return Error::New(lowerFirst(curlDetail(code)));
}

Error Exchange::bodyError(CURLcode code) const {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::WithKind(ErrorKind::kDeadlineExceeded,
                             timeoutText() + " (Client.Timeout or context cancellation while reading body)");
    case CURLE_PARTIAL_FILE:
      return Error::New("unexpected EOF");
    default:
      break;
  }
  return Error::New(lowerFirst(curlDetail(code)));
}

Error Exchange::AwaitHeaders() {
  Error err = pump(true);
  if (!err.ok()) return err;
  if (finished_ && result_ != CURLE_OK && !headersDone_) return requestError(result_);
  if (!headersDone_) return Error::New("malformed HTTP response");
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
  if (!detail::isToken(method)) return Error::New("net/http: invalid method \"" + method + "\"");
  auto target = detail::parseURL(url);
  if (!target) return target.error();
  HTTPClientRequest req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  return req;
}

HTTPResponse::HTTPResponse(std::unique_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {
  Status = exchange_->status;
  Header = std::move(exchange_->header);
}

HTTPResponse::~HTTPResponse() = default;

Result<std::size_t> HTTPResponse::Read(char* buf, std::size_t n) { return exchange_->Read(buf, n); }

void HTTPResponse::Close() { exchange_->Close(); }

std::size_t HTTPResponse::Buffered() const { return exchange_->Buffered(); }

HTTPClient::HTTPClient(std::chrono::milliseconds overallTimeout)
    : timeout_(overallTimeout), pool_(std::make_shared<detail::ConnectionPool>()) {
  detail::initCurlOnce();
}

HTTPClient::~HTTPClient() = default;

Result<std::unique_ptr<HTTPResponse>> HTTPClient::Do(const Context& ctx, HTTPClientRequest req) {
  const std::string where = detail::opName(req.Method) + " \"" + req.URL + "\"";
  if (!detail::isToken(req.Method)) return Error::New("net/http: invalid method \"" + req.Method + "\"");
  for (const auto& [name, value] : req.Headers) {
    if (!detail::isToken(name)) return Error::New("net/http: invalid header field name \"" + name + "\"");
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Error::New("net/http: invalid header field value for \"" + name + "\"");
    }
  }
  auto target = detail::parseURL(req.URL);
  if (!target) return target.error().Wrap(where);
  if (target->scheme != "http" && target->scheme != "https") {
    return Error::New("unsupported protocol scheme \"" + target->scheme + "\"").Wrap(where);
  }
  if (ctx.Done()) return ctx.Err().Wrap(where);

  auto ch = pool_->Take(target->origin);
  auto exchange = std::make_unique<detail::Exchange>(pool_, std::move(*target), std::move(ch), ctx, timeout_);
  Error err = exchange->Start(std::move(req));
  if (err.ok()) err = exchange->AwaitHeaders();
  if (!err.ok()) return err.Wrap(where);
  return std::unique_ptr<HTTPResponse>(new HTTPResponse(std::move(exchange)));
}

}  // namespace orvane::platform
