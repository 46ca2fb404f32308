#include "internal/admission/rate_limiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/auth/authenticator.h"
#include "internal/testutil/fake_clock.h"

namespace orvane::admission {
namespace {

using namespace std::chrono_literals;

auth::AppIdentity key(std::int64_t id, std::string tenant, auth::KeyLimits limits) {
  auth::AppIdentity who;
  who.KeyID = id;
  who.AppID = "app" + std::to_string(id);
  who.TenantID = std::move(tenant);
  who.Limits = limits;
  return who;
}

config::LimitsConfig caps(config::TenantLimitsConfig defaults, std::map<std::string, config::TenantLimitsConfig> tenants = {}) {
  config::LimitsConfig c;
  c.default_tenant = defaults;
  c.tenants = std::move(tenants);
  return c;
}

// The refusal of a Take, or the empty text when it passed.
std::string refusalOf(const std::variant<RateLimiter::Taken, Refusal>& r) {
  const Refusal* refused = std::get_if<Refusal>(&r);
  return refused == nullptr ? "" : refused->message;
}

std::int64_t retryAfterOf(const std::variant<RateLimiter::Taken, Refusal>& r) {
  const Refusal* refused = std::get_if<Refusal>(&r);
  return refused == nullptr ? 0 : refused->retryAfterSeconds;
}

class RateLimiterTest : public testing::Test {
 protected:
  testutil::FakeClock clock_;
};

// A minute's requests may come at once; then one more each 60/rpm seconds,
// and a quiet minute fills the bucket again (never above its limit).
TEST_F(RateLimiterTest, RequestBucketRefillsEvenlyOverAMinute) {
  RateLimiter limiter(clock_, {});
  const auth::AppIdentity who = key(1, "acme", {6, std::nullopt, std::nullopt});
  for (int i = 0; i < 6; ++i) ASSERT_EQ("", refusalOf(limiter.Take(who, 0))) << i;
  auto refused = limiter.Take(who, 0);
  EXPECT_EQ("rate limit reached: 6 requests per minute for this key", refusalOf(refused));
  EXPECT_EQ(10, retryAfterOf(refused));
  const Refusal& r = std::get<Refusal>(refused);
  EXPECT_STREQ("RATE_LIMITED", r.code);
  EXPECT_EQ("rate_limited", r.counter);

  clock_.Advance(4s);
  EXPECT_EQ(6, retryAfterOf(limiter.Take(who, 0))) << "the next request is due 6 s from now";
  clock_.Advance(6s);
  EXPECT_EQ("", refusalOf(limiter.Take(who, 0)));
  EXPECT_NE("", refusalOf(limiter.Take(who, 0)));

  clock_.Advance(10min);
  for (int i = 0; i < 6; ++i) ASSERT_EQ("", refusalOf(limiter.Take(who, 0))) << i;
  EXPECT_NE("", refusalOf(limiter.Take(who, 0))) << "a long pause fills the bucket only to its limit";
}

// Input tokens are estimated and taken at admission, then corrected with what
// the request used, output included: an answer longer than its estimate
// leaves the budget in debt until it refills.
TEST_F(RateLimiterTest, TokenBudgetTakesTheEstimateAndIsCorrectedByUsage) {
  RateLimiter limiter(clock_, {});
  const auth::AppIdentity who = key(1, "acme", {std::nullopt, 1000, std::nullopt});
  auto first = limiter.Take(who, 600);
  ASSERT_EQ("", refusalOf(first));
  auto second = limiter.Take(who, 600);
  EXPECT_EQ("rate limit reached: 1000 tokens per minute for this key", refusalOf(second));
  EXPECT_EQ(12, retryAfterOf(second)) << "200 tokens missing at 1000 a minute";

  limiter.End(std::get<RateLimiter::Taken>(first), 300);  // used less than estimated
  auto third = limiter.Take(who, 600);
  ASSERT_EQ("", refusalOf(third)) << "700 left";
  limiter.End(std::get<RateLimiter::Taken>(third), 1900);  // a long answer: 1300 more than taken
  EXPECT_EQ(0, limiter.Describe(who)->tokens->remaining);
  EXPECT_EQ("rate limit reached: 1000 tokens per minute for this key", refusalOf(limiter.Take(who, 1)));
  clock_.Advance(72s);  // 1200 tokens refilled: the debt is just paid
  EXPECT_NE("", refusalOf(limiter.Take(who, 1)));
  clock_.Advance(1s);
  EXPECT_EQ("", refusalOf(limiter.Take(who, 1)));

  // An estimate above the whole limit passes a full budget only.
  clock_.Advance(1h);
  EXPECT_EQ("", refusalOf(limiter.Take(who, 5000)));
  clock_.Advance(1h);
  ASSERT_EQ("", refusalOf(limiter.Take(who, 1)));
  EXPECT_NE("", refusalOf(limiter.Take(who, 5000)));
}

// A place among the requests in progress is held from admission to the end
// (or the refund) of the request.
TEST_F(RateLimiterTest, ConcurrencyIsHeldUntilTheRequestEndsOrIsRefunded) {
  RateLimiter limiter(clock_, {});
  const auth::AppIdentity who = key(1, "acme", {std::nullopt, std::nullopt, 2});
  auto a = limiter.Take(who, 0);
  auto b = limiter.Take(who, 0);
  ASSERT_EQ("", refusalOf(a));
  ASSERT_EQ("", refusalOf(b));
  auto c = limiter.Take(who, 0);
  EXPECT_EQ("rate limit reached: 2 requests at once for this key", refusalOf(c));
  EXPECT_EQ(1, retryAfterOf(c));
  limiter.End(std::get<RateLimiter::Taken>(a), 0);
  auto d = limiter.Take(who, 0);
  ASSERT_EQ("", refusalOf(d));
  limiter.Refund(std::get<RateLimiter::Taken>(d));
  EXPECT_EQ("", refusalOf(limiter.Take(who, 0)));
}

// A refund gives back the request and the tokens, so a refused request
// leaves the budgets as they were.
TEST_F(RateLimiterTest, RefundLeavesTheBudgetsAsTheyWere) {
  RateLimiter limiter(clock_, caps({}, {{"acme", {5, 100, 0}}}));
  const auth::AppIdentity who = key(1, "acme", {3, 50, std::nullopt});
  const std::optional<Status> before = limiter.Describe(who);
  auto t = limiter.Take(who, 40);
  ASSERT_EQ("", refusalOf(t));
  EXPECT_EQ(2, limiter.Describe(who)->requests->remaining);
  limiter.Refund(std::get<RateLimiter::Taken>(t));
  const std::optional<Status> after = limiter.Describe(who);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->requests->remaining, after->requests->remaining);
  EXPECT_EQ(before->tokens->remaining, after->tokens->remaining);
  EXPECT_EQ(0ms, after->requests->reset);
}

// A tenant's cap bounds each key's own value and all its keys together; a
// listed tenant's entry replaces the default caps, and other tenants keep
// budgets of their own.
TEST_F(RateLimiterTest, TenantCapsBoundKeysAndAreShared) {
  RateLimiter limiter(clock_, caps({2, 0, 0}, {{"acme", {3, 0, 0}}, {"free", {}}}));
  const auth::AppIdentity a = key(1, "acme", {100, std::nullopt, std::nullopt});
  const auth::AppIdentity b = key(2, "acme", {1, std::nullopt, std::nullopt});
  EXPECT_EQ((Limits{3, 0, 0}), limiter.KeyLimits(a)) << "the cap below the key's value wins";
  EXPECT_EQ((Limits{1, 0, 0}), limiter.KeyLimits(b));
  EXPECT_EQ((Limits{3, 0, 0}), limiter.KeyLimits(key(3, "acme", {}))) << "a key without limits is held to the cap";
  EXPECT_EQ((Limits{2, 0, 0}), limiter.TenantLimits("other"));
  EXPECT_EQ((Limits{}), limiter.TenantLimits("free"));

  ASSERT_EQ("", refusalOf(limiter.Take(a, 0)));
  ASSERT_EQ("", refusalOf(limiter.Take(b, 0)));
  ASSERT_EQ("", refusalOf(limiter.Take(a, 0)));
  EXPECT_EQ("rate limit reached: 1 requests per minute for this key", refusalOf(limiter.Take(b, 0)));
  EXPECT_EQ("rate limit reached: 3 requests per minute for tenant acme", refusalOf(limiter.Take(a, 0)));

  // Two unlisted tenants each have the default's budget.
  for (const char* tenant : {"x", "y"}) {
    SCOPED_TRACE(tenant);
    const auth::AppIdentity k = key(tenant[0], tenant, {});
    ASSERT_EQ("", refusalOf(limiter.Take(k, 0)));
    ASSERT_EQ("", refusalOf(limiter.Take(k, 0)));
    EXPECT_NE("", refusalOf(limiter.Take(k, 0)));
  }
  const auth::AppIdentity unlimited = key(9, "free", {});
  EXPECT_FALSE(limiter.Describe(unlimited).has_value());
  for (int i = 0; i < 50; ++i) ASSERT_EQ("", refusalOf(limiter.Take(unlimited, 1000)));
}

// New caps apply to the next request; what was used stays used.
TEST_F(RateLimiterTest, ReconfigureKeepsWhatWasUsed) {
  RateLimiter limiter(clock_, caps({4, 0, 0}));
  const auth::AppIdentity who = key(1, "acme", {});
  for (int i = 0; i < 4; ++i) ASSERT_EQ("", refusalOf(limiter.Take(who, 0)));
  limiter.Reconfigure(caps({2, 0, 0}));
  EXPECT_EQ("rate limit reached: 2 requests per minute for this key", refusalOf(limiter.Take(who, 0)));
  clock_.Advance(30s);  // one request at the new rate
  ASSERT_EQ("", refusalOf(limiter.Take(who, 0)));
  EXPECT_NE("", refusalOf(limiter.Take(who, 0)));
  limiter.Reconfigure(caps({5, 0, 0}));  // three more at once
  for (int i = 0; i < 3; ++i) ASSERT_EQ("", refusalOf(limiter.Take(who, 0))) << i;
  EXPECT_EQ("rate limit reached: 5 requests per minute for this key", refusalOf(limiter.Take(who, 0)));
  limiter.Reconfigure({});
  EXPECT_FALSE(limiter.Describe(who).has_value());
}

// The headers' values: the tighter of key and tenant, the remaining whole
// requests or tokens, and the time until the bucket is full.
TEST_F(RateLimiterTest, DescribeGivesTheTighterBudget) {
  RateLimiter limiter(clock_, caps({}, {{"acme", {0, 600, 0}}}));
  const auth::AppIdentity who = key(1, "acme", {60, 1000, std::nullopt});
  std::optional<Status> fresh = limiter.Describe(who);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(60, fresh->requests->limit);
  EXPECT_EQ(60, fresh->requests->remaining);
  EXPECT_EQ(0ms, fresh->requests->reset);
  EXPECT_EQ(600, fresh->tokens->limit) << "the key's 1000 is held to the tenant's 600";

  ASSERT_EQ("", refusalOf(limiter.Take(who, 300)));
  const Status s = *limiter.Describe(who);
  EXPECT_EQ(59, s.requests->remaining);
  EXPECT_EQ(1000ms, s.requests->reset);
  EXPECT_EQ(300, s.tokens->remaining);
  EXPECT_EQ(30000ms, s.tokens->reset);
  clock_.Advance(500ms);
  EXPECT_EQ(59, limiter.Describe(who)->requests->remaining) << "half a request is not one";
  EXPECT_EQ(500ms, limiter.Describe(who)->requests->reset);

  const auth::AppIdentity onlyRequests = key(2, "other", {5, std::nullopt, std::nullopt});
  const Status r = *limiter.Describe(onlyRequests);
  EXPECT_TRUE(r.requests.has_value());
  EXPECT_FALSE(r.tokens.has_value()) << "no token limit, no token headers";
}

TEST(FormatResetTest, WritesDurationsLikeGo) {
  struct Case {
    std::int64_t ms;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},       {-5, "0s"},         {1, "1ms"},          {250, "250ms"},       {1000, "1s"},
      {1500, "1.5s"},  {1250, "1.25s"},    {59999, "59.999s"},  {60000, "1m0s"},      {360000, "6m0s"},
      {61500, "1m1.5s"}, {3600000, "1h0m0s"}, {3723000, "1h2m3s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(c.want, FormatReset(std::chrono::milliseconds(c.ms)));
  }
}

// Requests on many loops take and end at once: no request is counted twice
// or lost, so the places in progress all come back.
TEST_F(RateLimiterTest, ConcurrentTakesAndEndsBalance) {
  RateLimiter limiter(clock_, caps({}, {{"acme", {0, 0, 4}}}));
  const auth::AppIdentity who = key(1, "acme", {std::nullopt, std::nullopt, 4});
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 500; ++n) {
        auto t = limiter.Take(who, 1);
        if (auto* taken = std::get_if<RateLimiter::Taken>(&t)) {
          passed.fetch_add(1);
          if (n % 2 == 0) {
            limiter.End(*taken, 2);
          } else {
            limiter.Refund(*taken);
          }
        }
        (void)limiter.Describe(who);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(passed.load(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ("", refusalOf(limiter.Take(who, 0))) << i;
  EXPECT_EQ("rate limit reached: 4 requests at once for this key", refusalOf(limiter.Take(who, 0)));
}

}  // namespace
}  // namespace orvane::admission
