// Context: the cancellation context every request, queue wait and backend call
// runs under. It ends once, either cancelled ("context canceled": the client
// went away, or its owner released it) or when its deadline passes ("context
// deadline exceeded"). A derived context ends when its parent ends, with the
// parent's error. It also carries request-scoped values under keys private to
// the namespace that owns them.
//
// Waiting on a context costs no polling: StopToken() is requested the moment the
// context ends, so a waiter registers a std::stop_callback that wakes it (a
// condition variable, a post to a loop). A deadline set on an event loop's
// thread is a timer of that loop, which ends the context there; one set on
// any other thread is fired by one process-wide timer thread. Either way the
// stop callbacks run where the context is ended. A deadline set on a loop must
// be released (its CancelableContext gone) before that loop is destroyed.
// Done() and Err() also report a passed deadline by themselves but never run
// callbacks, so they are safe to call while holding a lock that a callback
// takes.
//
// Context is a cheap, copyable handle; all operations are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "internal/platform/error.h"

namespace orvane::platform {

namespace detail {
struct CancelNode;
struct ValueNode;
}  // namespace detail

// Identity of a context value: each owner defines one static key object and
// only code that can see that object can read the value.
class Context;
class ContextKey;
class CancelableContext;
CancelableContext WithCancel(const Context& parent);
// Ends at `deadline` or when the parent ends, whichever comes first.
CancelableContext WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// Same lifetime as `parent`, plus one value.
Context WithValue(const Context& parent, const ContextKey& key, std::shared_ptr<const void> value);
// The values of `parent`, none of its lifetime: never ends, no deadline. For
// work that must outlive its caller yet still know which request it is for.
Context WithoutCancel(const Context& parent);

class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

class Context {
 public:
  // The background context: never ends, has no deadline and no values.
  Context() = default;
  static Context Background() { return Context(); }

  // True once the context has ended.
  bool Done() const;
  // ok while the context lives; afterwards Error::Canceled() or
  // Error::DeadlineExceeded().
  Error Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Requested when the context ends. The background context's token can never
  // be requested (stop_possible() is false).
  std::stop_token StopToken() const;
  // Blocks until the context ends or `d` has passed; returns Done().
  bool WaitFor(std::chrono::nanoseconds d) const;

  // The value stored under `key` by WithValue on this context or an ancestor,
  // or null.
  std::shared_ptr<const void> Value(const ContextKey& key) const;
  template <class T>
  std::shared_ptr<const T> ValueAs(const ContextKey& key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

 private:
  friend class CancelableContext;
  friend Context WithValue(const Context&, const ContextKey&, std::shared_ptr<const void>);
  friend Context WithoutCancel(const Context&);
  friend CancelableContext WithCancel(const Context&);
  friend CancelableContext WithDeadline(const Context&, std::chrono::steady_clock::time_point);

  Context(std::shared_ptr<detail::CancelNode> c, std::shared_ptr<const detail::ValueNode> v)
      : cancel_(std::move(c)), values_(std::move(v)) {}

  std::shared_ptr<detail::CancelNode> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// Owns a derived context and ends it ("context canceled") when Cancel() is
// called or the owner goes out of scope: the release of a deadline on every
// way out of a scope. Copies of ctx() handed to others stay valid and read as
// ended afterwards. Movable, not copyable.
class CancelableContext {
 public:
  CancelableContext(CancelableContext&&) noexcept = default;
  CancelableContext& operator=(CancelableContext&& other) noexcept;
  ~CancelableContext();

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT
  // Ends the context with "context canceled" unless it has already ended.
  void Cancel();

 private:
  friend CancelableContext WithCancel(const Context&);
  friend CancelableContext WithDeadline(const Context&, std::chrono::steady_clock::time_point);
  explicit CancelableContext(Context ctx) : ctx_(std::move(ctx)) {}

  Context ctx_;
};

}  // namespace orvane::platform
