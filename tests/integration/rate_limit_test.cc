// Whole-process tests of the per-key and per-tenant rate limits: a key over
// its request limit is refused with 429, Retry-After and the x-ratelimit-*
// headers and passes again once its budget refilled; a tenant's cap below a
// key's own value wins and follows a reload; every answer to a limited key
// carries the headers, and keys without limits see none; a key database from before the limit columns starts and reads as
// before.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/sha256.h"
#include "internal/sqlite/sqlite.h"
#include "internal/testutil/old_key_table.h"
#include "tests/integration/harness.h"
#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kRateHeaders = {
    "x-ratelimit-limit-requests", "x-ratelimit-remaining-requests", "x-ratelimit-reset-requests",
    "x-ratelimit-limit-tokens",   "x-ratelimit-remaining-tokens",   "x-ratelimit-reset-tokens",
};

bool isDuration(const std::string& text) {
  static const std::regex form(R"(^(0s|\d+ms|(\d+h)?(\d+m)?\d+(\.\d+)?s)$)");
  return std::regex_match(text, form);
}

GatewayKey limitedKey(const std::string& app, const std::string& tenant, const std::string& rpm,
                      const std::string& tpm = "") {
  GatewayKey k = KeyFor(app, tenant);
  k.rpm = rpm;
  k.tpm = tpm;
  return k;
}

// Sends chat requests with key `key` until one is refused (at most `bound`);
// returns the refusal (status 0 if none came) and counts the answers before.
HttpResponse chatUntilRefused(Gateway& gw, std::size_t key, int bound, int& answered) {
  answered = 0;
  for (int i = 0; i < bound; ++i) {
    HttpResponse resp = gw.Chat(UserChat("m1"), key);
    if (resp.status != 200) return resp;
    ++answered;
  }
  return HttpResponse{};
}

TEST(RateLimitTest, KeyOverItsRequestLimitGets429WithHeadersAndRecovers) {
  MockBackend mock;
  Gateway gw("models:\n" + ModelYaml("m1", "vllm", "mock", mock.url()) + ModelYaml("emb", "vllm", "mock", mock.url()) +
                 "    kind: embedding\n",
             {limitedKey("app1", "tenant1", "30", "100000"), KeyFor("free", "tenant2")});

  const HttpResponse first = gw.Chat(UserChat("m1"));
  ASSERT_EQ(200, first.status) << first.body;
  EXPECT_EQ("30", first.Header("x-ratelimit-limit-requests"));
  EXPECT_EQ("29", first.Header("x-ratelimit-remaining-requests"));
  EXPECT_EQ("100000", first.Header("x-ratelimit-limit-tokens"));
  for (const char* reset : {"x-ratelimit-reset-requests", "x-ratelimit-reset-tokens"}) {
    EXPECT_TRUE(isDuration(first.Header(reset))) << reset << ": " << first.Header(reset);
  }
  EXPECT_LT(std::stoll(first.Header("x-ratelimit-remaining-tokens")), 100000) << "the estimate was taken";

  // So do a stream's answer and a refusal before admission.
  const HttpResponse invalid = gw.Chat({{"model", "m1"}});
  ASSERT_EQ(400, invalid.status);
  EXPECT_EQ("30", invalid.Header("x-ratelimit-limit-requests"));
  nlohmann::json streamed = UserChat("m1");
  streamed["stream"] = true;
  const HttpResponse stream = gw.Chat(streamed);
  ASSERT_EQ(200, stream.status) << stream.body;
  EXPECT_EQ("30", stream.Header("x-ratelimit-limit-requests"));

  int answered = 0;
  const HttpResponse refused = chatUntilRefused(gw, 0, 60, answered);
  ASSERT_EQ(429, refused.status) << refused.body;
  EXPECT_GE(answered, 28 - 1);
  EXPECT_LE(answered, 28 + 3) << "a minute's budget, plus what refilled meanwhile";
  const nlohmann::json err = ErrorOf(refused);
  EXPECT_EQ("RATE_LIMITED", err.value("code", ""));
  EXPECT_EQ("rate_limit_error", err.value("type", ""));
  EXPECT_EQ("rate limit reached: 30 requests per minute for this key", err.value("message", ""));
  const std::string retryAfter = refused.Header("retry-after");
  ASSERT_FALSE(retryAfter.empty());
  EXPECT_LE(std::stoi(retryAfter), 2);
  EXPECT_GE(std::stoi(retryAfter), 1);
  for (const std::string& h : kRateHeaders) EXPECT_FALSE(refused.Header(h).empty()) << h;
  EXPECT_EQ("0", refused.Header("x-ratelimit-remaining-requests"));
  // Embeddings pass the same gate.
  const HttpResponse embed = Http("POST", gw.url("/v1/embeddings"), R"({"model":"emb","input":"hi"})",
                                  {gw.AuthHeader()});
  EXPECT_EQ(429, embed.status) << embed.body;
  EXPECT_EQ("30", embed.Header("x-ratelimit-limit-requests"));
  // Every other answer to the key carries them too, and takes nothing.
  for (const char* path : {"/v1/models", "/v1/tasks", "/v1/no-such-endpoint"}) {
    const HttpResponse listed = gw.Get(path, 0);
    EXPECT_EQ("30", listed.Header("x-ratelimit-limit-requests")) << path;
    EXPECT_EQ("0", listed.Header("x-ratelimit-remaining-requests")) << path;
    EXPECT_EQ("", gw.Get(path, 1).Header("x-ratelimit-limit-requests")) << path << ": a key without limits";
  }
  EXPECT_EQ(2, gw.Metric("orvane_requests_total{status=\"rate_limited\"}")) << "the chat and the embeddings refusal";
  EXPECT_GE(gw.Metric("orvane_model_requests_total{model=\"m1\",status=\"rate_limited\"}"), 1);

  // A key without limits, today's keys, sees none of it.
  const HttpResponse other = gw.Chat(UserChat("m1"), 1);
  ASSERT_EQ(200, other.status);
  for (const std::string& h : kRateHeaders) EXPECT_EQ("", other.Header(h)) << h;

  // Refused requests take nothing: once Retry-After has passed, one passes.
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(retryAfter)) + 100ms);
  const HttpResponse again = gw.Chat(UserChat("m1"));
  EXPECT_EQ(200, again.status) << again.body;
  // One request refilled, one taken.
  EXPECT_EQ(429, gw.Chat(UserChat("m1")).status);
}

// A place among the requests in progress is held until the answer ends and
// then freed for the next request.
TEST(RateLimitTest, ConcurrencyLimitHoldsUntilTheAnswerEnds) {
  MockBackend mock;
  GatewayKey k = KeyFor("app1", "tenant1");
  k.maxConcurrent = "1";
  Gateway gw("models:\n" + ModelYaml("slow", "vllm", "mock?first_byte_delay_ms=1500", mock.url()) +
                 ModelYaml("m1", "vllm", "mock", mock.url()),
             {k});
  auto running = ChatAsync(gw, UserChat("slow"));
  ASSERT_TRUE(Eventually([&] { return gw.Metric("orvane_running_tasks") == 1; }, 5s));
  const HttpResponse refused = gw.Chat(UserChat("m1"));
  EXPECT_EQ(429, refused.status) << refused.body;
  EXPECT_EQ("rate limit reached: 1 requests at once for this key", ErrorOf(refused).value("message", ""));
  EXPECT_EQ("1", refused.Header("retry-after"));
  EXPECT_EQ(200, running.get().status);
  EXPECT_EQ(200, gw.Chat(UserChat("m1")).status);
}

// Sends SIGHUP and waits for the reload's line.
bool reload(Gateway& gw) {
  auto reloads = [&gw] {
    int n = 0;
    for (const auto& line : gw.process().JsonLines()) n += line.value("event", "") == "config_reloaded";
    return n;
  };
  const int before = reloads();
  gw.process().Signal(SIGHUP);
  return Eventually([&] { return reloads() > before; }, 5s);
}

TEST(RateLimitTest, TenantCapBelowTheKeysValueWinsAndFollowsAReload) {
  MockBackend mock;
  const std::string models = "models:\n" + ModelYaml("m1", "vllm", "mock", mock.url());
  const std::string capped = "limits:\n  tenants:\n    tenant1: {rpm: 3}\n";
  Gateway gw(models + capped, {limitedKey("app1", "tenant1", "100"), KeyFor("app2", "tenant1")});

  const HttpResponse first = gw.Chat(UserChat("m1"));
  ASSERT_EQ(200, first.status) << first.body;
  EXPECT_EQ("3", first.Header("x-ratelimit-limit-requests")) << "the tenant's 3, not the key's 100";
  EXPECT_EQ("", first.Header("x-ratelimit-limit-tokens")) << "no token limit anywhere";
  ASSERT_EQ(200, gw.Chat(UserChat("m1"), 1).status) << "a key without limits of its own counts for its tenant";
  ASSERT_EQ(200, gw.Chat(UserChat("m1")).status);
  const HttpResponse refused = gw.Chat(UserChat("m1"), 1);
  ASSERT_EQ(429, refused.status);
  EXPECT_EQ("rate limit reached: 3 requests per minute for tenant tenant1", ErrorOf(refused).value("message", ""));

  // A reload gives the tenant new caps; what it used stays used.
  gw.RewriteConfig(models + "limits:\n  tenants:\n    tenant1: {rpm: 600}\n");
  ASSERT_TRUE(reload(gw));
  const HttpResponse raised = gw.Chat(UserChat("m1"));
  ASSERT_EQ(200, raised.status) << raised.body;
  EXPECT_EQ("100", raised.Header("x-ratelimit-limit-requests")) << "now the key's own value is the tighter";
  gw.RewriteConfig(models);
  ASSERT_TRUE(reload(gw));
  const HttpResponse uncapped = gw.Chat(UserChat("m1"), 1);
  ASSERT_EQ(200, uncapped.status);
  EXPECT_EQ("", uncapped.Header("x-ratelimit-limit-requests"));
}

// The admin API's keys get limits no higher than their creator's; one left
// out is the creator's, and the new key is held to them at once.
TEST(RateLimitTest, AdminAPIKeysStayWithinTheCreatorsLimits) {
  MockBackend mock;
  const int adminPort = FreePort();
  GatewayKey creator = limitedKey("ops", "acme", "100");
  creator.admin = true;
  creator.maxConcurrent = "4";
  Gateway gw("models:\n" + ModelYaml("m1", "vllm", "mock", mock.url()), {creator},
             "  admin_api: true\n  admin_port: " + std::to_string(adminPort) + "\n");
  auto create = [&](const nlohmann::json& body) {
    return Http("POST", "http://127.0.0.1:" + std::to_string(adminPort) + "/v1/admin/keys", body.dump(),
                {gw.AuthHeader()});
  };

  const HttpResponse made = create({{"app_id", "svc"}, {"name", "n"}, {"rpm_limit", 50}, {"tpm_limit", 9000}});
  ASSERT_EQ(201, made.status) << made.body;
  // The admin listener's answers to a limited key carry the headers as well.
  EXPECT_EQ("100", made.Header("x-ratelimit-limit-requests"));
  const nlohmann::json key = made.Json();
  EXPECT_EQ(50, key.value("rpm_limit", 0));
  EXPECT_EQ(9000, key.value("tpm_limit", 0)) << "the creator has no token limit: any is allowed";
  EXPECT_EQ(4, key.value("max_concurrent", 0)) << "left out: the creator's";

  const HttpResponse used = Http("POST", gw.url("/v1/chat/completions"), UserChat("m1").dump(),
                                 {"Authorization: Bearer " + key.value("key", "")});
  ASSERT_EQ(200, used.status) << used.body;
  EXPECT_EQ("50", used.Header("x-ratelimit-limit-requests"));
  EXPECT_EQ("9000", used.Header("x-ratelimit-limit-tokens"));

  struct Case {
    nlohmann::json body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{{"app_id", "a"}, {"name", "n"}, {"rpm_limit", 101}}, 403, "rpm_limit: the creating key's own limit is 100"},
      {{{"app_id", "a"}, {"name", "n"}, {"max_concurrent", 5}}, 403,
       "max_concurrent: the creating key's own limit is 4"},
      {{{"app_id", "a"}, {"name", "n"}, {"tpm_limit", 0}}, 400, "tpm_limit must be a positive integer"},
      {{{"app_id", "a"}, {"name", "n"}, {"rpm_limit", "60"}}, 400,
       "invalid JSON body: key request: rpm_limit: got text, want integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const HttpResponse resp = create(c.body);
    EXPECT_EQ(c.status, resp.status) << resp.body;
    EXPECT_EQ(c.message, ErrorOf(resp).value("message", ""));
  }
}

// The key table as the release before the limit columns wrote it.
constexpr const char* kOldSchema = testutil::kKeyTableBeforeLimits;

TEST(RateLimitTest, OldKeyDatabaseStartsAndReadsAsBefore) {
  MockBackend mock;
  TempDir data;
  const std::string key = "orv-" + std::string(64, 'a');
  {
    auto db = sqlite::DB::Open(data.path() + "/auth.db");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)->Exec(kOldSchema).ok());
    const std::string insert = "INSERT INTO api_keys (app_id, tenant_id, name, key_hash, allowed_models, "
                               "allowed_priorities, is_admin, enabled) VALUES ('old', 'acme', 'old key', '" +
                               platform::SHA256Hex(key) + "', '[\"m1\"]', '[]', 0, 1)";
    ASSERT_TRUE((*db)->Exec(insert.c_str()).ok());
  }
  Gateway gw("models:\n" + ModelYaml("m1", "vllm", "mock", mock.url()) + ModelYaml("m2", "vllm", "mock", mock.url()),
             {}, "", {"ORVANE_DB_PATH=" + data.path()});
  const std::string auth = "Authorization: Bearer " + key;
  const HttpResponse ok = Http("POST", gw.url("/v1/chat/completions"), UserChat("m1").dump(), {auth});
  EXPECT_EQ(200, ok.status) << ok.body;
  for (const std::string& h : kRateHeaders) EXPECT_EQ("", ok.Header(h)) << h;
  const HttpResponse denied = Http("POST", gw.url("/v1/chat/completions"), UserChat("m2").dump(), {auth});
  EXPECT_EQ(403, denied.status) << "the row's allow-list still applies";

  auto db = sqlite::DB::Open(data.path() + "/auth.db");
  ASSERT_TRUE(db.has_value());
  auto version = (*db)->Prepare("PRAGMA user_version");
  ASSERT_TRUE(version.has_value() && version->Step().value_or(false));
  EXPECT_EQ(1, version->Int64(0).value_or(-1));
  auto row = (*db)->Prepare("SELECT app_id, rpm_limit IS NULL, tpm_limit IS NULL, max_concurrent IS NULL FROM api_keys");
  ASSERT_TRUE(row.has_value() && row->Step().value_or(false));
  EXPECT_EQ("old", row->Text(0).value_or(""));
  for (int col = 1; col <= 3; ++col) EXPECT_EQ(1, row->Int64(col).value_or(0)) << col;
}

}  // namespace
}  // namespace orvane::testing
