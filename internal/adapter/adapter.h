// The contract between the gateway and its model servers: the adapter-neutral
// request, answer and stream records, the stream the consumer reads, the
// ModelAdapter interface both backend adapters implement, and the Registry that
// finds an adapter for a target.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/platform/awaitable.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "pkg/api/types.h"

namespace orvane::platform {
template <class T>
class Pending;
}  // namespace orvane::platform

namespace orvane::adapter {

// What a request asks of generation besides its messages and limits, in
// OpenAI's terms. Each adapter translates the members that are set for its
// server and refuses (CheckRequest) what its server cannot honour.
using GenerationOptions = api::GenerationOptions;

// One request to a backend. Built by the caller, never changed by an adapter.
struct ChatRequest {
  std::string RequestID;  // carried for the caller, not sent
  std::string Model;      // the backend's own model name
  std::vector<api::Message> Messages;
  std::int64_t MaxTokens = 0;  // 0 or less: no limit sent
  std::optional<double> Temperature;
  std::optional<double> TopP;
  GenerationOptions Options;
  // The model's configured context window, sent to servers that size their
  // memory by it (Ollama's num_ctx); 0: not sent.
  std::int64_t ContextWindow = 0;
  // How long, in seconds, a server that unloads idle models (Ollama's
  // keep_alive) keeps this one loaded after the call; 0: not sent, the
  // server's own default. Every call for a model carries the same value so
  // the calls do not undo each other's residency.
  std::int64_t KeepAliveSeconds = 0;
  // OpenAI-compatible streams: ask the server for usage
  // (stream_options.include_usage) and read on to its trailing usage event.
  bool StreamUsage = false;
  bool Stream = false;  // carried for the caller
  // The task's one-shot cancel signal; a default token never fires. Tested
  // without waiting by a stream's parser, once per unit read from the backend.
  std::stop_token CancelCh;
};

struct ChatResponse {
  std::string Content;
  std::string FinishReason;  // "stop" when the backend gives none
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::string ActualModel;
  // The answer's tool calls in OpenAI's shape ([{"id", "type": "function",
  // "function": {"name", "arguments": <JSON text>}}]), or null.
  api::JsonValue ToolCalls;
  std::string ReasoningContent;  // the model's reasoning, when reported
  api::JsonValue Logprobs;       // the choice's logprobs, when reported
};

// One request for embeddings.
struct EmbeddingRequest {
  std::string RequestID;  // carried for the caller, not sent
  std::string Model;      // the backend's own model name
  api::JsonValue Input;   // a text or a list of texts (OpenAI-compatible servers also take token lists)
  std::int64_t Dimensions = 0;  // 0: the model's own
  std::string User;
  std::int64_t ContextWindow = 0;     // as for ChatRequest
  std::int64_t KeepAliveSeconds = 0;  // as for ChatRequest
};

struct EmbeddingResponse {
  std::vector<std::vector<double>> Vectors;  // one per input, in input order
  std::int64_t PromptTokens = 0;
  std::string ActualModel;
};

// One item of a stream: a content chunk (Delta, ReasoningDelta or ToolCalls
// set), or the one terminal chunk: an end or cancel chunk (Done) or an error
// chunk (Error set).
struct StreamChunk {
  std::string Delta;
  std::string ReasoningDelta;
  // Tool-call deltas in OpenAI's shape, each with its "index": the first piece
  // of a call carries "id", "type" and the function's "name"; argument text
  // may follow in later pieces.
  api::JsonValue ToolCalls;
  std::string FinishReason;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  platform::Error Error;  // ok unless this is an error chunk
  bool Done = false;

  bool IsError() const { return !Error.ok(); }
  bool IsTerminal() const { return Done || IsError(); }
};

struct ModelInfo {
  std::string Name;
  std::int64_t ContextWindow = 0;
};

// The consumer's end of one stream, returned by ChatCompletionStream. Next()
// yields content chunks, then exactly one terminal chunk, then nullopt. The
// backend body is read only as Next or WaitUntil ask for more, so a consumer
// that waits holds the backend back; the body is closed before the terminal
// chunk is handed out. Destroying the stream ends the backend exchange at
// once.
//
// WaitUntil lets a consumer wait for the next chunk with a time limit of its
// own (a relay that writes keep-alives meanwhile) without a second coroutine
// beside it: a stream over a backend body waits on the body itself. The base
// form, for streams that can only be awaited whole, starts Read early and
// keeps its result for the next Next; such a read refers to the stream, so a
// consumer whose WaitUntil ran out must still await Next (once whatever the
// read waits on was ended) before it lets the stream go.
//
// Belongs to the event loop it was opened on: Next and WaitUntil are
// awaited, one at a time, and the stream destroyed on that loop's thread.
class ChunkStream {
 public:
  ChunkStream();
  virtual ~ChunkStream();
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  platform::Awaitable<std::optional<StreamChunk>> Next();
  // Resumes once Next can hand out the next chunk without waiting (true), or
  // once `until` passed first (false).
  virtual platform::Awaitable<bool> WaitUntil(std::chrono::steady_clock::time_point until);
  // Whether Next would hand out the next chunk without waiting: true only
  // when that chunk is already here, so that a consumer which holds its
  // output back for it never holds it across a wait. False when unknown. It
  // may decode what has arrived to tell, never wait or read more.
  virtual bool Ready() { return false; }

 protected:
  // The next chunk, waiting for it as long as it takes.
  virtual platform::Awaitable<std::optional<StreamChunk>> Read() = 0;

 private:
  std::unique_ptr<platform::Pending<std::optional<StreamChunk>>> early_;  // a Read the base WaitUntil started
};

// ModelAdapter is the gateway's one view of a model server. The registries of
// the runtime snapshots hold each adapter while a snapshot that has it lives
// (a reload that keeps its provider and endpoint keeps it), and share it with
// every loop;
// every implementation serves any number of concurrent calls and streams, on
// any number of loops.
//
// The exchanges are coroutines awaited on an event loop (an io_context run by
// one thread); their arguments are taken by value, since the coroutine may
// outlive the caller's copies. The adapter outlives the calls awaited on it;
// a stream, once returned, no longer needs it. Callers on plain threads use
// the blocking forms in blocking.h. Cancel, CheckRequest and Name may be
// called anywhere.
class ModelAdapter {
 public:
  virtual ~ModelAdapter() = default;
  // Best effort; see each adapter for what it stops.
  virtual platform::Error Cancel(const std::string& id) = 0;
  // Refuses, before anything is sent, a request this kind of server cannot
  // honour: an error of kind kRefused whose text names the member. No error
  // for everything it can send.
  virtual platform::Error CheckRequest(const ChatRequest& req) const = 0;
  // Sends the request and waits for the whole answer. `ctx` bounds the whole
  // exchange; the cancel signal is not consulted. A server's refusal of the
  // request itself (status 400, 404 or 422) is an error of kind kRefused.
  virtual platform::Awaitable<platform::Result<ChatResponse>> ChatCompletion(platform::Context ctx,
                                                                             ChatRequest req) = 0;
  // Returns once the backend answered 200, with the stream that reads its
  // body; any other outcome is an error and leaves no exchange behind. `ctx`
  // bounds the whole exchange, body included.
  virtual platform::Awaitable<platform::Result<std::unique_ptr<ChunkStream>>> ChatCompletionStream(
      platform::Context ctx, ChatRequest req) = 0;
  // The embedding vectors of the request's inputs, under `ctx`. Refusals as
  // for ChatCompletion.
  virtual platform::Awaitable<platform::Result<EmbeddingResponse>> Embeddings(platform::Context ctx,
                                                                              EmbeddingRequest req) = 0;
  // No error when the backend answers its probe with 200.
  virtual platform::Awaitable<platform::Error> HealthCheck(platform::Context ctx) = 0;
  virtual platform::Awaitable<platform::Result<std::vector<ModelInfo>>> ListModels(platform::Context ctx) = 0;
  // "vllm" or "ollama".
  virtual std::string Name() const = 0;
};

// Registry keeps one adapter per provider and endpoint, so two servers of the
// same provider on different hosts each get their own adapter and every target
// reaches its own endpoint. Endpoints are compared without trailing "/".
//
// Part of a runtime snapshot: filled by the thread that builds the snapshot
// before it is published, only read afterwards: no lock. Snapshots may share
// adapters.
class Registry {
 public:
  struct Entry {
    std::string Name;      // provider name
    std::string Endpoint;  // without trailing "/"
    std::shared_ptr<ModelAdapter> Adapter;
  };

  // Stores `adapter` for the pair, replacing an earlier one for the same pair.
  void Register(const std::string& name, const std::string& endpoint,
                std::shared_ptr<ModelAdapter> adapter);
  // The adapter registered last under the provider name, or
  // "adapter not found: <name>".
  platform::Result<std::shared_ptr<ModelAdapter>> Get(const std::string& name) const;
  // The adapter of the provider for that endpoint, or "adapter not found: <name>".
  platform::Result<std::shared_ptr<ModelAdapter>> GetFor(const std::string& name,
                                                         const std::string& endpoint) const;
  // Provider names, each once, in unspecified order.
  std::vector<std::string> Names() const;
  // Every registered adapter, in registration order.
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Endpoint without its trailing "/" characters.
std::string TrimEndpoint(const std::string& endpoint);

// An error of kind kRefused: the request cannot be served as asked.
platform::Error Refused(std::string message);

}  // namespace orvane::adapter
