// orvane-mock-backend: a stand-in model server for tests, demos and benchmarks.
// It speaks both backend protocols the gateway uses: the OpenAI-compatible one
// ("/v1/chat/completions", "/v1/models") and Ollama's ("/api/chat",
// "/api/tags"), with the extra fields real servers send.
//
// Behaviour comes from the command line and can be overridden per request by
// the model name: "mock?status=500&pieces=3" answers that request with status
// 500; see usage() for every switch. GET /mock/stats reports what it saw, so
// tests can check that the gateway closed a connection it no longer needed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/http.h"
#include "internal/platform/http_server.h"
#include "internal/platform/json.h"
#include "internal/platform/mutex.h"
#include "internal/platform/uuid.h"

namespace {

using orvane::platform::Request;
using orvane::platform::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

struct Behaviour {
  std::string reply = "Hello from the mock backend.";
  bool echo = false;            // reply with the last user message instead
  int pieces = 4;               // stream pieces
  int pieceDelayMs = 0;         // between stream pieces
  int firstByteDelayMs = 0;     // before the status line
  int status = 200;             // non-200 answers carry an error body
  int failAfter = -1;           // stream: break off after this many pieces
  std::string failMode = "cut"; // "cut" closes the connection, "error" sends an error event
  std::string finishReason = "stop";
  bool usage = true;            // report token counts
};

void usage() {
  std::fputs(
      "Usage: orvane-mock-backend [options]\n"
      "  --port N                 port on 127.0.0.1 (default 11434; 0 picks one and prints it)\n"
      "  --host H                 address to bind (default 127.0.0.1)\n"
      "  --reply TEXT             answer text\n"
      "  --echo                   answer with the last user message\n"
      "  --pieces N               stream the answer in N pieces (default 4)\n"
      "  --piece-delay-ms N       delay between stream pieces\n"
      "  --first-byte-delay-ms N  delay before answering at all\n"
      "  --status N               answer chat requests with this status\n"
      "  --fail-after N           break a stream off after N pieces\n"
      "  --fail-mode cut|error    how a stream breaks off (default cut)\n"
      "  --finish-reason TEXT     reported finish reason (default stop)\n"
      "  --no-usage               report no token counts\n"
      "Per request, a model name such as \"m?status=503&pieces=2&piece_delay_ms=50\"\n"
      "overrides these for that request (keys: reply, echo, pieces, piece_delay_ms,\n"
      "first_byte_delay_ms, status, fail_after, fail_mode, finish_reason, usage).\n",
      stderr);
}

// Stats counts what the backend saw. Thread-safe: mu_ guards lastBody_;
// counters are atomics.
class Stats {
 public:
  std::atomic<long> requests{0};
  std::atomic<long> chatRequests{0};
  std::atomic<long> active{0};
  std::atomic<long> aborted{0};     // the client went away before the answer ended
  std::atomic<long> completed{0};

  void SetLastBody(std::string body) {
    orvane::platform::MutexLock lock(&mu_);
    lastBody_ = std::move(body);
  }
  std::string LastBody() const {
    orvane::platform::MutexLock lock(&mu_);
    return lastBody_;
  }

 private:
  mutable orvane::platform::Mutex mu_;
  std::string lastBody_ GUARDED_BY(mu_);
};

int toInt(const std::string& s, int fallback) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  return (end != s.c_str() && *end == '\0') ? static_cast<int>(v) : fallback;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void applySetting(Behaviour& b, const std::string& key, const std::string& value) {
  if (key == "reply") b.reply = value;
  else if (key == "echo") b.echo = value != "0" && value != "false";
  else if (key == "pieces") b.pieces = toInt(value, b.pieces);
  else if (key == "piece_delay_ms") b.pieceDelayMs = toInt(value, b.pieceDelayMs);
  else if (key == "first_byte_delay_ms") b.firstByteDelayMs = toInt(value, b.firstByteDelayMs);
  else if (key == "status") b.status = toInt(value, b.status);
  else if (key == "fail_after") b.failAfter = toInt(value, b.failAfter);
  else if (key == "fail_mode") b.failMode = value;
  else if (key == "finish_reason") b.finishReason = value;
  else if (key == "usage") b.usage = value != "0" && value != "false";
}

// The request's own behaviour: the defaults, overridden by "?k=v&..." in the
// model name.
Behaviour behaviourFor(const Behaviour& defaults, const std::string& model) {
  Behaviour b = defaults;
  const auto q = model.find('?');
  if (q == std::string::npos) return b;
  std::string rest = model.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(pos, amp - pos);
    const auto eq = pair.find('=');
    if (eq != std::string::npos) applySetting(b, pair.substr(0, eq), percentDecode(pair.substr(eq + 1)));
    else if (!pair.empty()) applySetting(b, pair, "1");
    pos = amp + 1;
  }
  return b;
}

std::string lastUserText(const json& body) {
  std::string text;
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
        text = m["content"].get<std::string>();
      }
    }
  }
  return text;
}

std::int64_t promptTokens(const json& body) {
  std::size_t chars = 0;
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      if (m.contains("content") && m["content"].is_string()) chars += m["content"].get_ref<const std::string&>().size();
    }
  }
  return static_cast<std::int64_t>(chars / 4 + 1);
}

std::vector<std::string> splitPieces(const std::string& text, int pieces) {
  std::vector<std::string> out;
  if (pieces < 1) pieces = 1;
  const std::size_t n = static_cast<std::size_t>(pieces);
  const std::size_t size = (text.size() + n - 1) / n;
  for (std::size_t i = 0; i < text.size() && size > 0; i += size) out.push_back(text.substr(i, size));
  return out;
}

void writeJSON(ResponseWriter& w, int status, const ordered_json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  auto text = orvane::platform::json::Marshal(v);
  (void)w.Write(text ? *text + "\n" : std::string("{}\n"));
}

// Waits `ms` unless the client goes away first; false when it went away.
bool pause(const Request& r, int ms) {
  if (ms <= 0) return !r.ctx.Done();
  return !r.ctx.WaitFor(std::chrono::milliseconds(ms));
}

long nowSeconds() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

class MockBackend {
 public:
  explicit MockBackend(Behaviour defaults) : defaults_(std::move(defaults)) {}

  void Serve(ResponseWriter& w, Request& r) {
    ++stats_.requests;
    if (r.Path == "/mock/stats") return serveStats(w);
    if (r.Path == "/v1/models") return serveModels(w, false);
    if (r.Path == "/api/tags") return serveModels(w, true);
    if (r.Path == "/health") return writeJSON(w, 200, {{"status", "ok"}});
    if (r.Path == "/v1/chat/completions" || r.Path == "/api/chat") {
      return serveChat(w, r, r.Path == "/api/chat");
    }
    writeJSON(w, 404, {{"error", "not found"}});
  }

 private:
  void serveStats(ResponseWriter& w) {
    ordered_json v;
    v["requests"] = stats_.requests.load();
    v["chat_requests"] = stats_.chatRequests.load();
    v["active"] = stats_.active.load();
    v["aborted"] = stats_.aborted.load();
    v["completed"] = stats_.completed.load();
    v["last_body"] = stats_.LastBody();
    writeJSON(w, 200, v);
  }

  void serveModels(ResponseWriter& w, bool ollama) {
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

  void serveChat(ResponseWriter& w, Request& r, bool ollama) {
    ++stats_.chatRequests;
    ++stats_.active;
    struct ActiveGuard {
      Stats& s;
      ~ActiveGuard() { --s.active; }
    } guard{stats_};

    auto raw = orvane::platform::ReadAll(*r.Body);
    const std::string bodyText = raw ? *raw : std::string();
    stats_.SetLastBody(bodyText);
    json body = json::parse(bodyText, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      writeJSON(w, 400, {{"error", "invalid request body"}});
      return;
    }
    const std::string model = body.value("model", "");
    const Behaviour b = behaviourFor(defaults_, model);
    const bool stream = body.value("stream", false);

    if (!pause(r, b.firstByteDelayMs)) {
      ++stats_.aborted;
      return;
    }
    if (b.status != 200) {
      if (ollama) writeJSON(w, b.status, {{"error", "mock failure"}});
      else writeJSON(w, b.status, {{"object", "error"}, {"message", "mock failure"}, {"type", "server_error"}, {"code", b.status}});
      ++stats_.completed;
      return;
    }
    const std::string text = b.echo ? lastUserText(body) : b.reply;
    const std::int64_t in = b.usage ? promptTokens(body) : 0;
    const auto pieces = splitPieces(text, b.pieces);
    const std::int64_t out = b.usage ? static_cast<std::int64_t>(pieces.size()) : 0;
    if (!stream) {
      if (ollama) writeOllamaAnswer(w, model, text, in, out, b);
      else writeOpenAIAnswer(w, model, text, in, out, b);
      ++stats_.completed;
      return;
    }
    if (streamPieces(w, r, model, pieces, in, out, b, ollama)) ++stats_.completed;
    else ++stats_.aborted;
  }

  void writeOpenAIAnswer(ResponseWriter& w, const std::string& model, const std::string& text, std::int64_t in,
                         std::int64_t out, const Behaviour& b) {
    ordered_json v;
    v["id"] = "chatcmpl-" + orvane::platform::NewUUID().substr(0, 8);
    v["object"] = "chat.completion";
    v["created"] = nowSeconds();
    v["model"] = model;
    v["choices"] = ordered_json::array({ordered_json{{"index", 0},
                                                     {"message", {{"role", "assistant"}, {"content", text}, {"tool_calls", ordered_json::array()}}},
                                                     {"logprobs", nullptr},
                                                     {"finish_reason", b.finishReason},
                                                     {"stop_reason", nullptr}}});
    if (b.usage) v["usage"] = {{"prompt_tokens", in}, {"total_tokens", in + out}, {"completion_tokens", out}};
    v["prompt_logprobs"] = nullptr;
    writeJSON(w, 200, v);
  }

  void writeOllamaAnswer(ResponseWriter& w, const std::string& model, const std::string& text, std::int64_t in,
                         std::int64_t out, const Behaviour& b) {
    ordered_json v;
    v["model"] = model;
    v["created_at"] = "2024-05-01T10:00:00.000000Z";
    v["message"] = {{"role", "assistant"}, {"content", text}};
    v["done_reason"] = b.finishReason;
    v["done"] = true;
    v["total_duration"] = 123456789;
    v["load_duration"] = 1234567;
    if (b.usage) {
      v["prompt_eval_count"] = in;
      v["prompt_eval_duration"] = 2345678;
      v["eval_count"] = out;
    }
    v["eval_duration"] = 3456789;
    writeJSON(w, 200, v);
  }

  // Streams the pieces; false when the client went away or the stream was
  // broken off on purpose.
  bool streamPieces(ResponseWriter& w, Request& r, const std::string& model, const std::vector<std::string>& pieces,
                    std::int64_t in, std::int64_t out, const Behaviour& b, bool ollama) {
    w.Header().Set("Content-Type", ollama ? "application/x-ndjson" : "text/event-stream");
    w.WriteHeader(200);
    const std::string id = "chatcmpl-" + orvane::platform::NewUUID().substr(0, 8);
    auto emit = [&](const ordered_json& v) {
      auto text = orvane::platform::json::Marshal(v);
      const std::string line = ollama ? *text + "\n" : "data: " + *text + "\n\n";
      (void)w.Write(line);
      w.Flush();
    };
    auto openaiChunk = [&](const ordered_json& delta, const ordered_json& finish) {
      ordered_json v;
      v["id"] = id;
      v["object"] = "chat.completion.chunk";
      v["created"] = nowSeconds();
      v["model"] = model;
      v["choices"] = ordered_json::array({ordered_json{{"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish}}});
      return v;
    };
    if (!ollama) emit(openaiChunk({{"role", "assistant"}, {"content", ""}}, nullptr));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (b.failAfter >= 0 && static_cast<int>(i) == b.failAfter) return breakOff(w, emit, ollama, b);
      if (i > 0 && !pause(r, b.pieceDelayMs)) return false;
      if (r.ctx.Done()) return false;
      if (ollama) {
        emit({{"model", model}, {"created_at", "2024-05-01T10:00:00.000000Z"},
              {"message", {{"role", "assistant"}, {"content", pieces[i]}}}, {"done", false}});
      } else {
        emit(openaiChunk({{"content", pieces[i]}}, nullptr));
      }
    }
    if (b.failAfter >= 0 && static_cast<std::size_t>(b.failAfter) >= pieces.size()) return breakOff(w, emit, ollama, b);
    if (ollama) {
      ordered_json done = {{"model", model}, {"created_at", "2024-05-01T10:00:01.000000Z"},
                           {"message", {{"role", "assistant"}, {"content", ""}}}, {"done_reason", b.finishReason},
                           {"done", true}, {"total_duration", 123456789}};
      if (b.usage) {
        done["prompt_eval_count"] = in;
        done["eval_count"] = out;
      }
      emit(done);
    } else {
      emit(openaiChunk(ordered_json::object(), b.finishReason));
      if (b.usage) {
        ordered_json u = {{"id", id}, {"object", "chat.completion.chunk"}, {"created", nowSeconds()}, {"model", model},
                          {"choices", ordered_json::array()},
                          {"usage", {{"prompt_tokens", in}, {"total_tokens", in + out}, {"completion_tokens", out}}}};
        emit(u);
      }
      (void)w.Write("data: [DONE]\n\n");
      w.Flush();
    }
    return !r.ctx.Done();
  }

  template <class Emit>
  bool breakOff(ResponseWriter& w, Emit& emit, bool ollama, const Behaviour& b) {
    if (b.failMode == "error") {
      if (ollama) emit({{"error", "mock stream failure"}});
      else emit({{"error", {{"message", "mock stream failure"}, {"type", "server_error"}, {"code", 500}}}});
      return false;
    }
    // Ending the handler with an exception makes the server drop the
    // connection without finishing the chunked body: a broken stream.
    throw std::runtime_error("mock backend: stream broken off on purpose");
  }

  const Behaviour defaults_;
  Stats stats_;
};

}  // namespace

int main(int argc, char** argv) {
  Behaviour b;
  std::string host = "127.0.0.1";
  int port = 11434;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") port = toInt(next(), -1);
    else if (a == "--host") host = next();
    else if (a == "--reply") b.reply = next();
    else if (a == "--echo") b.echo = true;
    else if (a == "--pieces") b.pieces = toInt(next(), 4);
    else if (a == "--piece-delay-ms") b.pieceDelayMs = toInt(next(), 0);
    else if (a == "--first-byte-delay-ms") b.firstByteDelayMs = toInt(next(), 0);
    else if (a == "--status") b.status = toInt(next(), 200);
    else if (a == "--fail-after") b.failAfter = toInt(next(), -1);
    else if (a == "--fail-mode") b.failMode = next();
    else if (a == "--finish-reason") b.finishReason = next();
    else if (a == "--no-usage") b.usage = false;
    else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "unknown option: %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  if (port < 0) {
    usage();
    return 2;
  }
  MockBackend backend(b);
  orvane::platform::HTTPServerOptions options;
  options.host = host;
  options.port = port;
  options.handler = [&backend](ResponseWriter& w, Request& r) { backend.Serve(w, r); };
  orvane::platform::HTTPServer server(std::move(options));
  orvane::platform::Error err = server.Listen();
  if (!err.ok()) {
    std::fprintf(stderr, "orvane-mock-backend: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("orvane-mock-backend listening on %s:%d\n", host.c_str(), server.Port());
  std::fflush(stdout);
  err = server.Serve();
  std::fprintf(stderr, "orvane-mock-backend: %s\n", err.message().c_str());
  return 1;
}
