#include "internal/admission/checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/auth/authenticator.h"
#include "internal/handler/errors.h"
#include "internal/observability/logger.h"
#include "internal/scheduler/backpressure.h"
#include "internal/scheduler/breaker_set.h"
#include "internal/scheduler/scheduler.h"
#include "internal/testutil/fake_clock.h"

namespace orvane::admission {
namespace {

// The real components behind the gate, each set up to refuse or not.
class GateFixture {
 public:
  explicit GateFixture(std::string breakerScope = "global") : breakers_(breakerSettings(breakerScope), clock_) {
    config::SchedulerConfig sc;
    sc.max_running_tasks = 10;
    sc.max_queued_tasks = 100;
    scheduler_ = scheduler::NewScheduler(sc, logger_);
    gate_ = NewGate(limiter_, *scheduler_, backpressure_, breakers_);
  }
  ~GateFixture() { std::fclose(devNull_); }

  // 18 of 20 places taken: level 2, where only priorities 0 and 1 get in.
  void Overload() {
    for (int i = 0; i < 18; ++i) {
      auto t = task::NewTask("t" + std::to_string(i), "r", "a", "acme", "m", task::PriorityNormal, false, clock_);
      ASSERT_TRUE(scheduler_->Submit(t).ok());
    }
  }
  // Opens the breaker of model m on instance `instance`.
  void OpenBreaker(const std::string& instance = "") {
    auto breaker = breakers_.For("m", instance);
    ASSERT_TRUE(breaker->AllowRequest());
    breaker->RecordError();
  }
  // One error in 60 s opens a breaker for 30 s.
  static config::CircuitBreakerConfig breakerSettings(std::string scope) {
    return {.scope = std::move(scope),
            .error_rate_threshold = 0.1,
            .min_requests = 1,
            .window_seconds = 60,
            .open_duration_seconds = 30,
            .half_open_max_requests = 1};
  }

  testutil::FakeClock clock_;
  std::FILE* devNull_ = std::fopen("/dev/null", "w");
  observability::Logger logger_{observability::LevelInfo, devNull_, "metadata_only"};
  RateLimiter limiter_{clock_, {}};
  std::unique_ptr<scheduler::Scheduler> scheduler_;
  scheduler::BackpressureManager backpressure_{10, 10, 0.7, 0.85, 0.95};
  scheduler::BreakerSet breakers_;
  std::unique_ptr<Gate> gate_;
};

// Whichever checks would refuse, the first in the gate's order answers, with
// its code, text and counter; the priority policy settles the priority
// backpressure judges; and a request refused after the rate limits passed it
// leaves its budget untouched.
TEST(GateTest, FirstRefusingCheckInOrderAnswers) {
  struct Case {
    const char* name;
    bool modelDenied, targetMissing, overLimit, overloaded, breakerOpen;
    task::TaskPriority asked;
    bool realtimeAllowed;
    const char* code;  // nullptr: admitted
    const char* message;
    std::string_view counter;
    task::TaskPriority settled;
  };
  using handler::CodeModelNotFound, handler::CodeModelUnavailable, handler::CodePermissionDenied,
      handler::CodeQueueFull, handler::CodeRateLimited;
  const char* denied = "model not allowed for this application";
  const char* missing = "model m not found";
  const char* limited = "rate limit reached: 2 requests per minute for this key";
  const char* busy = "backpressure active, only high-priority requests accepted";
  const char* open = "circuit breaker open, please retry later";
  const Case cases[] = {
      {"all pass", false, false, false, false, false, 2, true, nullptr, "", "", 2},
      {"everything refuses", true, true, true, true, true, 2, true, CodePermissionDenied, denied, "", 2},
      {"permission before target", true, true, false, false, false, 2, true, CodePermissionDenied, denied, "", 2},
      {"target before limits", false, true, true, true, true, 2, true, CodeModelNotFound, missing, "", 2},
      {"limits before backpressure", false, false, true, true, true, 2, true, CodeRateLimited, limited,
       "rate_limited", 2},
      {"backpressure before breaker", false, false, false, true, true, 2, true, CodeQueueFull, busy,
       "backpressure_rejected", 2},
      {"breaker last", false, false, false, false, true, 2, true, CodeModelUnavailable, open, "circuit_open", 2},
      {"realtime passes backpressure", false, false, false, true, false, 0, true, nullptr, "", "", 0},
      {"realtime not allowed runs as normal", false, false, false, false, false, 0, false, nullptr, "", "", 2},
      {"and is judged as normal", false, false, false, true, false, 0, false, CodeQueueFull, busy,
       "backpressure_rejected", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateFixture f;
    auth::AppIdentity who;
    who.KeyID = 7;
    who.TenantID = "acme";
    who.Limits.RPM = 2;
    if (c.modelDenied) who.AllowedModels = {"other"};
    if (!c.realtimeAllowed) who.AllowedPriorities = {2, 3, 4};
    if (c.overLimit) {
      ASSERT_TRUE(std::holds_alternative<RateLimiter::Taken>(f.limiter_.Take(who, 0)));
      ASSERT_TRUE(std::holds_alternative<RateLimiter::Taken>(f.limiter_.Take(who, 0)));
    }
    if (c.overloaded) f.Overload();
    if (c.breakerOpen) f.OpenBreaker();
    const std::int64_t remainingBefore = f.limiter_.Describe(who)->requests->remaining;

    Intake in;
    in.identity = &who;
    in.model = "m";
    in.priority = c.asked;
    int resolved = 0;
    in.resolve = [&]() -> std::optional<Refusal> {
      ++resolved;
      if (c.targetMissing) return Refusal{CodeModelNotFound, "model m not found"};
      return std::nullopt;
    };
    Tickets tickets;
    const std::optional<Refusal> refusal = f.gate_->Run(in, tickets);

    EXPECT_EQ(c.code == nullptr, !refusal.has_value());
    EXPECT_EQ(c.modelDenied ? 0 : 1, resolved) << "the target is resolved once, after the permission";
    if (refusal) {
      EXPECT_STREQ(c.code, refusal->code);
      EXPECT_EQ(c.message, refusal->message);
      EXPECT_EQ(c.counter, refusal->counter);
      EXPECT_EQ(0u, tickets.size());
      EXPECT_EQ(remainingBefore, f.limiter_.Describe(who)->requests->remaining) << "a refused request takes nothing";
      const std::string_view code = c.code;
      if (code == CodeRateLimited || code == CodeModelUnavailable) {
        EXPECT_EQ(30, refusal->retryAfterSeconds);
      }
    } else {
      EXPECT_EQ(c.settled, in.priority);
      EXPECT_EQ(1u, tickets.size());
      EXPECT_EQ(remainingBefore - 1, f.limiter_.Describe(who)->requests->remaining);
    }
  }
}

// With per-instance breakers the check refuses a model only when every one
// of its instances is open, with the shortest wait among them; the
// instance the request is placed on judges it later, so none is kept.
TEST(GateTest, BreakerCheckRefusesAModelWhoseInstancesAreAllOpen) {
  GateFixture f("instance");
  f.OpenBreaker("vllm http://a:8000");
  const struct {
    std::vector<std::string> instances;
    bool refused;
  } cases[] = {
      {{"vllm http://a:8000"}, true},
      {{"vllm http://b:8000"}, false},
      {{"vllm http://a:8000", "vllm http://b:8000"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instances.size());
    Intake in;
    in.model = "m";
    in.resolve = [&]() -> std::optional<Refusal> {
      in.instances = c.instances;
      return std::nullopt;
    };
    Tickets tickets;
    const std::optional<Refusal> refusal = f.gate_->Run(in, tickets);
    EXPECT_EQ(nullptr, in.breaker);
    if (c.refused) {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ("circuit breaker open, please retry later", refusal->message);
      EXPECT_EQ("circuit_open", refusal->counter);
      EXPECT_EQ(30, refusal->retryAfterSeconds);
    } else {
      EXPECT_FALSE(refusal.has_value());
    }
  }
}

// Without a key, or with a key nothing limits, the rate limits take nothing
// and hold no ticket: today's requests pass as before.
TEST(GateTest, UnlimitedRequestsHoldNoTicket) {
  GateFixture f;
  auth::AppIdentity who;
  who.TenantID = "acme";
  const auth::AppIdentity* identities[] = {nullptr, &who};
  for (const auth::AppIdentity* identity : identities) {
    Intake in;
    in.identity = identity;
    in.model = "m";
    Tickets tickets;
    EXPECT_FALSE(f.gate_->Run(in, tickets).has_value());
    EXPECT_EQ(0u, tickets.size());
  }
}

// A ticket records how it was settled.
class RecordingTicket final : public Ticket {
 public:
  explicit RecordingTicket(std::vector<std::string>& log) : log_(log) {}
  void Refund() override { log_.push_back("refund"); }
  void End(std::optional<Usage> used) override {
    log_.push_back(used ? "end " + std::to_string(used->tokens) : std::string("end"));
  }

 private:
  std::vector<std::string>& log_;
};

// Each ticket is settled once: by End, by Refund, or, when neither came, by
// the refund of its holder's destruction.
TEST(TicketsTest, EachTicketIsSettledOnce) {
  std::vector<std::string> log;
  {
    Tickets t;
    t.Add(std::make_unique<RecordingTicket>(log));
    t.Add(std::make_unique<RecordingTicket>(log));
    t.End(Usage{42});
    t.End(std::nullopt);
    t.Refund();
  }
  EXPECT_EQ((std::vector<std::string>{"end 42", "end 42"}), log);
  log.clear();
  {
    Tickets t;
    t.Add(std::make_unique<RecordingTicket>(log));
    Tickets moved(std::move(t));
  }
  EXPECT_EQ((std::vector<std::string>{"refund"}), log);
}

}  // namespace
}  // namespace orvane::admission
