#include "internal/middleware/middleware.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/platform/uuid.h"

namespace orvane::middleware {
namespace {

constexpr std::string_view kRequestIDHeader = "X-Request-ID";
constexpr platform::ContextKey kRequestIDKey{"request_id"};
constexpr platform::ContextKey kAccessDetailsKey{"access_details"};

constexpr std::int64_t kBytesPerMB = 1048576;

constexpr std::string_view kInternalErrorText =
    "{\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"internal server error\"}}\n";

// The body limit in bytes; a negative setting counts as 0 and one too large
// for 64 bits as no limit.
std::int64_t limitBytes(std::int64_t maxMB) {
  if (maxMB <= 0) return 0;
  if (maxMB > std::numeric_limits<std::int64_t>::max() / kBytesPerMB) return std::numeric_limits<std::int64_t>::max();
  return maxMB * kBytesPerMB;
}

// Delivers at most `limit` bytes of the wrapped body and fails on any attempt
// to read past them. After a failure every read fails the same way.
class limitedBody final : public platform::BodyReader {
 public:
  limitedBody(std::unique_ptr<platform::BodyReader> inner, std::int64_t limit)
      : inner_(std::move(inner)), remaining_(static_cast<std::uint64_t>(limit)) {}

  platform::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!err_.ok()) return err_;
    if (n == 0) return std::size_t{0};
    // Asking for one byte more than remains tells a body that ends exactly at
    // the limit from one that goes on.
    if (n - 1 > remaining_) n = static_cast<std::size_t>(remaining_) + 1;
    auto got = inner_->Read(buf, n);
    if (!got) {
      err_ = got.error();
      return err_;
    }
    if (*got <= remaining_) {
      remaining_ -= *got;
      return *got;
    }
    const auto fits = static_cast<std::size_t>(remaining_);
    remaining_ = 0;
    err_ = platform::Error::New("http: request body too large");
    if (fits > 0) return fits;
    return err_;
  }

 private:
  std::unique_ptr<platform::BodyReader> inner_;
  std::uint64_t remaining_;
  platform::Error err_;
};

// The writer the access log hands to the handler: records the status that
// went out to the client and always offers Flush, passing it on when the
// server's writer can flush.
class responseWriter final : public platform::ResponseWriter {
 public:
  explicit responseWriter(platform::ResponseWriter& w) : w_(w) {}

  platform::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // Only the first status reaches the client; the log shows that one.
    if (!sent_) status_ = code;
    sent_ = true;
    w_.WriteHeader(code);
  }
  platform::Error Write(std::string_view data) override {
    sent_ = true;
    return w_.Write(data);
  }
  bool CanFlush() const override { return true; }
  void Flush() override {
    if (w_.CanFlush()) w_.Flush();
  }
  platform::Awaitable<platform::Error> FlushAsync() override {
    if (!w_.CanFlush()) co_return platform::Error();
    co_return co_await w_.FlushAsync();
  }

  int status() const { return status_; }

 private:
  platform::ResponseWriter& w_;
  int status_ = 200;
  bool sent_ = false;
};

// The calling thread's stack, one frame per line.
std::string stackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  if (!symbols) return out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(symbols.get()[i]);
  }
  return out;
}

}  // namespace

platform::AsyncHandler RequestID(platform::AsyncHandler next) {
  return [next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) -> platform::Awaitable<void> {
    std::string id = r.Header.Get(kRequestIDHeader);
    if (id.empty()) id = platform::NewUUID();
    w.Header().Set(kRequestIDHeader, id);
    r.ctx = platform::WithValue(r.ctx, kRequestIDKey, std::make_shared<const std::string>(std::move(id)));
    return next(w, r);
  };
}

std::string GetRequestID(const platform::Context& ctx) {
  auto id = ctx.ValueAs<std::string>(kRequestIDKey);
  return id ? *id : std::string();
}

AccessDetails* GetAccessDetails(const platform::Context& ctx) {
  // Stored as a value like any other, but the request's own to fill.
  return const_cast<AccessDetails*>(ctx.ValueAs<AccessDetails>(kAccessDetailsKey).get());
}

namespace {

// The request's identifier for its log lines: the one RequestID gave it, or,
// in a chain without RequestID, the client's header ("" for none).
std::string requestIDOf(const platform::Request& r) {
  std::string id = GetRequestID(r.ctx);
  return id.empty() ? r.Header.Get(kRequestIDHeader) : id;
}

}  // namespace

Wrapper BodyLimit(std::int64_t maxMB) {
  return [maxMB](platform::AsyncHandler next) -> platform::AsyncHandler {
    return [maxMB, limit = limitBytes(maxMB), next = std::move(next)](
               platform::ResponseWriter& w, platform::Request& r) -> platform::Awaitable<void> {
      if (r.ContentLength > limit) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(400);
        (void)w.Write("{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"request body exceeds " +
                      std::to_string(maxMB) + "MB limit\"}}");
        return platform::Nothing();
      }
      r.Body = std::make_unique<limitedBody>(std::move(r.Body), limit);
      return next(w, r);
    };
  };
}

Wrapper Logging(observability::Logger& logger) {
  return [&logger](platform::AsyncHandler next) -> platform::AsyncHandler {
    return [&logger, next = std::move(next)](platform::ResponseWriter& w,
                                             platform::Request& r) -> platform::Awaitable<void> {
      // The line is not built when its level is not written (a level of
      // "error" on a busy gateway). Inner wrappers may change the request;
      // the line describes it as it came.
      const bool logged = logger.Level() <= observability::LevelInfo;
      const auto start = std::chrono::steady_clock::now();
      std::string requestID = logged ? requestIDOf(r) : std::string();
      std::string method = logged ? r.Method : std::string();
      std::string path = logged ? r.Path : std::string();
      // The slot lives in this coroutine's frame, which outlives the handler
      // that fills it: the context holds a pointer that owns nothing, so no
      // allocation per request. Only the handler's own steps look it up.
      AccessDetails slot;
      AccessDetails* const details = &slot;
      r.ctx = platform::WithValue(r.ctx, kAccessDetailsKey,
                                  std::shared_ptr<const void>(std::shared_ptr<void>(), details));
      responseWriter recorder(w);
      co_await next(recorder, r);
      if (!logged) co_return;
      const auto elapsed = std::chrono::steady_clock::now() - start;
      const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      observability::LogFields fields = observability::F()
                                            .Event("http_request")
                                            .RequestID(std::move(requestID))
                                            .Set("method", std::move(method))
                                            .Set("path", std::move(path))
                                            .Set("status", recorder.status())
                                            .Set("duration_ms", ms);
      if (!details->model.empty()) {
        fields.Set("model", std::move(details->model))
            .Set("task_id", std::move(details->taskID))
            .Set("outcome", std::move(details->outcome))
            // Not "…tokens": the logger masks every member named like a secret.
            .Set("usage", observability::F().Set("input", details->inputTokens).Set("output", details->outputTokens));
      }
      logger.Info("http request", fields);
    };
  };
}

Wrapper Recovery(observability::Logger& logger) {
  return [&logger](platform::AsyncHandler next) -> platform::AsyncHandler {
    return [&logger, next = std::move(next)](platform::ResponseWriter& w,
                                             platform::Request& r) -> platform::Awaitable<void> {
      std::string failure;
      try {
        co_await next(w, r);
        co_return;
      } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must keep unwinding
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown panic";
      }
      logger.Error("panic recovered", observability::F()
                                          .Event("panic")
                                          .RequestID(requestIDOf(r))
                                          .Reason(failure + "\n" + stackTrace()));
      platform::Headers& h = w.Header();
      h.Set("Content-Type", "text/plain; charset=utf-8");
      h.Set("X-Content-Type-Options", "nosniff");
      h.Del("Content-Length");
      w.WriteHeader(500);
      (void)w.Write(kInternalErrorText);
    };
  };
}

}  // namespace orvane::middleware
