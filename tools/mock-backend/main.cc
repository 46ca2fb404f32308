// orvane-mock-backend: a stand-in model server for tests, demos and benchmarks.
// It speaks both backend protocols the gateway uses: the OpenAI-compatible one
// ("/v1/chat/completions", "/v1/embeddings", "/v1/models") and Ollama's
// ("/api/chat", "/api/embed", "/api/tags"), with the extra fields real servers
// send.
//
// Behaviour comes from the command line and can be overridden per request by
// the model name: "mock?status=500&pieces=3" answers that request with status
// 500; see usage() for every switch. GET /mock/stats and GET /mock/requests
// report what it saw (see mock_backend.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/platform/http_server.h"
#include "tools/mock-backend/behaviour.h"
#include "tools/mock-backend/mock_backend.h"

namespace {

void usage() {
  std::fputs(
      "Usage: orvane-mock-backend [options]\n"
      "  --port N                 port on 127.0.0.1 (default 11434; 0 picks one and prints it)\n"
      "  --host H                 address to bind (default 127.0.0.1)\n"
      "  --reply TEXT             answer text\n"
      "  --echo                   answer with the last user message\n"
      "  --numbered-words N       answer with N numbered words (\"0000000 0000001 ...\",\n"
      "                           eight bytes each) instead of the reply text\n"
      "  --pieces N               stream the answer in N pieces (default 4)\n"
      "  --piece-delay-ms N       delay between stream pieces\n"
      "  --first-byte-delay-ms N  delay before answering at all\n"
      "  --first-piece-delay-ms N stream: delay after the status, before the first piece\n"
      "  --status N               answer chat and embedding requests with this status\n"
      "  --fail-after N           break a stream off after N pieces (reasoning and\n"
      "                           tool-call pieces count)\n"
      "  --fail-mode cut|error    how a stream breaks off (default cut)\n"
      "  --finish-reason TEXT     reported finish reason (default stop)\n"
      "  --no-usage               report no token counts\n"
      "  --usage-in-finish        OpenAI streams: token counts on the finish chunk\n"
      "                           (a trailing chunk carries them only when the request\n"
      "                           asks with stream_options.include_usage)\n"
      "  --tool-calls N           answer with N tool calls, named after the request's\n"
      "                           tools in turn (get_weather without tools), unless\n"
      "                           the last message is a tool answer\n"
      "  --tool-args JSON         the calls' arguments (default {\"city\":\"Paris\"})\n"
      "  --reasoning TEXT         reasoning sent before the answer\n"
      "Per request, a model name such as \"m?status=503&pieces=2&piece_delay_ms=50\"\n"
      "overrides these for that request (keys: reply, echo, numbered_words, pieces,\n"
      "piece_delay_ms, first_byte_delay_ms, first_piece_delay_ms, status, fail_after, fail_mode,\n"
      "finish_reason, usage, usage_in_finish, tool_calls, tool_args, reasoning;\n"
      "values percent-encoded).\n"
      "Embeddings are deterministic from each input text: 8 values (or the request's\n"
      "dimensions) of the form k/256; OpenAI requests must ask for floats.\n",
      stderr);
}

int toInt(const std::string& s, int fallback) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  return (end != s.c_str() && *end == '\0') ? static_cast<int>(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::mock::Behaviour b;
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
    if (a == "-h" || a == "--help") {
      usage();
      return 0;
    }
    if (a == "--port") {
      port = toInt(next(), -1);
      continue;
    }
    if (a == "--host") {
      host = next();
      continue;
    }
    // The other options set the switch of the same name: "--piece-delay-ms 5"
    // is piece_delay_ms=5; the three without a value turn a switch on or off.
    std::string key = a.starts_with("--") ? a.substr(2) : std::string();
    for (char& c : key) c = c == '-' ? '_' : c;
    bool known = false;
    if (key == "echo" || key == "usage_in_finish") known = ApplySetting(b, key, "1");
    else if (key == "no_usage") known = ApplySetting(b, "usage", "0");
    else if (!key.empty() && i + 1 < argc) known = ApplySetting(b, key, argv[++i]);
    if (!known) {
      std::fprintf(stderr, "unknown option or missing value: %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  if (port < 0) {
    usage();
    return 2;
  }
  orvane::mock::MockBackend backend(b);
  orvane::platform::HTTPServerOptions options;
  options.host = host;
  options.port = port;
  options.handler = [&backend](orvane::platform::ResponseWriter& w, orvane::platform::Request& r) {
    backend.Serve(w, r);
  };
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
