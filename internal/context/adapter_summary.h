// AdapterSummaryGenerator asks a backend model, through its adapter, for a
// short summary of dropped conversation history. The chat intake builds one
// per request around the adapter and backend model that serve the request, so
// the summary is written by the model that will answer. The call goes straight
// to the adapter: it is neither queued nor tracked as a task.
//
// Used from one request thread; thread-safe as far as the adapter is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/context/summarizer.h"

namespace orvane::context {

class AdapterSummaryGenerator final : public SummaryGenerator {
 public:
  // `adapter` must not be null. `contextWindow` and `keepAliveSeconds` are the
  // model's configured window and residency, sent with the call as with every
  // call for the model (a summary that asked for another residency would
  // undo the chat calls').
  AdapterSummaryGenerator(std::shared_ptr<adapter::ModelAdapter> adapter, std::string model,
                          std::int64_t maxTokens, std::int64_t contextWindow, std::int64_t keepAliveSeconds = 0);

  // An empty list gives the empty text without calling the backend. Otherwise
  // one non-streamed request "summary-<number of messages>" at temperature 0.3
  // under `ctx`, answering the backend's text unchanged. Fails with
  // "summary generation failed: <adapter error>".
  platform::Result<std::string> GenerateSummary(const platform::Context& ctx,
                                                const std::vector<api::Message>& messages) override;

 private:
  const std::shared_ptr<adapter::ModelAdapter> adapter_;
  const std::string model_;
  const std::int64_t maxTokens_;
  const std::int64_t contextWindow_;
  const std::int64_t keepAliveSeconds_;
};

std::unique_ptr<AdapterSummaryGenerator> NewAdapterSummaryGenerator(
    std::shared_ptr<adapter::ModelAdapter> adapter, std::string model, std::int64_t maxTokens,
    std::int64_t contextWindow = 0, std::int64_t keepAliveSeconds = 0);

}  // namespace orvane::context
