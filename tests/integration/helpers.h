// Helpers shared by the whole-process tests: configuration snippets,
// requests sent in the background or over a raw connection, and readers for
// the gateway's log lines, metrics and event streams.
//
// For tests only; every helper runs on the calling test thread unless it says
// otherwise.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "tests/integration/harness.h"

namespace orvane::testing {

// One logical model entry for the "models:" section.
inline std::string ModelYaml(const std::string& name, const std::string& provider, const std::string& actualModel,
                             const std::string& endpoint, int maxOutputTokens = 128, int contextWindow = 4096) {
  return "  " + name + ":\n    provider: " + provider + "\n    actual_model: \"" + actualModel +
         "\"\n    endpoint: \"" + endpoint + "\"\n    context_window: " + std::to_string(contextWindow) +
         "\n    max_output_tokens: " + std::to_string(maxOutputTokens) + "\n";
}

// An API key of the given application and tenant, limited to `models` and
// `priorities` when they are not empty.
inline GatewayKey KeyFor(const std::string& app, const std::string& tenant, const std::string& models = "",
                         const std::string& priorities = "") {
  GatewayKey key;
  key.app = app;
  key.tenant = tenant;
  key.models = models;
  key.priorities = priorities;
  return key;
}

// The scheduler and time-out sections most tests tune.
inline std::string LimitsYaml(int maxRunning, int maxQueued, int queueMs, int inferenceMs) {
  return "scheduler:\n  max_running_tasks: " + std::to_string(maxRunning) +
         "\n  max_queued_tasks: " + std::to_string(maxQueued) + "\ntimeouts:\n  default_queue_ms: " +
         std::to_string(queueMs) + "\n  default_inference_ms: " + std::to_string(inferenceMs) + "\n";
}

// A breaker that opens after two outcomes when half of them failed.
inline std::string TouchyBreakerYaml() {
  return "circuit_breaker:\n  min_requests: 2\n  error_rate_threshold: 0.5\n  open_duration_seconds: 60\n";
}

// A chat request body with one user message.
inline nlohmann::json UserChat(const std::string& model, const std::string& text = "hi") {
  return {{"model", model}, {"messages", {{{"role", "user"}, {"content", text}}}}};
}

// The error member of an error envelope (null when the body is no envelope).
inline nlohmann::json ErrorOf(const HttpResponse& resp) {
  const nlohmann::json doc = resp.Json();
  return doc.is_object() && doc.contains("error") ? doc["error"] : nlohmann::json();
}

// Sends a chat request on another thread; the future holds its answer.
inline std::future<HttpResponse> ChatAsync(Gateway& gw, const nlohmann::json& body, std::size_t key = 0,
                                           std::vector<std::string> extra = {}) {
  return std::async(std::launch::async, [&gw, body, key, extra] { return gw.Chat(body, key, extra); });
}

// The bytes of a chat request over HTTP/1.1 for a raw connection.
inline std::string RawChatRequest(const Gateway& gw, const nlohmann::json& body, std::size_t key = 0,
                                  const std::string& requestID = "") {
  const std::string text = body.dump();
  std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gw.port()) +
                    "\r\nAuthorization: Bearer " + gw.keys().at(key) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
  if (!requestID.empty()) req += "X-Request-ID: " + requestID + "\r\n";
  return req + "\r\n" + text;
}

// The gateway's log lines whose "event" is `event`, in the order written.
inline std::vector<nlohmann::json> LogEvents(Gateway& gw, const std::string& event) {
  std::vector<nlohmann::json> out;
  for (auto& line : gw.process().JsonLines()) {
    if (line.value("event", "") == event) out.push_back(std::move(line));
  }
  return out;
}

// The replica id of a gateway whose configuration names none: the host name
// and the gateway's port.
inline std::string DefaultReplicaID(const Gateway& gw) {
  char name[256] = {};
  (void)::gethostname(name, sizeof name - 1);
  return std::string(name) + ":" + std::to_string(gw.port());
}

// Whether `id` is a task id that `replica` handed out: the replica id, a dot
// and a 36-character UUID.
inline bool IsTaskIDOf(const std::string& replica, const std::string& id) {
  return id.size() == replica.size() + 1 + 36 && id.compare(0, replica.size() + 1, replica + ".") == 0 &&
         id.find('.', replica.size() + 1) == std::string::npos;
}

// The identifiers of the tasks queued so far, in the order they were queued.
inline std::vector<std::string> QueuedTaskIDs(Gateway& gw) {
  std::vector<std::string> ids;
  for (const auto& line : LogEvents(gw, "task_queued")) ids.push_back(line.value("task_id", ""));
  return ids;
}

// The identifier of the `n`-th queued task (counting from 1), waiting up to
// five seconds for its line; empty when it never appears.
inline std::string NthQueuedTaskID(Gateway& gw, std::size_t n) {
  std::string id;
  Eventually(
      [&] {
        const auto ids = QueuedTaskIDs(gw);
        if (ids.size() >= n) id = ids[n - 1];
        return !id.empty();
      },
      std::chrono::seconds(5));
  return id;
}

// Waits until `n` tasks have been queued since the gateway started. The
// queue-length gauge cannot tell: it shows how many wait now, not how many
// were ever queued.
inline bool QueuedCountReaches(Gateway& gw, std::size_t n) {
  return Eventually([&] { return QueuedTaskIDs(gw).size() >= n; }, std::chrono::seconds(10));
}

// Waits until the metric line `name` shows `value`.
inline bool MetricBecomes(Gateway& gw, const std::string& name, long value,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return Eventually([&] { return gw.Metric(name) == value; }, timeout);
}

// A session of application "app1" made with key `key`; its id.
inline std::string CreateSession(Gateway& gw, std::size_t key = 0) {
  const auto resp = Http("POST", gw.url("/v1/sessions"), R"({"application_id":"app1"})", {gw.AuthHeader(key)});
  EXPECT_EQ(201, resp.status) << resp.body;
  return resp.Json().value("session_id", "");
}

// The stored messages of session `id`, read with key `key` (null when the
// answer is no object).
inline nlohmann::json SessionMessages(Gateway& gw, const std::string& id, std::size_t key = 0) {
  const auto resp = gw.Get("/v1/sessions/" + id, key);
  EXPECT_EQ(200, resp.status) << resp.body;
  const nlohmann::json doc = resp.Json();
  return doc.is_object() ? doc["Messages"] : nlohmann::json();
}

// The gateway is still serving: no crash or sanitizer abort went unseen
// behind the answers a test checked.
inline void ExpectStillServing(Gateway& gw) {
  EXPECT_TRUE(gw.process().Running()) << gw.process().Stderr();
  EXPECT_EQ(200, Http("GET", gw.url("/health")).status);
}

inline std::string RequestsTotal(const std::string& status) {
  return "orvane_requests_total{status=\"" + status + "\"}";
}
inline std::string TasksTotal(const std::string& state) { return "orvane_tasks_total{state=\"" + state + "\"}"; }

// The backend's view of things, read from its statistics.
inline long MockStat(const MockBackend& mock, const std::string& key) {
  const nlohmann::json stats = mock.Stats();
  return stats.is_object() && stats.contains(key) ? stats[key].get<long>() : -1;
}
inline nlohmann::json MockLastBody(const MockBackend& mock) {
  const nlohmann::json stats = mock.Stats();
  if (!stats.is_object() || !stats.contains("last_body")) return nlohmann::json();
  return nlohmann::json::parse(stats["last_body"].get<std::string>(), nullptr, false);
}

// The payloads of the "data: " events of an event-stream body, in order.
inline std::vector<std::string> EventPayloads(const std::string& body) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    out.push_back(body.substr(pos + 6, end - pos - 6));
    pos = end + 2;
  }
  return out;
}

// The body of a raw HTTP/1.1 answer (head and all), with a chunked body
// decoded; a last chunk cut short is kept as far as it arrived.
inline std::string RawBody(const std::string& raw) {
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::string();
  std::string head = raw.substr(0, headEnd);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::size_t pos = headEnd + 4;
  if (head.find("transfer-encoding: chunked") == std::string::npos) return raw.substr(pos);
  std::string body;
  while (pos < raw.size()) {
    const std::size_t lineEnd = raw.find("\r\n", pos);
    if (lineEnd == std::string::npos) break;
    const std::size_t size = std::strtoul(raw.substr(pos, lineEnd - pos).c_str(), nullptr, 16);
    if (size == 0) break;
    body += raw.substr(lineEnd + 2, size);
    pos = lineEnd + 2 + size + 2;
  }
  return body;
}

// A JSON text parsed with its members kept in the order they were written.
inline nlohmann::ordered_json ParseOrdered(const std::string& text) {
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

// The members of a JSON object in the order they were written.
inline std::vector<std::string> MemberOrder(const nlohmann::ordered_json& doc) {
  std::vector<std::string> keys;
  if (!doc.is_object()) return keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}
inline std::vector<std::string> MemberOrder(const std::string& objectText) {
  return MemberOrder(ParseOrdered(objectText));
}

// The names of the threads of process `pid` right now, one per thread, read
// from /proc (empty once the process is gone).
inline std::vector<std::string> ThreadNames(int pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A thread that ended between the listing and the read still counts.
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

inline long MillisSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace orvane::testing
