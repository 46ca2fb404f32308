// Config: the gateway's whole configuration, read once from one YAML file at
// start-up, completed with defaults, validated and adjusted by a few
// environment variables. Immutable afterwards and read by many threads without
// a lock.
//
// Also the two conversions between priority texts ("P0".."P4") and numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace orvane::config {

struct ServerConfig {
  std::string host;                        // default "0.0.0.0"
  std::int64_t port = 0;                   // default 8080
  // The key admin API, served only on its own listener at admin_port on
  // `host` and only to admin keys; off by default.
  bool admin_api = false;
  std::int64_t admin_port = 0;             // default 8081
  std::int64_t max_request_body_mb = 0;    // default 20
  // Event loop threads serving connections; 0: one per processor this
  // process may run on.
  std::int64_t event_loops = 0;
  // A client that takes none of a response's bytes for this long is
  // disconnected (and its request ended); default 60.
  std::int64_t write_stall_timeout_seconds = 0;
  // After a stop signal, how long /ready answers 503 "draining" while the
  // listener stays open and answers close their connections, before the
  // drain of running requests begins; 0 (the default): none.
  std::int64_t drain_delay_seconds = 0;
  // Once a backend accepted a stream, a ": keep-alive" comment goes to the
  // client whenever nothing was written for this long, so proxies that cut
  // idle connections keep a slow stream open; 0 turns it off. Default 15.
  std::int64_t sse_keepalive_seconds = 15;
  // This gateway's name among the replicas that share one database: every
  // answer carries it in the X-Orvane-Replica header and every task id starts
  // with it, so a load balancer can send a task's requests to the replica
  // that holds the task. As configured; empty (the default) stands for
  // "<host name>:<port>", which ReplicaID gives.
  std::string replica_id;
};

// The replica id in use: replica_id, or "<host name>:<port>" when it is
// empty. Load has checked it with ValidReplicaID.
std::string ReplicaID(const ServerConfig& c);

// Whether `id` may name a replica: 1 to kMaxReplicaIDLength characters, each
// a letter, a digit or one of "-._~:", so it stays one URL path segment
// (inside a task id) and a header value without escaping.
inline constexpr std::size_t kMaxReplicaIDLength = 128;
bool ValidReplicaID(std::string_view id);

struct AuthConfig {  // reserved: authentication is always on
  bool enabled = false;
  std::vector<std::string> methods;
  std::string jwt_issuer;
  std::string jwt_secret_env;
};

struct SchedulerConfig {
  std::int64_t max_running_tasks = 0;        // default 8
  std::int64_t max_queued_tasks = 0;         // default 500
  std::string fairness;                      // default "weighted_fair_queue" (reserved)
  std::int64_t priority_aging_seconds = 0;   // default 30 (reserved)
  std::int64_t reserved_realtime_slots = 0;  // reserved
  // Which waiting task gets a freed running slot: "fifo" (the default) by
  // priority, then creation; "fair" applies the three keys above.
  std::string policy;
  // Under fairness "weighted_fair_queue", a tenant's share of the turns
  // against the others (1 to 1000); a tenant not named here weighs 1.
  std::map<std::string, std::int64_t> tenant_weights;
};

inline constexpr std::string_view SchedulerPolicyFifo = "fifo";
inline constexpr std::string_view SchedulerPolicyFair = "fair";
inline constexpr std::string_view FairnessWeightedFairQueue = "weighted_fair_queue";
inline constexpr std::string_view FairnessNone = "none";
inline constexpr std::int64_t MaxTenantWeight = 1000;

struct TimeoutConfig {  // milliseconds
  std::int64_t default_connect_ms = 0;      // default 5000: a backend connection's limit; restart-only
  std::int64_t default_queue_ms = 0;        // default 5000
  std::int64_t default_first_token_ms = 0;  // default 10000; streams, with stream_limits
  std::int64_t default_inference_ms = 0;    // default 60000
  std::int64_t default_idle_ms = 0;         // default 15000; streams, with stream_limits
  std::int64_t default_total_ms = 0;        // default 90000 (reserved)
  std::int64_t cancel_grace_period_ms = 0;  // default 3000 (reserved)
  // The caps of a request's own "timeouts" members.
  std::int64_t max_queue_ms = 0;        // default 60000
  std::int64_t max_first_token_ms = 0;  // default 120000
  std::int64_t max_inference_ms = 0;    // default 120000
  std::int64_t max_total_ms = 0;        // default 300000
  // Every stream is bounded by default_first_token_ms (unless the request
  // names its own) and default_idle_ms; off by default.
  bool stream_limits = false;
};

struct ContextConfig {
  double safety_margin_ratio = 0;             // default 0.08
  std::string default_policy;                 // default "summary_and_recent" (reserved)
  std::int64_t max_session_messages = 0;      // default 200 (reserved)
  std::int64_t session_idle_ttl_minutes = 0;  // default 60 (reserved)
  bool enable_prompt_persistence = false;     // reserved
  bool enable_llm_summary = false;
  std::int64_t summary_max_tokens = 0;        // default 256
  std::int64_t summary_timeout_seconds = 0;   // default 15
};

// One backend server of a model, an entry of its "instances" list.
struct InstanceConfig {
  std::string endpoint;
  // Requests in flight at once; -1 (absent): the model's max_concurrency;
  // 0: unlimited.
  std::int64_t max_concurrency = -1;
  std::int64_t weight = 1;  // its share of the model's requests, 1 to 1000
};

struct ModelConfig {  // no defaults but stream_usage
  std::string provider;
  std::string actual_model;
  std::string endpoint;
  // Several servers of the model instead of the one endpoint; empty: the
  // endpoint alone is its one instance.
  std::vector<InstanceConfig> instances;
  std::int64_t context_window = 0;
  std::int64_t max_output_tokens = 0;
  std::int64_t max_concurrency = 0;
  std::string residency;  // reserved
  bool cancel_supported = false;
  // Sent to Ollama as keep_alive on every call for the model; 0 (absent) or
  // less: not sent, Ollama keeps its own idle default.
  std::int64_t idle_unload_seconds = 0;
  std::string kind;          // "chat" (also when empty) or "embedding"
  bool stream_usage = true;  // ask OpenAI-compatible servers for stream usage
};

// The endpoints of a model's instances in configured order: its
// "instances", or its one endpoint.
std::vector<std::string> Endpoints(const ModelConfig& m);

inline constexpr std::string_view ModelKindChat = "chat";
inline constexpr std::string_view ModelKindEmbedding = "embedding";

struct RoutingConfig {
  bool sensitive_data_local_only = false;        // reserved
  bool allow_cloud_fallback_by_default = false;  // reserved
  std::vector<std::string> overload_strategy;
  // Seconds between active health probes of every backend instance; 0: no
  // probes, /ready asks the backends when it is called.
  std::int64_t health_check_seconds = 0;
  // A stream whose backend fails before anything reached the client gets the
  // overload fallback too, streamed from the fallback's target. Off by
  // default: such a stream is answered with its error.
  bool stream_fallback = false;
};

// What one breaker guards: every backend together, each logical model, or
// each backend instance (provider and endpoint).
inline constexpr std::string_view BreakerScopeGlobal = "global";
inline constexpr std::string_view BreakerScopeModel = "model";
inline constexpr std::string_view BreakerScopeInstance = "instance";

struct CircuitBreakerConfig {
  std::string scope;                        // default "global"
  double error_rate_threshold = 0;          // default 0.1
  std::int64_t min_requests = 0;            // default 10
  std::int64_t window_seconds = 0;          // default 60
  std::int64_t open_duration_seconds = 0;   // default 30
  std::int64_t half_open_max_requests = 0;  // default 1
};

struct BackpressureConfig {
  double level1_threshold = 0;  // default 0.7
  double level2_threshold = 0;  // default 0.85
  double level3_threshold = 0;  // default 0.95
};

struct ObservabilityConfig {
  bool metrics_enabled = false;             // reserved
  std::string metrics_path;                 // default "/metrics"
  bool tracing_enabled = false;             // reserved
  std::string prompt_logging;               // default "metadata_only" (reserved)
  std::int64_t audit_retention_days = 0;    // default 180 (reserved)
  std::string log_level;                    // default "info"
  // Adds a tenant label (the caller's key's tenant) to the per-model token
  // counters. Off by default: every tenant is one more series per model.
  bool tenant_metrics = false;
};

struct RedisConfig {  // reserved
  bool enabled = false;
  std::string endpoint;
};

struct StorageConfig {
  std::string session_db;  // default "sqlite:///var/lib/orvane/sessions.db"
  std::string task_state;  // default "sqlite:///var/lib/orvane/tasks.db" (reserved)
  RedisConfig redis;       // reserved
};

// One tenant's caps on what all its keys together use, each gateway process
// counting on its own; 0 is no cap. A key's own limit above a cap is held to
// the cap.
struct TenantLimitsConfig {
  std::int64_t rpm = 0;             // requests per minute
  std::int64_t tpm = 0;             // tokens per minute
  std::int64_t max_concurrent = 0;  // requests in progress at once

  bool operator==(const TenantLimitsConfig&) const = default;
};

struct LimitsConfig {
  // The caps of every tenant not listed in `tenants`; a listed tenant's entry
  // replaces them as a whole.
  TenantLimitsConfig default_tenant;
  std::map<std::string, TenantLimitsConfig> tenants;  // by tenant id

  bool operator==(const LimitsConfig&) const = default;
};

struct Config {
  ServerConfig server;
  AuthConfig auth;
  SchedulerConfig scheduler;
  TimeoutConfig timeouts;
  ContextConfig context;
  std::map<std::string, ModelConfig> models;  // keyed by logical model name
  RoutingConfig routing;
  CircuitBreakerConfig circuit_breaker;
  BackpressureConfig backpressure;
  ObservabilityConfig observability;
  StorageConfig storage;
  LimitsConfig limits;  // none by default
};

// Reads, parses, defaults, validates and overrides, in that order; the
// replica id is checked last, as the port the overrides leave makes it.
// Errors: "read config file: ...", "parse config yaml: ...", "config
// validation: ...".
platform::Result<Config> Load(const std::string& path);

// ORVANE_CONFIG_PATH when set and not empty, else "configs/config.yaml".
std::string ConfigPath();

// A database location without a leading "sqlite://" (unchanged without one):
// the file path of storage.session_db.
std::string ExtractDBPath(const std::string& location);
// The key database, "auth.db" beside the session database at `sessionPath`
// (in the working directory when that path names no directory).
std::string AuthDBPath(const std::string& sessionPath);

// "P0".."P4" in any letter case give 0..4; anything else gives 2.
std::int64_t ParsePriority(std::string_view text);
// "P0".."P4" for 0..4, "P2" for any other value.
std::string PriorityName(std::int64_t priority);

}  // namespace orvane::config
