#include "internal/config/config.h"
#include "internal/testutil/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace orvane::config {
namespace {

constexpr const char* kEnvVars[] = {"ORVANE_SERVER_PORT", "ORVANE_ADMIN_PORT", "ORVANE_LOG_LEVEL",
                                    "ORVANE_DB_PATH", "ORVANE_CONFIG_PATH"};

// Writes configuration files into a fresh directory and keeps the variables
// Load reads unset unless a test sets them.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    clearEnv();
  }
  void TearDown() override { clearEnv(); }
  static void clearEnv() {
    for (const char* name : kEnvVars) ::unsetenv(name);
  }

  std::string write(const std::string& yaml) {
    const std::string path = (dir_ / ("config" + std::to_string(files_++) + ".yaml")).string();
    std::ofstream(path) << yaml;
    return path;
  }
  platform::Result<Config> load(const std::string& yaml) { return Load(write(yaml)); }

  testutil::TempDir temp_;
  const std::filesystem::path dir_ = temp_.Path();
  int files_ = 0;
};

constexpr const char* kModelsOnly = R"(
models:
  chat-fast:
    provider: vllm
    actual_model: Qwen/Qwen2.5-7B-Instruct
    endpoint: http://10.0.0.5:8000
    context_window: 32768
    max_output_tokens: 2048
    max_concurrency: 4
    residency: hot
    cancel_supported: true
    idle_unload_seconds: 600
  chat-local:
    provider: ollama
    actual_model: llama3:8b
    endpoint: http://127.0.0.1:11434
    context_window: 8192
  empty-model:
)";

std::string hostName() {
  char name[256] = {};
  EXPECT_EQ(0, ::gethostname(name, sizeof name - 1));
  return name;
}

void expectDefaults(const Config& c) {
  EXPECT_EQ(c.server.host, "0.0.0.0");
  EXPECT_EQ(c.server.port, 8080);
  EXPECT_FALSE(c.server.admin_api);
  EXPECT_EQ(c.server.admin_port, 8081);
  EXPECT_EQ(c.server.max_request_body_mb, 20);
  EXPECT_EQ(c.server.event_loops, 0);
  EXPECT_EQ(c.server.write_stall_timeout_seconds, 60);
  EXPECT_EQ(c.server.drain_delay_seconds, 0);
  EXPECT_EQ(c.server.sse_keepalive_seconds, 15);
  EXPECT_EQ(c.server.replica_id, "");
  EXPECT_EQ(ReplicaID(c.server), hostName() + ":8080");
  EXPECT_FALSE(c.auth.enabled);
  EXPECT_TRUE(c.auth.methods.empty());
  EXPECT_EQ(c.scheduler.max_running_tasks, 8);
  EXPECT_EQ(c.scheduler.max_queued_tasks, 500);
  EXPECT_EQ(c.scheduler.fairness, "weighted_fair_queue");
  EXPECT_EQ(c.scheduler.priority_aging_seconds, 30);
  EXPECT_EQ(c.scheduler.reserved_realtime_slots, 0);
  EXPECT_EQ(c.scheduler.policy, "fifo");
  EXPECT_TRUE(c.scheduler.tenant_weights.empty());
  EXPECT_EQ(c.timeouts.default_connect_ms, 5000);
  EXPECT_EQ(c.timeouts.default_queue_ms, 5000);
  EXPECT_EQ(c.timeouts.default_first_token_ms, 10000);
  EXPECT_EQ(c.timeouts.default_inference_ms, 60000);
  EXPECT_EQ(c.timeouts.default_idle_ms, 15000);
  EXPECT_EQ(c.timeouts.default_total_ms, 90000);
  EXPECT_EQ(c.timeouts.cancel_grace_period_ms, 3000);
  EXPECT_EQ(c.timeouts.max_queue_ms, 60000);
  EXPECT_EQ(c.timeouts.max_first_token_ms, 120000);
  EXPECT_EQ(c.timeouts.max_inference_ms, 120000);
  EXPECT_EQ(c.timeouts.max_total_ms, 300000);
  EXPECT_FALSE(c.timeouts.stream_limits);
  EXPECT_EQ(c.context.safety_margin_ratio, 0.08);
  EXPECT_EQ(c.context.default_policy, "summary_and_recent");
  EXPECT_EQ(c.context.max_session_messages, 200);
  EXPECT_EQ(c.context.session_idle_ttl_minutes, 60);
  EXPECT_FALSE(c.context.enable_llm_summary);
  EXPECT_EQ(c.context.summary_max_tokens, 256);
  EXPECT_EQ(c.context.summary_timeout_seconds, 15);
  EXPECT_TRUE(c.routing.overload_strategy.empty());
  EXPECT_FALSE(c.routing.stream_fallback);
  EXPECT_EQ(c.circuit_breaker.scope, "global");
  EXPECT_EQ(c.circuit_breaker.error_rate_threshold, 0.1);
  EXPECT_EQ(c.circuit_breaker.min_requests, 10);
  EXPECT_EQ(c.circuit_breaker.window_seconds, 60);
  EXPECT_EQ(c.circuit_breaker.open_duration_seconds, 30);
  EXPECT_EQ(c.circuit_breaker.half_open_max_requests, 1);
  EXPECT_EQ(c.backpressure.level1_threshold, 0.7);
  EXPECT_EQ(c.backpressure.level2_threshold, 0.85);
  EXPECT_EQ(c.backpressure.level3_threshold, 0.95);
  EXPECT_EQ(c.observability.metrics_path, "/metrics");
  EXPECT_EQ(c.observability.prompt_logging, "metadata_only");
  EXPECT_EQ(c.observability.audit_retention_days, 180);
  EXPECT_EQ(c.observability.log_level, "info");
  EXPECT_EQ(c.storage.session_db, "sqlite:///var/lib/orvane/sessions.db");
  EXPECT_EQ(c.storage.task_state, "sqlite:///var/lib/orvane/tasks.db");
  EXPECT_FALSE(c.storage.redis.enabled);
}

TEST_F(ConfigTest, ModelsOnlyFileGetsEveryDefaultAndItsModels) {
  auto cfg = load(kModelsOnly);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  expectDefaults(*cfg);

  ASSERT_EQ(cfg->models.size(), 3u);
  const ModelConfig& fast = cfg->models.at("chat-fast");
  EXPECT_EQ(fast.provider, "vllm");
  EXPECT_EQ(fast.actual_model, "Qwen/Qwen2.5-7B-Instruct");
  EXPECT_EQ(fast.endpoint, "http://10.0.0.5:8000");
  EXPECT_EQ(fast.context_window, 32768);
  EXPECT_EQ(fast.max_output_tokens, 2048);
  EXPECT_EQ(fast.max_concurrency, 4);
  EXPECT_EQ(fast.residency, "hot");
  EXPECT_TRUE(fast.cancel_supported);
  EXPECT_EQ(fast.idle_unload_seconds, 600);

  const ModelConfig& local = cfg->models.at("chat-local");
  EXPECT_EQ(local.provider, "ollama");
  EXPECT_EQ(local.actual_model, "llama3:8b");
  EXPECT_EQ(local.context_window, 8192);
  EXPECT_EQ(local.max_output_tokens, 0);  // models have no defaults
  EXPECT_FALSE(local.cancel_supported);

  const ModelConfig& empty = cfg->models.at("empty-model");
  EXPECT_EQ(empty.provider, "");
  EXPECT_EQ(empty.context_window, 0);
  // A chat model that asks for stream usage, unless told otherwise.
  EXPECT_EQ(empty.kind, "");
  EXPECT_TRUE(empty.stream_usage);
  cfg = load("models: {e: {kind: embedding, stream_usage: false}}");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->models.at("e").kind, "embedding");
  EXPECT_FALSE(cfg->models.at("e").stream_usage);
}

TEST_F(ConfigTest, EmptyOrCommentOnlyFileLoadsWithDefaultsAndNoModels) {
  for (const char* yaml : {"", "# nothing configured\n", "---\n", "~\n"}) {
    SCOPED_TRACE(testing::Message() << "'" << yaml << "'");
    auto cfg = load(yaml);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    expectDefaults(*cfg);
    EXPECT_TRUE(cfg->models.empty());
  }
}

TEST_F(ConfigTest, ValuesAreReadWhereTheyAreGivenAndUnknownKeysIgnored) {
  auto cfg = load(R"(
server:
  host: 127.0.0.1
  port: 9090
  Port: 1            # keys are matched exactly
  admin_api: true
  admin_port: 9091
  sse_keepalive_seconds: 0   # zero turns keep-alive off, unlike most zeros
  unknown_key: [1, 2]
auth:
  enabled: true
  methods: [api_key, jwt]
  jwt_secret_env: JWT_SECRET
scheduler:
  max_running_tasks: 0     # zero takes the default
  max_queued_tasks: 12
timeouts: {max_first_token_ms: 500, stream_limits: true}
context:
  safety_margin_ratio: 0.99
  enable_llm_summary: yes
routing:
  overload_strategy:
    - fallback_model
    - reject
circuit_breaker:
  error_rate_threshold: -0.5   # not zero, so kept
backpressure: {level1_threshold: 0.5, level2_threshold: 0.9, level3_threshold: 3.0}
observability:
  log_level: ~                 # null leaves the zero value, then the default
storage:
  session_db: ./data/sessions.db
  redis: {enabled: true, endpoint: "redis://x:6379"}
extra_section: {anything: goes}
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->server.host, "127.0.0.1");
  EXPECT_EQ(cfg->server.port, 9090);
  EXPECT_TRUE(cfg->server.admin_api);
  EXPECT_EQ(cfg->server.admin_port, 9091);
  EXPECT_EQ(cfg->server.sse_keepalive_seconds, 0);
  EXPECT_EQ(cfg->timeouts.max_first_token_ms, 500);
  EXPECT_EQ(cfg->timeouts.max_total_ms, 300000);
  EXPECT_TRUE(cfg->timeouts.stream_limits);
  EXPECT_TRUE(cfg->auth.enabled);
  EXPECT_EQ(cfg->auth.methods, (std::vector<std::string>{"api_key", "jwt"}));
  EXPECT_EQ(cfg->auth.jwt_secret_env, "JWT_SECRET");
  EXPECT_EQ(cfg->scheduler.max_running_tasks, 8);
  EXPECT_EQ(cfg->scheduler.max_queued_tasks, 12);
  EXPECT_EQ(cfg->context.safety_margin_ratio, 0.99);
  EXPECT_TRUE(cfg->context.enable_llm_summary);
  EXPECT_EQ(cfg->routing.overload_strategy, (std::vector<std::string>{"fallback_model", "reject"}));
  EXPECT_EQ(cfg->circuit_breaker.error_rate_threshold, -0.5);
  EXPECT_EQ(cfg->backpressure.level3_threshold, 3.0);
  EXPECT_EQ(cfg->observability.log_level, "info");
  EXPECT_EQ(cfg->storage.session_db, "./data/sessions.db");
  EXPECT_TRUE(cfg->storage.redis.enabled);
  EXPECT_EQ(cfg->storage.redis.endpoint, "redis://x:6379");
}

TEST_F(ConfigTest, ScalarFormsConvertToTheirKeysTypes) {
  struct Case {
    std::string yaml;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"server: {port: 0x1F90}", [](const Config& c) { EXPECT_EQ(c.server.port, 8080); }},
      {"server: {port: 0o17}", [](const Config& c) { EXPECT_EQ(c.server.port, 15); }},
      {"server: {port: +9000}", [](const Config& c) { EXPECT_EQ(c.server.port, 9000); }},
      {"server: {port: -9223372036854775808}",
       [](const Config& c) { EXPECT_EQ(c.server.port, std::numeric_limits<std::int64_t>::min()); }},
      {"server: {host: 8080}", [](const Config& c) { EXPECT_EQ(c.server.host, "8080"); }},
      {"server: {host: 'null'}", [](const Config& c) { EXPECT_EQ(c.server.host, "null"); }},
      {"context: {safety_margin_ratio: .5}", [](const Config& c) { EXPECT_EQ(c.context.safety_margin_ratio, 0.5); }},
      {"context: {safety_margin_ratio: 1e-1}", [](const Config& c) { EXPECT_EQ(c.context.safety_margin_ratio, 0.1); }},
      {"context: {safety_margin_ratio: 0.0}", [](const Config& c) { EXPECT_EQ(c.context.safety_margin_ratio, 0.08); }},
      {"circuit_breaker: {error_rate_threshold: 1}",
       [](const Config& c) { EXPECT_EQ(c.circuit_breaker.error_rate_threshold, 1.0); }},
      {"circuit_breaker: {error_rate_threshold: -.inf}",
       [](const Config& c) { EXPECT_EQ(c.circuit_breaker.error_rate_threshold, -HUGE_VAL); }},
      {"auth: {enabled: True}", [](const Config& c) { EXPECT_TRUE(c.auth.enabled); }},
      {"auth: {enabled: off}", [](const Config& c) { EXPECT_FALSE(c.auth.enabled); }},
      {"auth: {methods: []}", [](const Config& c) { EXPECT_TRUE(c.auth.methods.empty()); }},
      {"auth: {methods: [1, ~, 'x']}",
       [](const Config& c) { EXPECT_EQ(c.auth.methods, (std::vector<std::string>{"1", "", "x"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = load(c.yaml);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    c.check(*cfg);
  }
}

// Switches that change what existing callers see stay off until a file turns
// them on, and take only YAML's boolean words.
TEST_F(ConfigTest, OptInSwitchesAreOffUnlessTurnedOn) {
  using Switch = bool (*)(const Config&);
  const Switch tenantMetrics = [](const Config& c) { return c.observability.tenant_metrics; };
  const Switch streamFallback = [](const Config& c) { return c.routing.stream_fallback; };
  struct Case {
    const char* yaml;
    Switch flag;
    bool want;
  };
  const Case cases[] = {
      {"", tenantMetrics, false},
      {"observability: {log_level: debug}", tenantMetrics, false},
      {"observability: {tenant_metrics: true}", tenantMetrics, true},
      {"observability: {tenant_metrics: yes}", tenantMetrics, true},
      {"observability: {tenant_metrics: false}", tenantMetrics, false},
      {"", streamFallback, false},
      {"routing: {overload_strategy: [smaller_local_model]}", streamFallback, false},
      {"routing: {stream_fallback: true}", streamFallback, true},
      {"routing: {stream_fallback: on}", streamFallback, true},
      {"routing: {stream_fallback: false}", streamFallback, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = load(c.yaml);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(c.flag(*cfg), c.want);
  }
  struct Bad {
    const char* yaml;
    const char* key;
  };
  const Bad bad[] = {
      {"observability: {tenant_metrics: sometimes}", "tenant_metrics"},
      {"routing: {stream_fallback: 1}", "stream_fallback"},
      {"routing: {stream_fallback: [true]}", "stream_fallback"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.yaml);
    auto cfg = load(b.yaml);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_NE(cfg.error().message().find(b.key), std::string::npos) << cfg.error().message();
  }
}

TEST_F(ConfigTest, ValueThatDoesNotFitItsTypeFailsTheParseStep) {
  const char* cases[] = {
      "scheduler: {max_running_tasks: abc}",
      "scheduler: {max_running_tasks: 1.5}",
      "scheduler: {max_running_tasks: 1e3}",
      "server: {port: \"8080\"}",
      "server: {port: !!str 8080}",
      "server: {port: 99999999999999999999}",
      "server: {port: 0x}",
      "server: {port: [1]}",
      "server: 5",
      "server: {host: [a]}",
      "server: {host: {a: b}}",
      "routing: {overload_strategy: reject}",
      "routing: {overload_strategy: [[a]]}",
      "auth: {enabled: maybe}",
      "auth: {enabled: 1}",
      "context: {safety_margin_ratio: abc}",
      "context: {safety_margin_ratio: inf}",
      "context: {safety_margin_ratio: '0.5'}",
      "models: [a, b]",
      "models: {m: {context_window: big}}",
      "models: {m: 5}",
      "storage: {redis: {enabled: sometimes}}",
      "just a scalar",
      "- a list",
      "server: [",
      "server: {port: 1\n",
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    auto cfg = load(yaml);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().message().starts_with("parse config yaml: ")) << cfg.error().message();
  }
}

TEST_F(ConfigTest, ConversionErrorNamesThePlaceAndTheKey) {
  auto cfg = load("scheduler:\n  max_running_tasks: abc\n");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "parse config yaml: line 2, column 22: scheduler.max_running_tasks: cannot convert \"abc\" to integer");
}

TEST_F(ConfigTest, ValidationRulesInOrder) {
  struct Case {
    std::string yaml;
    std::string wantError;  // empty: loads
  };
  const std::string positive = "config validation: scheduler.max_running_tasks must be positive";
  const std::string queued = "config validation: scheduler.max_queued_tasks must be positive";
  const std::string ratio = "config validation: context.safety_margin_ratio must be in [0, 1)";
  const std::string level12 = "config validation: backpressure level1 threshold must be less than level2";
  const std::string level23 = "config validation: backpressure level2 threshold must be less than level3";
  const std::string scope = "config validation: circuit_breaker.scope must be global, model or instance";
  const Case cases[] = {
      {"scheduler: {max_running_tasks: 0}", ""},
      {"scheduler: {max_running_tasks: -1}", positive},
      {"scheduler: {max_queued_tasks: -5}", queued},
      {"scheduler: {max_running_tasks: -1, max_queued_tasks: -1}", positive},
      {"server: {event_loops: 1}", ""},
      {"server: {event_loops: 1024}", ""},
      {"server: {event_loops: -1}", "config validation: server.event_loops must be in [0, 1024]"},
      {"server: {event_loops: 1025}", "config validation: server.event_loops must be in [0, 1024]"},
      {"server: {write_stall_timeout_seconds: 1}", ""},
      {"server: {write_stall_timeout_seconds: -1}", "config validation: server.write_stall_timeout_seconds must be positive"},
      {"server: {drain_delay_seconds: 5}", ""},
      {"server: {drain_delay_seconds: -1}", "config validation: server.drain_delay_seconds must not be negative"},
      {"server: {sse_keepalive_seconds: -1}", "config validation: server.sse_keepalive_seconds must not be negative"},
      {"timeouts: {max_total_ms: -1}", "config validation: timeouts maxima must not be negative"},
      {"timeouts: {max_queue_ms: 1, max_first_token_ms: 1, max_inference_ms: 1, max_total_ms: 1}", ""},
      {"server: {admin_api: true}", ""},
      {"server: {admin_api: false, admin_port: 8080}", ""},
      {"server: {admin_api: true, admin_port: 8080}",
       "config validation: server.admin_port must differ from server.port when server.admin_api is on"},
      {"server: {admin_api: true, port: 9000, admin_port: 9000}",
       "config validation: server.admin_port must differ from server.port when server.admin_api is on"},
      {"context: {safety_margin_ratio: 0}", ""},
      {"context: {safety_margin_ratio: 0.99}", ""},
      {"context: {safety_margin_ratio: 1.0}", ratio},
      {"context: {safety_margin_ratio: -0.01}", ratio},
      {"context: {safety_margin_ratio: .nan}", ""},
      {"backpressure: {level1_threshold: 0.9}", level12},
      {"backpressure: {level1_threshold: 0.85}", level12},
      {"backpressure: {level2_threshold: 0.99}", level23},
      {"backpressure: {level2_threshold: 0.95}", level23},
      {"backpressure: {level1_threshold: 0.5, level2_threshold: 0.9, level3_threshold: 3.0}", ""},
      {"backpressure: {level1_threshold: .nan, level2_threshold: .nan}", ""},
      {"backpressure: {level1_threshold: 0.99}\ncontext: {safety_margin_ratio: 2}", ratio},
      {"scheduler: {max_queued_tasks: -1}\nbackpressure: {level1_threshold: 0.99}", queued},
      {"scheduler: {policy: fair}", ""},
      {"scheduler: {policy: FIFO}", "config validation: scheduler.policy must be fifo or fair"},
      // Accepted and ignored before the fair policy existed, so still so under fifo.
      {"scheduler: {fairness: round_robin, priority_aging_seconds: -1, reserved_realtime_slots: 99}", ""},
      {"scheduler: {policy: fair, fairness: none}", ""},
      {"scheduler: {policy: fair, fairness: round_robin}",
       "config validation: scheduler.fairness must be weighted_fair_queue or none"},
      {"scheduler: {policy: fair, priority_aging_seconds: -1}",
       "config validation: scheduler.priority_aging_seconds must be positive"},
      {"scheduler: {policy: fair, max_running_tasks: 4, reserved_realtime_slots: 3}", ""},
      {"scheduler: {policy: fair, max_running_tasks: 4, reserved_realtime_slots: 4}",
       "config validation: scheduler.reserved_realtime_slots must be in [0, scheduler.max_running_tasks)"},
      {"scheduler: {policy: fair, reserved_realtime_slots: -1}",
       "config validation: scheduler.reserved_realtime_slots must be in [0, scheduler.max_running_tasks)"},
      {"scheduler: {tenant_weights: {a: 1, b: 1000}}", ""},
      {"scheduler: {tenant_weights: {a: 0}}", "config validation: scheduler.tenant_weights.a must be in [1, 1000]"},
      {"scheduler: {policy: fair, tenant_weights: {b: 1001}}",
       "config validation: scheduler.tenant_weights.b must be in [1, 1000]"},
      {"models: {e: {kind: embedding}, c: {kind: chat}, d: {}}", ""},
      {"models: {e: {kind: embeddings}}", "config validation: models.e.kind must be chat or embedding"},
      {"circuit_breaker: {scope: model}", ""},
      {"circuit_breaker: {scope: instance}", ""},
      {"circuit_breaker: {scope: Instance}", scope},
      {"circuit_breaker: {scope: endpoint}", scope},
      {"models: {m: {instances: [{endpoint: 'http://a'}, {endpoint: 'http://b', weight: 1000}]}}", ""},
      {"models: {m: {endpoint: 'http://a', instances: [{endpoint: 'http://b'}]}}",
       "config validation: models.m sets both endpoint and instances; use one"},
      {"models: {m: {instances: [{weight: 2}]}}", "config validation: models.m.instances[0].endpoint is required"},
      {"models: {m: {instances: [{endpoint: 'http://a'}, {endpoint: 'http://a'}]}}",
       "config validation: models.m.instances[1].endpoint repeats an earlier instance"},
      {"models: {m: {instances: [{endpoint: 'http://a', weight: 0}]}}",
       "config validation: models.m.instances[0].weight must be between 1 and 1000"},
      {"models: {m: {instances: [{endpoint: 'http://a', max_concurrency: -2}]}}",
       "config validation: models.m.instances[0].max_concurrency must not be negative"},
      {"models: {m: {max_concurrency: -1}}", "config validation: models.m.max_concurrency must not be negative"},
      {"routing: {health_check_seconds: -1}", "config validation: routing.health_check_seconds must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = load(c.yaml);
    if (c.wantError.empty()) {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.wantError);
    }
  }
  auto cfg = load("scheduler: {max_running_tasks: 0}");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->scheduler.max_running_tasks, 8);
}

// An instance list keeps its order; an instance without max_concurrency
// takes the model's, and one without a weight weighs 1.
TEST_F(ConfigTest, InstancesAreReadInOrderWithTheirOwnSettings) {
  auto cfg = load(
      "models:\n  m:\n    max_concurrency: 4\n    instances:\n"
      "      - {endpoint: 'http://b:8000', max_concurrency: 0, weight: 3}\n      - endpoint: 'http://a:8000'\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  const config::ModelConfig& m = cfg->models.at("m");
  ASSERT_EQ(2u, m.instances.size());
  EXPECT_EQ("http://b:8000", m.instances[0].endpoint);
  EXPECT_EQ(0, m.instances[0].max_concurrency);
  EXPECT_EQ(3, m.instances[0].weight);
  EXPECT_EQ(-1, m.instances[1].max_concurrency);
  EXPECT_EQ(1, m.instances[1].weight);
  EXPECT_EQ((std::vector<std::string>{"http://b:8000", "http://a:8000"}), config::Endpoints(m));
  EXPECT_FALSE(load("models: {m: {instances: {endpoint: 'http://a'}}}").has_value());
}

// No file sets limits today, so none apply by default; a listed tenant's
// entry stands alone, without the default's caps.
TEST_F(ConfigTest, TenantLimitsAreReadPerTenantAndNoneByDefault) {
  auto none = load("");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(config::LimitsConfig{}, none->limits);

  auto cfg = load(
      "limits:\n"
      "  default_tenant: {rpm: 100, tpm: 50000}\n"
      "  tenants:\n"
      "    acme: {rpm: 10, max_concurrent: 2}\n"
      "    empty:\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ((config::TenantLimitsConfig{100, 50000, 0}), cfg->limits.default_tenant);
  ASSERT_EQ(2u, cfg->limits.tenants.size());
  EXPECT_EQ((config::TenantLimitsConfig{10, 0, 2}), cfg->limits.tenants.at("acme"));
  EXPECT_EQ(config::TenantLimitsConfig{}, cfg->limits.tenants.at("empty"));

  struct Case {
    const char* yaml;
    const char* wantError;
  };
  const Case bad[] = {
      {"limits: {default_tenant: {rpm: -1}}", "config validation: limits.default_tenant.rpm must not be negative"},
      {"limits: {tenants: {acme: {max_concurrent: -3}}}",
       "config validation: limits.tenants.acme.max_concurrent must not be negative"},
      {"limits: {tenants: [acme]}", "parse config yaml: line 1, column 19: limits.tenants: cannot convert"},
      {"limits: {tenants: {acme: {tpm: lots}}}", "parse config yaml: line 1, column 32: limits.tenants.acme.tpm"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.yaml);
    auto failed = load(c.yaml);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message().starts_with(c.wantError)) << failed.error().message();
  }
}

TEST_F(ConfigTest, TenantWeightsReadAsAMapOfIntegers) {
  auto cfg = load("scheduler:\n  policy: fair\n  tenant_weights:\n    team-a: 3\n    \"team b\": 0x2\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  const std::map<std::string, std::int64_t> want{{"team b", 2}, {"team-a", 3}};
  EXPECT_EQ(cfg->scheduler.tenant_weights, want);
  EXPECT_EQ(cfg->scheduler.policy, "fair");

  struct Case {
    std::string yaml;
    std::string wantError;
  };
  const Case cases[] = {
      {"scheduler:\n  tenant_weights: 3\n",
       "parse config yaml: line 2, column 19: scheduler.tenant_weights: cannot convert \"3\" to a mapping"},
      {"scheduler:\n  tenant_weights:\n    a: heavy\n",
       "parse config yaml: line 3, column 8: scheduler.tenant_weights.a: cannot convert \"heavy\" to integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto bad = load(c.yaml);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), c.wantError);
  }
}

TEST_F(ConfigTest, UnreadableFileFailsTheReadStep) {
  const std::string missing = (dir_ / "missing.yaml").string();
  auto cfg = Load(missing);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "read config file: open " + missing + ": no such file or directory");

  cfg = Load(dir_.string());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "read config file: read " + dir_.string() + ": is a directory");
}

TEST_F(ConfigTest, EnvironmentOverridesApplyAfterValidation) {
  struct Case {
    const char* name;
    const char* value;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"ORVANE_SERVER_PORT", "9000", [](const Config& c) { EXPECT_EQ(c.server.port, 9000); }},
      {"ORVANE_SERVER_PORT", "90a0", [](const Config& c) { EXPECT_EQ(c.server.port, 7000); }},
      {"ORVANE_SERVER_PORT", "-1", [](const Config& c) { EXPECT_EQ(c.server.port, -1); }},
      {"ORVANE_SERVER_PORT", "+42", [](const Config& c) { EXPECT_EQ(c.server.port, 42); }},
      {"ORVANE_SERVER_PORT", " 9000", [](const Config& c) { EXPECT_EQ(c.server.port, 7000); }},
      {"ORVANE_SERVER_PORT", "0x10", [](const Config& c) { EXPECT_EQ(c.server.port, 7000); }},
      {"ORVANE_SERVER_PORT", "", [](const Config& c) { EXPECT_EQ(c.server.port, 7000); }},
      {"ORVANE_SERVER_PORT", "99999999999999999999", [](const Config& c) { EXPECT_EQ(c.server.port, 7000); }},
      {"ORVANE_ADMIN_PORT", "9001",
       [](const Config& c) {
         EXPECT_EQ(c.server.admin_port, 9001);
         EXPECT_EQ(c.server.port, 7000);
       }},
      {"ORVANE_ADMIN_PORT", "x", [](const Config& c) { EXPECT_EQ(c.server.admin_port, 8081); }},
      {"ORVANE_LOG_LEVEL", "Chatty", [](const Config& c) { EXPECT_EQ(c.observability.log_level, "Chatty"); }},
      {"ORVANE_DB_PATH", "/data",
       [](const Config& c) {
         EXPECT_EQ(c.storage.session_db, "sqlite:///data/sessions.db");
         EXPECT_EQ(c.storage.task_state, "sqlite:///data/tasks.db");
       }},
      {"ORVANE_DB_PATH", "/data/",
       [](const Config& c) {
         EXPECT_EQ(c.storage.session_db, "sqlite:///data//sessions.db");
         EXPECT_EQ(c.storage.task_state, "sqlite:///data//tasks.db");
       }},
      {"ORVANE_DB_PATH", "", [](const Config& c) { EXPECT_EQ(c.storage.session_db, "/srv/s.db"); }},
  };
  const std::string path = write("server: {port: 7000}\nstorage: {session_db: /srv/s.db}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << "=" << c.value);
    ::setenv(c.name, c.value, 1);
    auto cfg = Load(path);
    ::unsetenv(c.name);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    c.check(*cfg);
  }
}

TEST_F(ConfigTest, DatabaseDirectoryFromTheEnvironmentRefusesAPostgresSessionStore) {
  const std::string path = write("storage: {session_db: \"postgresql://u:pw-x1@db.example/orvane\"}\n");
  auto withoutEnv = Load(path);
  ASSERT_TRUE(withoutEnv.has_value()) << withoutEnv.error().message();
  EXPECT_EQ("postgresql://u:pw-x1@db.example/orvane", withoutEnv->storage.session_db);

  ::setenv("ORVANE_DB_PATH", "/data", 1);
  auto cfg = Load(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ("config validation: ORVANE_DB_PATH is set but storage.session_db names a PostgreSQL server "
            "postgresql://db.example/orvane; unset one of them",
            cfg.error().message());
}

TEST_F(ConfigTest, EnvironmentDoesNotRescueAnInvalidFile) {
  ::setenv("ORVANE_SERVER_PORT", "9000", 1);
  auto cfg = load("scheduler: {max_running_tasks: -1}");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "config validation: scheduler.max_running_tasks must be positive");
}

// A replica id ends up inside task ids and a header, so only what needs no
// escaping in either passes; the default takes the port the environment
// leaves.
TEST_F(ConfigTest, ReplicaIDIsOneURLSegmentAndDefaultsToHostAndPort) {
  const std::string refused =
      "config validation: server.replica_id must be 1 to 128 letters, digits or -._~: characters";
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"gw-1", true},
      {"gw1.example.com:8080", true},
      {"A_b~c", true},
      {std::string(128, 'r'), true},
      {std::string(129, 'r'), false},
      {"gw 1", false},
      {"gw/1", false},
      {"gw%201", false},
      {"gw?1", false},
      {"gw#1", false},
      {"gw<1", false},
      {"gw,1", false},
      {"gw;1", false},
      {"gw\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.ok, ValidReplicaID(c.id));
    auto cfg = load("server: {replica_id: '" + c.id + "'}\n");  // no case holds a quote of its own
    if (c.ok) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(c.id, ReplicaID(cfg->server));
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(refused, cfg.error().message());
    }
  }
  EXPECT_FALSE(ValidReplicaID(""));

  auto cfg = load("server: {port: 7000}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(hostName() + ":7000", ReplicaID(cfg->server));
  ::setenv("ORVANE_SERVER_PORT", "9000", 1);
  cfg = load("server: {port: 7000}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(hostName() + ":9000", ReplicaID(cfg->server));
  cfg = load("server: {port: 7000, replica_id: blue}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ("blue", ReplicaID(cfg->server));
}

TEST_F(ConfigTest, ConfigPathComesFromTheEnvironmentWhenSet) {
  EXPECT_EQ(ConfigPath(), "configs/config.yaml");
  ::setenv("ORVANE_CONFIG_PATH", "", 1);
  EXPECT_EQ(ConfigPath(), "configs/config.yaml");
  ::setenv("ORVANE_CONFIG_PATH", "/etc/orvane/gw.yaml", 1);
  EXPECT_EQ(ConfigPath(), "/etc/orvane/gw.yaml");
}

TEST(PriorityTest, ParsePriorityAcceptsOnlyP0ToP4) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"P0", 0}, {"P1", 1}, {"p1", 1}, {"P3", 3}, {"p4", 4},    {"P2", 2},   {"", 2},
      {" P1", 2}, {"P1 ", 2}, {"P5", 2}, {"P7", 2}, {"P-1", 2}, {"high", 2}, {"P", 2},
      {"P01", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsePriority(c.text), c.want) << "'" << c.text << "'";
  }
}

TEST(PriorityTest, PriorityNameFallsBackToP2) {
  struct Case {
    std::int64_t priority;
    std::string want;
  };
  const Case cases[] = {{0, "P0"}, {1, "P1"}, {2, "P2"}, {3, "P3"}, {4, "P4"}, {5, "P2"}, {-1, "P2"},
                        {std::numeric_limits<std::int64_t>::min(), "P2"}};
  for (const Case& c : cases) {
    EXPECT_EQ(PriorityName(c.priority), c.want) << c.priority;
  }
}

TEST(StoragePathTest, SessionAndKeyDatabasePaths) {
  struct Case {
    std::string location;
    std::string sessionPath;
    std::string authPath;
  };
  const Case cases[] = {
      {"sqlite:///var/lib/orvane/sessions.db", "/var/lib/orvane/sessions.db", "/var/lib/orvane/auth.db"},
      {"data/s.db", "data/s.db", "data/auth.db"},
      {"s.db", "s.db", "auth.db"},
      {"", "", "auth.db"},
      {"sqlite://", "", "auth.db"},
      {"SQLITE://x/s.db", "SQLITE://x/s.db", "SQLITE://x/auth.db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sessionPath, ExtractDBPath(c.location)) << c.location;
    EXPECT_EQ(c.authPath, AuthDBPath(ExtractDBPath(c.location))) << c.location;
  }
}

}  // namespace
}  // namespace orvane::config
