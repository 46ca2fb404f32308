#include "internal/platform/context.h"

// Asio needs <utility> first with GCC 12.
#include <utility>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/platform/loop_thread.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_name.h"

namespace orvane::platform {
namespace detail {

enum EndKind : int { kLive = 0, kCanceled = 1, kDeadline = 2 };

struct CancelNode {
  std::stop_source source;
  std::atomic<int> end{kLive};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<CancelNode> parent;
  // Timer entry to withdraw when the node ends early; 0 when none.
  std::uint64_t timerId = 0;
  // Or, for a deadline set on an event loop, that loop's timer.
  std::shared_ptr<boost::asio::steady_timer> loopTimer;
  boost::asio::io_context* timerLoop = nullptr;
  // Set by the first Cancel: copies of a CancelableContext's owner may cancel
  // from several threads, and only one may withdraw the timer.
  std::atomic<bool> disarmed{false};

  bool End(int kind) {
    int expected = kLive;
    if (!end.compare_exchange_strong(expected, kind)) return false;
    // The kind is visible before any stop callback runs.
    source.request_stop();
    return true;
  }

  // Stop callbacks need a callable type; this one ends the child with the
  // parent's kind.
  struct Link {
    CancelNode* child;
    CancelNode* parentNode;
    void operator()() const noexcept { child->End(parentNode->end.load()); }
  };
  std::optional<std::stop_callback<Link>> link;
};

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const ContextKey* key;
  std::shared_ptr<const void> value;
};

}  // namespace detail

namespace {

using detail::CancelNode;
using steady = std::chrono::steady_clock;

// TimerService ends contexts whose deadlines pass. One thread for the whole
// process, started on first use and never stopped (the service is never
// destroyed, so contexts released during exit still find it).
//
// Thread-safe. mu_ guards entries_ and nextId_; it is never held while a
// context is ended, since ending runs the context's stop callbacks.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();
    return *service;
  }

  std::uint64_t Add(steady::time_point when, std::weak_ptr<CancelNode> node) {
    MutexLock lock(&mu_);
    const std::uint64_t id = ++nextId_;
    const bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, id), std::move(node));
    if (earliest) cv_.Signal();
    return id;
  }

  void Remove(steady::time_point when, std::uint64_t id) {
    MutexLock lock(&mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  TimerService() : cv_(&mu_) {
    std::thread([this] {
      NameThisThread("orvane-deadline");
      Run();
    }).detach();
  }

  void Run() {
    mu_.Lock();
    for (;;) {
      if (entries_.empty()) {
        cv_.Wait();
        continue;
      }
      auto first = entries_.begin();
      if (first->first.first > steady::now()) {
        cv_.WaitUntil(first->first.first);
        continue;
      }
      std::weak_ptr<CancelNode> weak = std::move(first->second);
      entries_.erase(first);
      mu_.Unlock();
      if (auto node = weak.lock()) node->End(detail::kDeadline);
      mu_.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::map<std::pair<steady::time_point, std::uint64_t>, std::weak_ptr<CancelNode>> entries_
      GUARDED_BY(mu_);
  std::uint64_t nextId_ GUARDED_BY(mu_) = 0;
};

// Arms the deadline of `node` on the calling thread's loop: no other thread
// is woken, and the context ends on the loop that set it.
void armOnLoop(boost::asio::io_context& loop, const std::shared_ptr<CancelNode>& node) {
  auto timer = std::make_shared<boost::asio::steady_timer>(loop, *node->deadline);
  node->loopTimer = timer;
  node->timerLoop = &loop;
  timer->async_wait([timer, weak = std::weak_ptr<CancelNode>(node)](const boost::system::error_code& ec) {
    if (ec) return;  // withdrawn
    if (auto n = weak.lock()) n->End(detail::kDeadline);
  });
}

// Withdraws the deadline of a node that ended early.
void disarm(CancelNode& node) {
  if (node.disarmed.exchange(true)) return;
  if (node.timerId != 0) {
    TimerService::Get().Remove(*node.deadline, node.timerId);
    node.timerId = 0;
  }
  if (auto timer = std::move(node.loopTimer)) {
    if (CurrentLoop() == node.timerLoop) {
      timer->cancel();
    } else {
      boost::asio::post(*node.timerLoop, [timer] { timer->cancel(); });
    }
  }
}

std::shared_ptr<CancelNode> newChild(const std::shared_ptr<CancelNode>& parent) {
  auto node = std::make_shared<CancelNode>();
  if (parent) {
    node->parent = parent;
    node->deadline = parent->deadline;
    node->link.emplace(parent->source.get_token(), CancelNode::Link{node.get(), parent.get()});
  }
  return node;
}

}  // namespace

// Done and Err only look: a passed deadline reads as ended at once, but the
// context is ended (and its stop callbacks run) by the timer thread, never on
// the caller's thread, which may hold a lock a callback needs.
bool Context::Done() const {
  if (!cancel_) return false;
  if (cancel_->end.load() != detail::kLive) return true;
  return cancel_->deadline && steady::now() >= *cancel_->deadline;
}

Error Context::Err() const {
  if (!cancel_) return Error();
  switch (cancel_->end.load()) {
    case detail::kCanceled:
      return Error::Canceled();
    case detail::kDeadline:
      return Error::DeadlineExceeded();
    default:
      if (cancel_->deadline && steady::now() >= *cancel_->deadline) return Error::DeadlineExceeded();
      return Error();
  }
}

std::optional<steady::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!cancel_) return std::stop_token();
  return cancel_->source.get_token();
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (Done()) return true;
  auto until = steady::now() + d;
  if (!cancel_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  if (cancel_->deadline && *cancel_->deadline < until) until = *cancel_->deadline;
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  std::stop_callback wake(StopToken(), [&] {
    std::lock_guard<std::mutex> lock(mu);
    woken = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, until, [&] { return woken; });
  }
  return Done();
}

std::shared_ptr<const void> Context::Value(const ContextKey& key) const {
  for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == &key) return n->value;
  }
  return nullptr;
}

CancelableContext& CancelableContext::operator=(CancelableContext&& other) noexcept {
  if (this != &other) {
    Cancel();
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

CancelableContext::~CancelableContext() { Cancel(); }

void CancelableContext::Cancel() {
  CancelNode* node = ctx_.cancel_.get();
  if (node == nullptr) return;
  node->End(detail::kCanceled);
  disarm(*node);
}

CancelableContext WithCancel(const Context& parent) {
  return CancelableContext(Context(newChild(parent.cancel_), parent.values_));
}

CancelableContext WithDeadline(const Context& parent, steady::time_point deadline) {
  auto node = newChild(parent.cancel_);
  if (!node->deadline || deadline < *node->deadline) {
    node->deadline = deadline;
    if (deadline <= steady::now()) {
      node->End(detail::kDeadline);
    } else if (node->end.load() == detail::kLive) {
      if (boost::asio::io_context* loop = CurrentLoop()) {
        armOnLoop(*loop, node);
      } else {
        node->timerId = TimerService::Get().Add(deadline, node);
      }
    }
  }
  return CancelableContext(Context(std::move(node), parent.values_));
}

CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, steady::now() + timeout);
}

Context WithValue(const Context& parent, const ContextKey& key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<detail::ValueNode>(detail::ValueNode{parent.values_, &key, std::move(value)});
  return Context(parent.cancel_, std::move(node));
}

Context WithoutCancel(const Context& parent) { return Context(nullptr, parent.values_); }

namespace {
thread_local boost::asio::io_context* currentLoop = nullptr;
}  // namespace

boost::asio::io_context* CurrentLoop() { return currentLoop; }

void SetCurrentLoop(boost::asio::io_context* loop) { currentLoop = loop; }

}  // namespace orvane::platform
