/*
 * Routes a request by its exact path, counts it, and answers with canned JSON. Chat and embedding
 * requests share serveInference: the body is read and recorded, the Behaviour settled from the
 * defaults and the model name, the first-byte delay waited out, and then a forced error, an
 * embedding answer, a whole chat answer or a stream goes out. The reply builders only return JSON
 * values; writing, pacing, aborts and deliberate break-offs are decided here. Handler threads
 * share the atomics and, under mu_, the recorded requests.
 */
#include "tools/mock-backend/mock_backend.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <vector>

#include "internal/platform/json.h"
#include "tools/mock-backend/replies.h"

namespace orvane::mock {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::Request;
using platform::ResponseWriter;

std::string marshal(const ordered_json& v) {
  auto text = platform::json::Marshal(v);
  return text ? *text : std::string("{}");
}

void writeJSON(ResponseWriter& w, int status, const ordered_json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(marshal(v) + "\n");
}

// Waits `ms` unless the client goes away first; false when it went away.
bool pause(const Request& r, int ms) {
  if (ms <= 0) return !r.ctx.Done();
  return !r.ctx.WaitFor(std::chrono::milliseconds(ms));
}

std::int64_t monotonicNs() {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
}

long nowSeconds() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

void serveModels(ResponseWriter& w, bool ollama, int status) {
  // Another 2xx such as 204, which setModelListStatus accepts, gets the error body too.
  if (status != 200) return writeJSON(w, status, {{"error", "mock model list failure"}});
  if (ollama) {
    ordered_json m = {{"name", "mock:latest"}, {"model", "mock:latest"}, {"modified_at", "2024-05-01T10:00:00Z"},
                      {"size", 4661224676}, {"digest", "sha256:0000"},
                      {"details", {{"format", "gguf"}, {"family", "llama"}, {"parameter_size", "8B"}}}};
    writeJSON(w, 200, {{"models", ordered_json::array({m})}});
  } else {
    ordered_json m = {{"id", "mock"}, {"object", "model"}, {"created", nowSeconds()}, {"owned_by", "vllm"},
                      {"max_model_len", 8192}};
    writeJSON(w, 200, {{"object", "list"}, {"data", ordered_json::array({m})}});
  }
}

// Ollama streams unless asked not to; OpenAI-compatible servers only when asked.
bool isStream(const json& body, bool ollama) {
  const auto it = body.find("stream");
  // A "stream" of null, 1 or "true" counts as absent, so the protocol's default applies.
  if (it == body.end() || !it->is_boolean()) return ollama;
  return it->get<bool>();
}

}  // namespace

void MockBackend::Serve(ResponseWriter& w, Request& r) {
  // Counted before routing, so the /mock routes and unknown paths are included: a first-ever GET
  // /mock/stats reports 1.
  ++requests_;
  if (r.Path == "/mock/stats") return serveStats(w);
  if (r.Path == "/mock/requests") return serveRequests(w, r);
  if (r.Path == "/mock/model_list") return setModelListStatus(w, r);
  if (r.Path == "/v1/models" || r.Path == "/api/tags") {
    ++modelListRequests_;
    // The delay is read before the wait and the status after it, so a PUT that lands meanwhile
    // still changes this answer's status.
    if (!pause(r, modelListDelayMs_.load())) return;
    return serveModels(w, r.Path == "/api/tags", modelListStatus_.load());
  }
  if (r.Path == "/health") return writeJSON(w, 200, {{"status", "ok"}});
  if (r.Path == "/v1/chat/completions") return serveInference(w, r, false, false);
  if (r.Path == "/api/chat") return serveInference(w, r, true, false);
  if (r.Path == "/v1/embeddings") return serveInference(w, r, false, true);
  if (r.Path == "/api/embed") return serveInference(w, r, true, true);
  writeJSON(w, 404, {{"error", "not found"}});
}

void MockBackend::setModelListStatus(ResponseWriter& w, const Request& r) {
  if (r.Method != "PUT") return writeJSON(w, 405, {{"error", "method not allowed"}});
  // "status=<n>[&delay_ms=<ms>]"
  int status = 0;
  int delayMs = 0;
  std::string_view query = r.RawQuery;
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    // The min covers the last pair, which has no '&' to drop. "status=503&delay_ms=20" first loses
    // 11 characters, leaving "delay_ms=20"; then 12 are asked for and 11 removed, which ends the
    // loop.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    int value = -1;
    try {
      value = std::stoi(std::string(pair.substr(eq + 1)));
    } catch (const std::exception&) {
    }
    if (pair.substr(0, eq) == "status") status = value;
    if (pair.substr(0, eq) == "delay_ms") delayMs = value;
  }
  // A missing status is still 0 and an unreadable number is -1, so both are refused before
  // anything is stored. A missing delay_ms is 0 and so clears an earlier delay.
  if (status < 200 || status > 599 || delayMs < 0) {
    return writeJSON(w, 400, {{"error", "want ?status=<200..599>[&delay_ms=<n>]"}});
  }
  modelListStatus_.store(status);
  modelListDelayMs_.store(delayMs);
  writeJSON(w, 200, {{"status", status}, {"delay_ms", delayMs}});
}

void MockBackend::serveStats(ResponseWriter& w) {
  ordered_json v;
  v["requests"] = requests_.load();
  v["chat_requests"] = chatRequests_.load();
  v["embedding_requests"] = embeddingRequests_.load();
  v["active"] = active_.load();
  v["max_active"] = maxActive_.load();
  // Must be read before lastAbortNs_: countAbort stores the time first and the count second, so
  // this order cannot pair a new count with an older time.
  v["aborted"] = aborted_.load();
  v["last_abort_ns"] = lastAbortNs_.load();
  v["completed"] = completed_.load();
  v["model_list_requests"] = modelListRequests_.load();
  {
    platform::MutexLock lock(&mu_);
    v["last_body"] = lastBody_;
  }
  writeJSON(w, 200, v);
}

void MockBackend::serveRequests(ResponseWriter& w, const Request& r) {
  // DELETE goes on to answer with the list as it then stands, normally empty; a request recorded
  // between the two locks would already show in it.
  if (r.Method == "DELETE") {
    platform::MutexLock lock(&mu_);
    recorded_.clear();
  } else if (r.Method != "GET") {
    return writeJSON(w, 405, {{"error", "method not allowed"}});
  }
  std::vector<Recorded> copy;
  {
    // Copied so that parsing and writing to a slow client happen without the lock, which record()
    // needs for each inference request.
    platform::MutexLock lock(&mu_);
    copy.assign(recorded_.begin(), recorded_.end());
  }
  ordered_json list = ordered_json::array();
  for (const Recorded& rec : copy) {
    ordered_json body = ordered_json::parse(rec.body, nullptr, false);
    if (body.is_discarded()) body = rec.body;
    list.push_back({{"path", rec.path}, {"body", std::move(body)}});
  }
  writeJSON(w, 200, {{"requests", std::move(list)}});
}

void MockBackend::record(const std::string& path, const std::string& body) {
  platform::MutexLock lock(&mu_);
  lastBody_ = body;
  recorded_.push_back({path, body});
  while (recorded_.size() > kMaxRecorded) recorded_.pop_front();
}

void MockBackend::countAbort(std::int64_t leftAtNs) {
  lastAbortNs_.store(leftAtNs != 0 ? leftAtNs : monotonicNs());
  ++aborted_;
}

void MockBackend::serveInference(ResponseWriter& w, Request& r, bool ollama, bool embeddings) {
  ++(embeddings ? embeddingRequests_ : chatRequests_);
  const long nowActive = ++active_;
  // Raises the maximum without a lock. A failed exchange reloads `seen`: if threads with 4 and 5
  // race over a maximum of 3 and 5 wins, the other sees 5 and stops.
  for (long seen = maxActive_.load(); nowActive > seen && !maxActive_.compare_exchange_weak(seen, nowActive);) {
  }
  // A destructor, because the function has many returns and writeStream may leave it by an
  // exception.
  struct ActiveGuard {
    std::atomic<long>& active;
    ~ActiveGuard() { --active; }
  } guard{active_};
  // The moment the server saw the client leave, taken when the request's
  // context ends rather than when this thread next looks, so a pause or a
  // write in progress adds nothing to it.
  std::atomic<std::int64_t> leftAtNs{0};
  // Declared after leftAtNs so that it is destroyed first; its destructor waits for a callback
  // running on another thread, which therefore cannot write to a dead variable.
  std::stop_callback onLeave(r.ctx.StopToken(), [&leftAtNs] { leftAtNs.store(monotonicNs()); });

  auto raw = platform::ReadAll(*r.Body);
  const std::string bodyText = raw ? *raw : std::string();
  // Recorded before parsing, so a malformed body can be inspected too. A failed read is recorded
  // as empty text and then answered with 400.
  record(r.Path, bodyText);
  const json body = json::parse(bodyText, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return writeJSON(w, 400, ErrorBody(ollama, 400, "invalid request body"));
  }
  const auto model = body.find("model");
  const Behaviour b = BehaviourFor(defaults_, model != body.end() && model->is_string() ? model->get<std::string>() : "");

  // Waits before looking at the status, so a forced failure can be a slow one as well.
  if (!pause(r, b.firstByteDelayMs)) {
    countAbort(leftAtNs.load());
    return;
  }
  if (b.status != 200) {
    writeJSON(w, b.status, ErrorBody(ollama, b.status, "mock failure"));
    ++completed_;
    return;
  }
  if (embeddings) {
    auto req = ReadEmbeddingRequest(body, ollama);
    if (!req) writeJSON(w, 400, ErrorBody(ollama, 400, req.error().message()));
    else writeJSON(w, 200, ollama ? OllamaEmbeddings(*req) : OpenAIEmbeddings(*req));
    ++completed_;
    return;
  }
  const Reply reply = PlanReply(body, b);
  if (!isStream(body, ollama)) {
    writeJSON(w, 200, ollama ? OllamaAnswer(reply) : OpenAIAnswer(reply));
    ++completed_;
    return;
  }
  // When writeStream throws for a "cut", neither line below runs: that request counts as neither
  // completed nor aborted.
  const bool whole = writeStream(w, r, ollama ? OllamaStream(reply) : OpenAIStream(reply), b, ollama);
  if (whole) ++completed_;
  else countAbort(leftAtNs.load());
}

bool MockBackend::writeStream(ResponseWriter& w, const Request& r, const StreamValues& s, const Behaviour& b,
                              bool ollama) {
  w.Header().Set("Content-Type", ollama ? "application/x-ndjson" : "text/event-stream");
  w.WriteHeader(200);
  auto emit = [&](const ordered_json& v) {
    (void)w.Write(ollama ? marshal(v) + "\n" : "data: " + marshal(v) + "\n\n");
    // Flushed value by value, so that the client sees the pieces at the configured pace and not
    // gathered in a buffer.
    w.Flush();
  };
  auto breakOff = [&] {
    if (b.failMode == "error") {
      emit(StreamErrorValue(ollama));
      return false;
    }
    // Ending the handler with an exception makes the server drop the
    // connection without finishing the chunked body: a broken stream.
    throw std::runtime_error("mock backend: stream broken off on purpose");
  };

  for (const ordered_json& v : s.opening) emit(v);
  // The status and the opening are out; the first piece keeps the client
  // waiting, as a model that loads or reads a long prompt does.
  if (b.firstPieceDelayMs > 0) {
    // Ollama streams have no opening, so nothing has been flushed for them yet; this sends the
    // status ahead of the wait.
    w.Flush();
    if (!pause(r, b.firstPieceDelayMs)) return false;
  }
  for (std::size_t i = 0; i < s.pieces.size(); ++i) {
    // Checked before the delay: with fail_after 2 and four pieces, pieces 0 and 1 go out and the
    // break follows at once. With 0 only the opening is sent.
    if (b.failAfter >= 0 && static_cast<std::size_t>(b.failAfter) == i) return breakOff();
    if (i > 0 && !pause(r, b.pieceDelayMs)) return false;
    if (r.ctx.Done()) return false;
    emit(s.pieces[i]);
  }
  // With three pieces and fail_after 5, all three go out but the closing values do not, so a
  // stream with fail_after set does not end normally.
  if (b.failAfter >= 0 && static_cast<std::size_t>(b.failAfter) >= s.pieces.size()) return breakOff();
  for (const ordered_json& v : s.closing) emit(v);
  if (!ollama) {
    (void)w.Write("data: [DONE]\n\n");
    w.Flush();
  }
  return !r.ctx.Done();
}

}  // namespace orvane::mock
