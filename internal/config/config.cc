/*
 * Turns a YAML file into a checked Config. Load drives the stages in a fixed order: read the
 * bytes, decode them, replace zero values with defaults, validate, apply environment overrides,
 * then check the replica id; the first error ends the run and comes back labelled with its stage.
 * Decoding is table driven: a decodeSection overload pairs YAML keys with pointers into its
 * record, decodeRecord matches the keys, and decodeValue picks the conversion from the pointer's
 * type. Dotted paths travel down with the nodes so that messages can name the offending key. Small
 * helpers for database paths, replica ids and priorities complete it.
 */
#include "internal/config/config.h"

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "internal/pg/pg.h"

namespace orvane::config {
namespace {

using platform::Error;
using platform::Result;

// ---- Reading the file ----

// The operating system's text for an errno value, in lower case like the
// rest of the system's messages ("no such file or directory").
std::string errnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  // Only the first letter changes, so names inside the message keep their case.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Reads to end of file in 16 KiB chunks rather than asking for the size first, so it also works
// for sources that report no size, such as pipes. A directory opens without error on Linux and is
// then refused by the first read.
Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + errnoText(errno));
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal can interrupt the read before data arrives; that is not a failure, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno and make the message report the wrong cause.
      const int err = errno;
      ::close(fd);
      return Error::New("read " + path + ": " + errnoText(err));
    }
    // A read may return fewer bytes than the buffer holds, so exactly n bytes are appended; the
    // rest of the buffer is left over from earlier rounds.
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// ---- Converting YAML values ----
//
// Scalars follow the YAML 1.2 core schema: an integer key takes a plain
// decimal (optional sign), 0x hexadecimal or 0o octal scalar; a number key
// additionally takes decimal fractions, exponents, .inf and .nan; a flag key
// takes true/false (plus the yes/no/on/off spellings people still write). A
// quoted or !!str-tagged scalar is text and fits only a text key. A null
// value leaves the key at its zero value.

// "line L, column C: ", or nothing when yaml-cpp does not know the place.
std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

// Names a node for an error message. A scalar is shown with its own text, while a container is
// named only by kind, which keeps messages short.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Scalar: return "\"" + node.Scalar() + "\"";
    default: return "null";
  }
}

Error conversionError(const YAML::Node& node, const std::string& path, std::string_view type) {
  return Error::New(position(node.Mark()) + path + ": cannot convert " + describe(node) + " to " + std::string(type));
}

// yaml-cpp tags a non-plain scalar "!" and a plain one "?", so the tag is what tells "8080" in
// quotes from a bare 8080 once the quotes are gone.
bool isText(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

// A plain scalar as a resolved value of its own kind; nullopt otherwise.
std::optional<std::string_view> plainScalar(const YAML::Node& node) {
  if (!node.IsScalar() || isText(node)) return std::nullopt;
  // The view points into the node's own storage, so it must be used while the node is alive;
  // decodeResolved parses it at once.
  return std::string_view(node.Scalar());
}

// Returns nullopt for malformed text and for values outside the signed 64-bit range. A sign is
// taken only in front of decimal digits: "-0x10" loses its sign, is read in base 10 and stops at
// the x. Leading zeros do not mean octal, so "010" is ten.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  int base = 10;
  bool negative = false;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Refuses what is left of "", "+", "0x" and of doubled signs such as "+-5" or "0x-1".
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  // Parsed as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Requires the digits to reach the end of the text, so "80a" fails instead of becoming 80. A
  // magnitude beyond 64 bits is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 9223372036854775808
    // is accepted here but refused below when there is no minus.
    if (magnitude > kMax + 1) return std::nullopt;
    // Negating in unsigned arithmetic avoids signed overflow. For "-5" the subtraction wraps to
    // 2^64 - 5, which converts to -5, and the most negative value works the same way.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseNumber(std::string_view text) {
  // Compared before the sign is stripped, so ".nan" is accepted but "+.nan" and "-.nan" are not.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // Prefixed numbers are whole numbers and go through parseInteger, which makes "0x10" 16.0 and
  // gives them the same 64-bit limit. This must come before the general path, where from_chars
  // would stop at the prefix letter.
  if (text.starts_with("0x") || text.starts_with("0o")) {
    const auto i = parseInteger(text);
    if (!i) return std::nullopt;
    return static_cast<double>(*i);
  }
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    // The sign is kept aside because from_chars does not accept a leading plus; the minus is put
    // back on the result.
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == ".inf" || text == ".Inf" || text == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // from_chars alone would also take "inf", "nan" and a second sign.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters make the whole text invalid: "1.5s" is refused, not read as 1.5.
  if (end != text.data() + text.size()) return std::nullopt;
  // Out of range is a value too large or too small for a double; YAML readers
  // keep the infinity or zero that results, and so does this one.
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  return negative ? -value : value;
}

// Matches whole words in lower, capitalised and upper case only. Mixed spellings such as "tRUE",
// and the digits 0 and 1, give nullopt and end as a conversion error.
std::optional<bool> parseFlag(std::string_view text) {
  for (const std::string_view t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (text == t) return true;
  }
  for (const std::string_view f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Decodes a nested record or map; given the value's node and its dotted path.
using NestedDecoder = std::function<Error(const YAML::Node&, const std::string&)>;

using Target =
    std::variant<std::string*, std::int64_t*, double*, bool*, std::vector<std::string>*, NestedDecoder>;

// One row of a record's key table. The target is a plain pointer or a callable that refers to the
// record, so the record must outlive the decodeRecord call using the row.
struct Field {
  std::string_view key;
  Target target;
};

// Shared path for integers, numbers and flags: take the plain text, parse it, and store the value
// only on success, so a failed conversion leaves the destination as it was. Quoted text yields no
// plain scalar and is reported as the same conversion error.
template <class T, class Parse>
Error decodeResolved(const YAML::Node& node, const std::string& path, T* dst, std::string_view type, Parse parse) {
  const auto text = plainScalar(node);
  const std::optional<T> value = text ? parse(*text) : std::nullopt;
  if (!value) return conversionError(node, path, type);
  *dst = *value;
  return Error();
}

// Takes the scalar's text whatever it looks like, so an unquoted 42 or true is accepted for a text
// key and kept as written.
Error decodeInto(const YAML::Node& node, const std::string& path, std::string* dst) {
  if (!node.IsScalar()) return conversionError(node, path, "text");
  *dst = node.Scalar();
  return Error();
}
Error decodeInto(const YAML::Node& node, const std::string& path, std::int64_t* dst) {
  return decodeResolved(node, path, dst, "integer", parseInteger);
}
Error decodeInto(const YAML::Node& node, const std::string& path, double* dst) {
  return decodeResolved(node, path, dst, "number", parseNumber);
}
Error decodeInto(const YAML::Node& node, const std::string& path, bool* dst) {
  return decodeResolved(node, path, dst, "flag", parseFlag);
}
// Builds the list aside and moves it in at the end, so an error halfway leaves the old list intact
// and a repeated key replaces the list instead of extending it.
Error decodeInto(const YAML::Node& node, const std::string& path, std::vector<std::string>* dst) {
  if (!node.IsSequence()) return conversionError(node, path, "list");
  std::vector<std::string> items;
  items.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    const YAML::Node item = node[i];
    std::string text;
    // A null item becomes an empty string instead of being dropped, which keeps later items at
    // their positions.
    if (!item.IsNull()) {
      // The index goes into the path, so a mapping as the second entry of auth.methods is reported
      // at auth.methods[1].
      Error err = decodeInto(item, path + "[" + std::to_string(i) + "]", &text);
      if (!err.ok()) return err;
    }
    items.push_back(std::move(text));
  }
  *dst = std::move(items);
  return Error();
}
// Lets nested records and maps pass through the same std::visit call as the simple targets; the
// callable already knows where to store its result.
Error decodeInto(const YAML::Node& node, const std::string& path, const NestedDecoder& decode) {
  return decode(node, path);
}

// Nulls are stopped here, before dispatch, so the decodeInto overloads need no null case. This is
// also why a bare "models:" line is accepted although the map decoder refuses anything but a
// mapping.
Error decodeValue(const YAML::Node& node, const std::string& path, const Target& target) {
  if (node.IsNull()) return Error();
  return std::visit([&](const auto& dst) { return decodeInto(node, path, dst); }, target);
}

// The root has an empty path, so its keys appear as "server" and not ".server"; below it the parts
// join up, as in "server.port".
std::string childPath(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// Fills the fields named in `fields` from a mapping; other keys are ignored.
// When a key repeats, the last value wins.
Error decodeRecord(const YAML::Node& node, const std::string& path, std::initializer_list<Field> fields) {
  // Needed although decodeValue filters nulls, because the document root and list items arrive
  // here directly. An empty file therefore decodes to an untouched Config, to be filled by the
  // defaults.
  if (node.IsNull()) return Error();
  // The root has no name of its own, so a file holding a list at the top is reported as
  // "document".
  if (!node.IsMap()) return conversionError(node, path.empty() ? "document" : path, "a mapping");
  for (const auto& pair : node) {
    if (!pair.first.IsScalar()) continue;
    const std::string& key = pair.first.Scalar();
    for (const Field& field : fields) {
      if (field.key != key) continue;
      // Stops at the first bad value. Fields decoded before it stay changed, so the caller must
      // discard the record on error.
      Error err = decodeValue(pair.second, childPath(path, key), field.target);
      if (!err.ok()) return err;
      break;
    }
  }
  return Error();
}

// ---- The tree's records ----
//
// One decodeSection per record type, each listing its YAML keys.

Error decodeSection(const YAML::Node& n, const std::string& p, ServerConfig& c) {
  // The member's type selects the conversion: a pointer to std::int64_t makes a quoted port an
  // error, while a std::string member accepts the same scalar.
  return decodeRecord(n, p,
                      {{"host", &c.host},
                       {"port", &c.port},
                       {"admin_api", &c.admin_api},
                       {"admin_port", &c.admin_port},
                       {"max_request_body_mb", &c.max_request_body_mb},
                       {"event_loops", &c.event_loops},
                       {"write_stall_timeout_seconds", &c.write_stall_timeout_seconds},
                       {"drain_delay_seconds", &c.drain_delay_seconds},
                       {"sse_keepalive_seconds", &c.sse_keepalive_seconds},
                       {"replica_id", &c.replica_id}});
}

Error decodeSection(const YAML::Node& n, const std::string& p, AuthConfig& c) {
  return decodeRecord(n, p,
                      {{"enabled", &c.enabled},
                       {"methods", &c.methods},
                       {"jwt_issuer", &c.jwt_issuer},
                       {"jwt_secret_env", &c.jwt_secret_env}});
}

// A map from tenant to an integer weight.
Error decodeWeights(const YAML::Node& n, const std::string& p, std::map<std::string, std::int64_t>& weights) {
  // Unlike a record, this map has free keys, so none can be skipped as unknown: each entry is
  // decoded, and a key that is not a scalar is an error.
  if (!n.IsMap()) return conversionError(n, p, "a mapping");
  for (const auto& pair : n) {
    if (!pair.first.IsScalar()) return conversionError(pair.first, p, "a tenant name");
    const std::string& tenant = pair.first.Scalar();
    // Starts at zero for each tenant, so an entry with a null value is stored as 0.
    // validateScheduler then refuses it, because weights start at 1.
    std::int64_t weight = 0;
    Error err = decodeValue(pair.second, childPath(p, tenant), &weight);
    if (!err.ok()) return err;
    weights[tenant] = weight;
  }
  return Error();
}

Error decodeSection(const YAML::Node& n, const std::string& p, SchedulerConfig& c) {
  // The lambda holds the record by reference. That is sound because decodeRecord runs it before
  // returning and keeps no copy.
  return decodeRecord(n, p,
                      {{"max_running_tasks", &c.max_running_tasks},
                       {"max_queued_tasks", &c.max_queued_tasks},
                       {"fairness", &c.fairness},
                       {"priority_aging_seconds", &c.priority_aging_seconds},
                       {"reserved_realtime_slots", &c.reserved_realtime_slots},
                       {"policy", &c.policy},
                       {"tenant_weights", NestedDecoder([&c](const YAML::Node& v, const std::string& vp) {
                          return decodeWeights(v, vp, c.tenant_weights);
                        })}});
}

Error decodeSection(const YAML::Node& n, const std::string& p, TimeoutConfig& c) {
  return decodeRecord(n, p,
                      {{"default_connect_ms", &c.default_connect_ms},
                       {"default_queue_ms", &c.default_queue_ms},
                       {"default_first_token_ms", &c.default_first_token_ms},
                       {"default_inference_ms", &c.default_inference_ms},
                       {"default_idle_ms", &c.default_idle_ms},
                       {"default_total_ms", &c.default_total_ms},
                       {"cancel_grace_period_ms", &c.cancel_grace_period_ms},
                       {"max_queue_ms", &c.max_queue_ms},
                       {"max_first_token_ms", &c.max_first_token_ms},
                       {"max_inference_ms", &c.max_inference_ms},
                       {"max_total_ms", &c.max_total_ms},
                       {"stream_limits", &c.stream_limits}});
}

Error decodeSection(const YAML::Node& n, const std::string& p, ContextConfig& c) {
  return decodeRecord(n, p,
                      {{"safety_margin_ratio", &c.safety_margin_ratio},
                       {"default_policy", &c.default_policy},
                       {"max_session_messages", &c.max_session_messages},
                       {"session_idle_ttl_minutes", &c.session_idle_ttl_minutes},
                       {"enable_prompt_persistence", &c.enable_prompt_persistence},
                       {"enable_llm_summary", &c.enable_llm_summary},
                       {"summary_max_tokens", &c.summary_max_tokens},
                       {"summary_timeout_seconds", &c.summary_timeout_seconds}});
}

Error decodeSection(const YAML::Node& n, const std::string& p, InstanceConfig& c) {
  return decodeRecord(n, p,
                      {{"endpoint", &c.endpoint}, {"max_concurrency", &c.max_concurrency}, {"weight", &c.weight}});
}

// A list of records, each decoded by its decodeSection.
template <class T>
Error decodeList(const YAML::Node& n, const std::string& p, std::vector<T>& items) {
  if (!n.IsSequence()) return conversionError(n, p, "list");
  // Clears first so that a repeated key replaces the earlier list instead of adding to it.
  items.clear();
  for (std::size_t i = 0; i < n.size(); ++i) {
    T item;
    // Items skip decodeValue, so a null item reaches decodeRecord, is accepted there and is added
    // as a default-constructed record.
    if (Error err = decodeSection(n[i], p + "[" + std::to_string(i) + "]", item); !err.ok()) return err;
    items.push_back(std::move(item));
  }
  return Error();
}

Error decodeSection(const YAML::Node& n, const std::string& p, ModelConfig& c) {
  // The instances list needs a callable because its elements are records. Whether endpoint and
  // instances may appear together is not decided here but in validateInstances.
  return decodeRecord(n, p,
                      {{"provider", &c.provider},
                       {"actual_model", &c.actual_model},
                       {"endpoint", &c.endpoint},
                       {"instances", NestedDecoder([&c](const YAML::Node& v, const std::string& vp) {
                          return decodeList(v, vp, c.instances);
                        })},
                       {"context_window", &c.context_window},
                       {"max_output_tokens", &c.max_output_tokens},
                       {"max_concurrency", &c.max_concurrency},
                       {"residency", &c.residency},
                       {"cancel_supported", &c.cancel_supported},
                       {"idle_unload_seconds", &c.idle_unload_seconds},
                       {"kind", &c.kind},
                       {"stream_usage", &c.stream_usage}});
}

// The models map: every key is a logical model name.
Error decodeSection(const YAML::Node& n, const std::string& p, std::map<std::string, ModelConfig>& models) {
  if (!n.IsMap()) return conversionError(n, p, "a mapping");
  for (const auto& pair : n) {
    if (!pair.first.IsScalar()) return conversionError(pair.first, p, "a model name");
    const std::string& name = pair.first.Scalar();
    // A fresh record for each name, stored by assignment below: when a name repeats, the later
    // entry replaces the earlier one whole, with no merging of fields.
    ModelConfig model;
    // Going through decodeValue lets a name with a null body pass; the model is still added, with
    // its members at their initial values.
    Error err = decodeValue(pair.second, childPath(p, name),
                            NestedDecoder([&model](const YAML::Node& v, const std::string& vp) {
                              return decodeSection(v, vp, model);
                            }));
    if (!err.ok()) return err;
    models[name] = std::move(model);
  }
  return Error();
}

Error decodeSection(const YAML::Node& n, const std::string& p, RoutingConfig& c) {
  return decodeRecord(n, p,
                      {{"sensitive_data_local_only", &c.sensitive_data_local_only},
                       {"allow_cloud_fallback_by_default", &c.allow_cloud_fallback_by_default},
                       {"overload_strategy", &c.overload_strategy},
                       {"health_check_seconds", &c.health_check_seconds},
                       {"stream_fallback", &c.stream_fallback}});
}

Error decodeSection(const YAML::Node& n, const std::string& p, CircuitBreakerConfig& c) {
  return decodeRecord(n, p,
                      {{"scope", &c.scope},
                       {"error_rate_threshold", &c.error_rate_threshold},
                       {"min_requests", &c.min_requests},
                       {"window_seconds", &c.window_seconds},
                       {"open_duration_seconds", &c.open_duration_seconds},
                       {"half_open_max_requests", &c.half_open_max_requests}});
}

Error decodeSection(const YAML::Node& n, const std::string& p, BackpressureConfig& c) {
  return decodeRecord(n, p,
                      {{"level1_threshold", &c.level1_threshold},
                       {"level2_threshold", &c.level2_threshold},
                       {"level3_threshold", &c.level3_threshold}});
}

Error decodeSection(const YAML::Node& n, const std::string& p, ObservabilityConfig& c) {
  return decodeRecord(n, p,
                      {{"metrics_enabled", &c.metrics_enabled},
                       {"metrics_path", &c.metrics_path},
                       {"tracing_enabled", &c.tracing_enabled},
                       {"prompt_logging", &c.prompt_logging},
                       {"audit_retention_days", &c.audit_retention_days},
                       {"log_level", &c.log_level},
                       {"tenant_metrics", &c.tenant_metrics}});
}

Error decodeSection(const YAML::Node& n, const std::string& p, TenantLimitsConfig& c) {
  return decodeRecord(n, p, {{"rpm", &c.rpm}, {"tpm", &c.tpm}, {"max_concurrent", &c.max_concurrent}});
}

Error decodeSection(const YAML::Node& n, const std::string& p, LimitsConfig& c) {
  NestedDecoder tenants = [&c](const YAML::Node& m, const std::string& mp) -> Error {
    if (!m.IsMap()) return conversionError(m, mp, "a mapping");
    for (const auto& pair : m) {
      if (!pair.first.IsScalar()) return conversionError(pair.first, mp, "a tenant id");
      // Decodes straight into the stored entry, unlike the models map. A tenant listed twice is
      // merged key by key, and one with a null body still gets an entry.
      TenantLimitsConfig& caps = c.tenants[pair.first.Scalar()];
      Error err = decodeValue(pair.second, childPath(mp, pair.first.Scalar()),
                              NestedDecoder([&caps](const YAML::Node& v, const std::string& vp) {
                                return decodeSection(v, vp, caps);
                              }));
      if (!err.ok()) return err;
    }
    return Error();
  };
  NestedDecoder defaults = [&c](const YAML::Node& v, const std::string& vp) {
    return decodeSection(v, vp, c.default_tenant);
  };
  // The two callables are copied into the table, but both refer to the same LimitsConfig and fill
  // different members of it.
  return decodeRecord(n, p, {{"default_tenant", defaults}, {"tenants", tenants}});
}

Error decodeSection(const YAML::Node& n, const std::string& p, RedisConfig& c) {
  return decodeRecord(n, p, {{"enabled", &c.enabled}, {"endpoint", &c.endpoint}});
}

// Declared ahead of section, which must already see this overload when it is instantiated for
// StorageConfig. The definition has to come after section because it uses it for redis.
Error decodeSection(const YAML::Node& n, const std::string& p, StorageConfig& c);

// Wraps a record in a callable that fits a key table, choosing the decodeSection overload from the
// record's type. It captures by reference, so dst must outlive the decoding.
template <class Section>
NestedDecoder section(Section& dst) {
  return [&dst](const YAML::Node& n, const std::string& p) { return decodeSection(n, p, dst); };
}

Error decodeSection(const YAML::Node& n, const std::string& p, StorageConfig& c) {
  return decodeRecord(n, p,
                      {{"session_db", &c.session_db}, {"task_state", &c.task_state}, {"redis", section(c.redis)}});
}

Error decodeSection(const YAML::Node& n, const std::string& p, Config& c) {
  return decodeRecord(n, p,
                      {{"server", section(c.server)},
                       {"auth", section(c.auth)},
                       {"scheduler", section(c.scheduler)},
                       {"timeouts", section(c.timeouts)},
                       {"context", section(c.context)},
                       {"models", section(c.models)},
                       {"routing", section(c.routing)},
                       {"circuit_breaker", section(c.circuit_breaker)},
                       {"backpressure", section(c.backpressure)},
                       {"observability", section(c.observability)},
                       {"storage", section(c.storage)},
                       {"limits", section(c.limits)}});
}

// yaml-cpp reports failures by throwing; this is the one place they are caught.
Result<Config> parse(const std::string& text) {
  Config cfg;
  try {
    const YAML::Node root = YAML::Load(text);
    Error err = decodeSection(root, "", cfg);
    if (!err.ok()) return err;
  } catch (const YAML::Exception& e) {
    // Uses e.msg and not what(), because what() already contains yaml-cpp's own position text and
    // the place would appear twice.
    return Error::New(position(e.mark) + e.msg);
  }
  return cfg;
}

// ---- Defaults, validation, environment ----

void setDefault(std::int64_t& value, std::int64_t fallback) {
  // Zero means "not set", so a 0 written in the file is replaced just like an absent key:
  // max_queued_tasks: 0 becomes 500. Negative values are kept for validation to judge.
  if (value == 0) value = fallback;
}
void setDefault(double& value, double fallback) {
  if (value == 0.0) value = fallback;
}
void setDefault(std::string& value, const char* fallback) {
  if (value.empty()) value = fallback;
}

// Must run before validate, whose rules would refuse the zeros of absent keys. Keys that are not
// listed, such as server.event_loops, drain_delay_seconds and sse_keepalive_seconds, keep a 0 as a
// real value.
void applyDefaults(Config& c) {
  setDefault(c.server.host, "0.0.0.0");
  setDefault(c.server.port, 8080);
  setDefault(c.server.admin_port, 8081);
  setDefault(c.server.max_request_body_mb, 20);
  setDefault(c.server.write_stall_timeout_seconds, 60);

  setDefault(c.scheduler.max_running_tasks, 8);
  setDefault(c.scheduler.max_queued_tasks, 500);
  setDefault(c.scheduler.fairness, "weighted_fair_queue");
  setDefault(c.scheduler.priority_aging_seconds, 30);
  setDefault(c.scheduler.policy, "fifo");

  setDefault(c.timeouts.default_connect_ms, 5000);
  setDefault(c.timeouts.default_queue_ms, 5000);
  setDefault(c.timeouts.default_first_token_ms, 10000);
  setDefault(c.timeouts.default_inference_ms, 60000);
  setDefault(c.timeouts.default_idle_ms, 15000);
  setDefault(c.timeouts.default_total_ms, 90000);
  setDefault(c.timeouts.cancel_grace_period_ms, 3000);
  setDefault(c.timeouts.max_queue_ms, 60000);
  setDefault(c.timeouts.max_first_token_ms, 120000);
  setDefault(c.timeouts.max_inference_ms, 120000);
  setDefault(c.timeouts.max_total_ms, 300000);

  setDefault(c.context.safety_margin_ratio, 0.08);
  setDefault(c.context.default_policy, "summary_and_recent");
  setDefault(c.context.max_session_messages, 200);
  setDefault(c.context.session_idle_ttl_minutes, 60);
  setDefault(c.context.summary_max_tokens, 256);
  setDefault(c.context.summary_timeout_seconds, 15);

  setDefault(c.circuit_breaker.scope, "global");
  setDefault(c.circuit_breaker.error_rate_threshold, 0.1);
  setDefault(c.circuit_breaker.min_requests, 10);
  setDefault(c.circuit_breaker.window_seconds, 60);
  setDefault(c.circuit_breaker.open_duration_seconds, 30);
  setDefault(c.circuit_breaker.half_open_max_requests, 1);

  // Each threshold is filled on its own, so setting one can clash with the defaults of the others:
  // level1_threshold: 0.9 alone meets the default 0.85 for level 2 and fails validation.
  setDefault(c.backpressure.level1_threshold, 0.7);
  setDefault(c.backpressure.level2_threshold, 0.85);
  setDefault(c.backpressure.level3_threshold, 0.95);

  setDefault(c.observability.metrics_path, "/metrics");
  setDefault(c.observability.prompt_logging, "metadata_only");
  setDefault(c.observability.audit_retention_days, 180);
  setDefault(c.observability.log_level, "info");

  setDefault(c.storage.session_db, "sqlite:///var/lib/orvane/sessions.db");
  setDefault(c.storage.task_state, "sqlite:///var/lib/orvane/tasks.db");
}

// The fairness keys were accepted and ignored before "policy" existed, so
// they are judged only once "fair" puts them to use.
}  // namespace

// Gives callers one form for both ways of naming servers: the instances' endpoints in file order,
// or a list of one holding the model's own endpoint, which may be empty.
std::vector<std::string> Endpoints(const ModelConfig& m) {
  if (m.instances.empty()) return {m.endpoint};
  std::vector<std::string> endpoints;
  for (const InstanceConfig& in : m.instances) endpoints.push_back(in.endpoint);
  return endpoints;
}

namespace {

// A model names its servers either as one endpoint or as a list of
// instances, each with its own endpoint, once.
Error validateInstances(const std::string& name, const ModelConfig& m) {
  const std::string path = "models." + name;
  if (m.max_concurrency < 0) return Error::New(path + ".max_concurrency must not be negative");
  // The single-endpoint form ends here, so the rules below apply only to models with instances. An
  // empty endpoint is not an error at this point.
  if (m.instances.empty()) return Error();
  if (!m.endpoint.empty()) return Error::New(path + " sets both endpoint and instances; use one");
  std::set<std::string> seen;
  for (std::size_t i = 0; i < m.instances.size(); ++i) {
    const InstanceConfig& in = m.instances[i];
    const std::string at = path + ".instances[" + std::to_string(i) + "]";
    if (in.endpoint.empty()) return Error::New(at + ".endpoint is required");
    // insert reports false in second when the endpoint is already present, so the message names
    // the later of the two. Endpoints are compared as text: a trailing slash makes them differ.
    if (!seen.insert(in.endpoint).second) return Error::New(at + ".endpoint repeats an earlier instance");
    if (in.max_concurrency < -1) return Error::New(at + ".max_concurrency must not be negative");
    if (in.weight < 1 || in.weight > 1000) return Error::New(at + ".weight must be between 1 and 1000");
  }
  return Error();
}

Error validateScheduler(const SchedulerConfig& c) {
  if (c.policy != SchedulerPolicyFifo && c.policy != SchedulerPolicyFair) {
    return Error::New("scheduler.policy must be fifo or fair");
  }
  // Weights are checked under both policies, before the early return, so a bad weight is refused
  // even while fifo is in use.
  for (const auto& [tenant, weight] : c.tenant_weights) {
    if (weight < 1 || weight > MaxTenantWeight) {
      return Error::New("scheduler.tenant_weights." + tenant + " must be in [1, " + std::to_string(MaxTenantWeight) +
                        "]");
    }
  }
  if (c.policy != SchedulerPolicyFair) return Error();
  if (c.fairness != FairnessWeightedFairQueue && c.fairness != FairnessNone) {
    return Error::New("scheduler.fairness must be weighted_fair_queue or none");
  }
  // Zero cannot arrive here from Load, since the defaults turned it into 30; that leaves negative
  // values to refuse.
  if (c.priority_aging_seconds < 0) return Error::New("scheduler.priority_aging_seconds must be positive");
  // The upper bound is exclusive so that at least one slot stays unreserved: with
  // max_running_tasks at 8, up to 7 may be reserved. validate has already made sure that
  // max_running_tasks is positive.
  if (c.reserved_realtime_slots < 0 || c.reserved_realtime_slots >= c.max_running_tasks) {
    return Error::New("scheduler.reserved_realtime_slots must be in [0, scheduler.max_running_tasks)");
  }
  return Error();
}

// Each rule is a test for failure, so a NaN (which compares false) passes.
Error validate(const Config& c) {
  struct Rule {
    bool failed;
    const char* message;
  };
  // The conditions are evaluated while the table is built, and the loop then reports the first
  // failure in table order. A new rule must therefore be valid to evaluate even when an earlier
  // one has failed.
  const Rule rules[] = {
      {c.scheduler.max_running_tasks <= 0, "scheduler.max_running_tasks must be positive"},
      {c.server.event_loops < 0 || c.server.event_loops > 1024, "server.event_loops must be in [0, 1024]"},
      {c.server.write_stall_timeout_seconds < 0, "server.write_stall_timeout_seconds must be positive"},
      {c.server.drain_delay_seconds < 0, "server.drain_delay_seconds must not be negative"},
      {c.server.sse_keepalive_seconds < 0, "server.sse_keepalive_seconds must not be negative"},
      {c.timeouts.max_queue_ms < 0 || c.timeouts.max_first_token_ms < 0 || c.timeouts.max_inference_ms < 0 ||
           c.timeouts.max_total_ms < 0,
       "timeouts maxima must not be negative"},
      {c.server.admin_api && c.server.admin_port == c.server.port,
       "server.admin_port must differ from server.port when server.admin_api is on"},
      {c.scheduler.max_queued_tasks <= 0, "scheduler.max_queued_tasks must be positive"},
      {c.context.safety_margin_ratio < 0 || c.context.safety_margin_ratio >= 1,
       "context.safety_margin_ratio must be in [0, 1)"},
      {c.backpressure.level1_threshold >= c.backpressure.level2_threshold,
       "backpressure level1 threshold must be less than level2"},
      {c.backpressure.level2_threshold >= c.backpressure.level3_threshold,
       "backpressure level2 threshold must be less than level3"},
  };
  for (const Rule& rule : rules) {
    if (rule.failed) return Error::New(rule.message);
  }
  // Shared by the default caps and the per-tenant caps, with the path telling them apart, as in
  // "limits.tenants.acme.rpm must not be negative". Zero is accepted.
  auto checkCaps = [](const TenantLimitsConfig& caps, const std::string& path) {
    for (auto [key, value] : {std::pair{"rpm", caps.rpm}, std::pair{"tpm", caps.tpm},
                              std::pair{"max_concurrent", caps.max_concurrent}}) {
      if (value < 0) return Error::New(path + "." + key + " must not be negative");
    }
    return Error();
  };
  if (Error err = checkCaps(c.limits.default_tenant, "limits.default_tenant"); !err.ok()) return err;
  for (const auto& [tenant, caps] : c.limits.tenants) {
    if (Error err = checkCaps(caps, "limits.tenants." + tenant); !err.ok()) return err;
  }
  if (Error err = validateScheduler(c.scheduler); !err.ok()) return err;
  if (const std::string& scope = c.circuit_breaker.scope;
      scope != BreakerScopeGlobal && scope != BreakerScopeModel && scope != BreakerScopeInstance) {
    return Error::New("circuit_breaker.scope must be global, model or instance");
  }
  for (const auto& [name, model] : c.models) {
    // An empty kind is accepted because applyDefaults does not fill it in; code reading the field
    // must be ready for that.
    if (!model.kind.empty() && model.kind != ModelKindChat && model.kind != ModelKindEmbedding) {
      return Error::New("models." + name + ".kind must be chat or embedding");
    }
    if (Error err = validateInstances(name, model); !err.ok()) return err;
  }
  if (c.routing.health_check_seconds < 0) return Error::New("routing.health_check_seconds must not be negative");
  return Error();
}

// A variable counts as set only when present and not empty.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  // Copied at once, because the storage getenv returns can change when the environment is
  // modified.
  return std::string(value);
}

// Decimal with an optional leading sign and nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // These prefixes are valid in the YAML file, so parseInteger would take them. Refusing them here
  // makes "0x1F90" no number for a port variable, while "+9000" still is one.
  if (text.starts_with("0x") || text.starts_with("0o")) return std::nullopt;
  return parseInteger(text);
}

// Fails when ORVANE_DB_PATH would move a PostgreSQL session store onto local
// files: replicas sharing one server would each keep sessions of their own.
Error applyEnvOverrides(Config& c) {
  if (const auto v = env("ORVANE_SERVER_PORT")) {
    // Text that is not a decimal integer leaves the port from the file or the defaults in place
    // and raises no error.
    if (const auto port = parseDecimal(*v)) c.server.port = *port;
  }
  if (const auto v = env("ORVANE_ADMIN_PORT")) {
    if (const auto port = parseDecimal(*v)) c.server.admin_port = *port;
  }
  if (const auto v = env("ORVANE_LOG_LEVEL")) c.observability.log_level = *v;
  if (const auto v = env("ORVANE_DB_PATH")) {
    // Relies on applyDefaults having run, so that session_db holds a location by now. The test
    // comes before the assignments below, which would overwrite the value it looks at.
    if (pg::IsDSN(c.storage.session_db)) {
      return Error::New("ORVANE_DB_PATH is set but storage.session_db names a PostgreSQL server " +
                        pg::DisplayDSN(c.storage.session_db) + "; unset one of them");
    }
    c.storage.session_db = "sqlite://" + *v + "/sessions.db";
    c.storage.task_state = "sqlite://" + *v + "/tasks.db";
  }
  return Error();
}

// The replica id is judged once the port is final, so a host name unfit for
// a task id is refused like a configured one, with the way out named.
Error validateReplicaID(const ServerConfig& c) {
  // Checks the id that will really be in use, configured or derived. A host called my_host with
  // port 8080 yields "my_host:8080", which fails on the underscore.
  const std::string id = ReplicaID(c);
  if (ValidReplicaID(id)) return Error();
  const std::string rule =
      "must be 1 to " + std::to_string(kMaxReplicaIDLength) + " letters, digits or -._~: characters";
  // Two messages, because a derived id appears nowhere in the file: that case shows the id and
  // names the key to set.
  if (!c.replica_id.empty()) return Error::New("server.replica_id " + rule);
  return Error::New("server.replica_id defaults to \"" + id + "\", which " + rule + "; set server.replica_id");
}

}  // namespace

// Returns the configured id unchecked, or host:port. The host is looked up again on each call and
// the port is read from c, so calling this before the environment overrides could give a different
// id.
std::string ReplicaID(const ServerConfig& c) {
  if (!c.replica_id.empty()) return c.replica_id;
  // "localhost" stands in for a host name the system does not give.
  char name[256] = {};
  std::string host;
  // Passing one byte less than the zeroed buffer keeps a final terminator even when a long host
  // name is cut off without one.
  if (::gethostname(name, sizeof name - 1) == 0) host = name;
  if (host.empty()) host = "localhost";
  return host + ":" + std::to_string(c.port);
}

// Works on bytes, so the length limit counts bytes and non-ASCII letters are refused. Explicit
// ranges are used because isalnum depends on the locale. The colon has to be allowed, since
// derived ids contain one.
bool ValidReplicaID(std::string_view id) {
  if (id.empty() || id.size() > kMaxReplicaIDLength) return false;
  for (const char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && std::string_view("-._~:").find(c) == std::string_view::npos) return false;
  }
  return true;
}

Result<Config> Load(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error().Wrap("read config file");
  auto cfg = parse(*text);
  if (!cfg) return cfg.error().Wrap("parse config yaml");
  applyDefaults(*cfg);
  if (Error err = validate(*cfg); !err.ok()) return err.Wrap("config validation");
  // The overrides follow the defaults, so a variable wins over both the file and a default value.
  if (Error err = applyEnvOverrides(*cfg); !err.ok()) return err.Wrap("config validation");
  // Comes last because the derived id contains the port, which ORVANE_SERVER_PORT may just have
  // changed.
  if (Error err = validateReplicaID(cfg->server); !err.ok()) return err.Wrap("config validation");
  return cfg;
}

std::string ExtractDBPath(const std::string& location) {
  constexpr std::string_view kScheme = "sqlite://";
  if (location.starts_with(kScheme)) return location.substr(kScheme.size());
  return location;
}

// Places auth.db beside the session database: "/var/lib/orvane/sessions.db" gives
// "/var/lib/orvane/auth.db", and a bare "sessions.db" gives "auth.db". It expects a plain path,
// because a scheme prefix would be carried into the result.
std::string AuthDBPath(const std::string& sessionPath) {
  const std::filesystem::path dir = std::filesystem::path(sessionPath).parent_path();
  return dir.empty() ? std::string("auth.db") : (dir / "auth.db").string();
}

// The fallback is a relative path, so it depends on the directory the process was started in. An
// empty variable counts as unset.
std::string ConfigPath() { return env("ORVANE_CONFIG_PATH").value_or("configs/config.yaml"); }

std::int64_t ParsePriority(std::string_view text) {
  // The length test comes first so that the two indexed characters exist. Unknown text is not an
  // error but becomes 2, the middle of the range: "", "P5" and "P10" do, while "p0" gives 0.
  if (text.size() != 2 || (text[0] != 'P' && text[0] != 'p') || text[1] < '0' || text[1] > '4') return 2;
  return text[1] - '0';
}

std::string PriorityName(std::int64_t priority) {
  // Out-of-range numbers get the same middle level that ParsePriority falls back to, so the two
  // functions agree and names from P0 to P4 survive a round trip.
  if (priority < 0 || priority > 4) return "P2";
  return "P" + std::to_string(priority);
}

}  // namespace orvane::config
