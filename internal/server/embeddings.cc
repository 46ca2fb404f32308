#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/context/token_estimator.h"
#include "internal/handler/errors.h"
#include "internal/middleware/middleware.h"
#include "internal/server/admission.h"
#include "internal/server/execution.h"
#include "internal/server/handlers.h"
#include "internal/server/respond.h"
#include "pkg/api/codec.h"

namespace orvane::server {
namespace {

// The number of inputs when `input` is a text, a list of texts, a list of
// tokens or a list of token lists; 0 for anything else or an empty list.
std::size_t inputCount(const api::JsonValue& input) {
  const nlohmann::ordered_json& v = input.Get();
  if (v.is_string()) return 1;
  if (!v.is_array() || v.empty()) return 0;
  const auto all = [&](auto pred) { return std::all_of(v.begin(), v.end(), pred); };
  if (all([](const auto& x) { return x.is_string(); })) return v.size();
  if (all([](const auto& x) { return x.is_number_integer(); })) return 1;
  if (all([](const auto& x) {
        return x.is_array() && !x.empty() && std::all_of(x.begin(), x.end(), [](const auto& t) { return t.is_number_integer(); });
      })) {
    return v.size();
  }
  return 0;
}

// The input's token estimate for the rate limits: the estimator's for texts,
// the count for token lists.
std::int64_t estimateInput(const api::JsonValue& input) {
  const context::TokenEstimator estimator = context::NewTokenEstimator();
  const nlohmann::ordered_json& v = input.Get();
  auto one = [&estimator](const nlohmann::ordered_json& x) -> std::int64_t {
    if (x.is_string()) return estimator.EstimateText(x.get_ref<const std::string&>());
    if (x.is_array()) return static_cast<std::int64_t>(x.size());
    return x.is_number_integer() ? 1 : 0;
  };
  if (!v.is_array()) return one(v);
  std::int64_t total = 0;
  for (const auto& x : v) total += one(x);
  return total;
}

}  // namespace

platform::Awaitable<void> handleEmbeddings(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                           platform::Request& r) {
  if (!requireMethod(w, r, "POST")) co_return;
  const std::string requestID = middleware::GetRequestID(r.ctx);
  auto refuse = [&](const char* code, const std::string& message) {
    handler::WriteError(w, handler::NewGatewayErrorWithID(code, message, requestID));
  };

  auto decoded = decodeBodyOrAnswer(w, r, requestID, api::DecodeEmbeddingRequest);
  if (!decoded) co_return;
  const api::EmbeddingRequest& req = *decoded;
  if (req.Model.empty()) co_return refuse(handler::CodeInvalidRequest, "model is required");
  const std::size_t inputs = inputCount(req.Input);
  if (inputs == 0) {
    co_return refuse(handler::CodeInvalidRequest, "input must be a text or a non-empty list of texts or token lists");
  }
  if (!req.EncodingFormat.empty() && req.EncodingFormat != "float" && req.EncodingFormat != "base64") {
    co_return refuse(handler::CodeInvalidRequest, "encoding_format must be float or base64");
  }
  if (req.Dimensions < 0) co_return refuse(handler::CodeInvalidRequest, "dimensions must be positive");

  AdmissionRequest a;
  a.model = req.Model;
  a.priority = req.Priority;
  a.embedding = true;
  a.estimatedTokens = estimateInput(req.Input);
  auto run = co_await Admit(c, rt, w, r, requestID, a);
  if (!run) co_return;

  adapter::EmbeddingRequest call;
  call.RequestID = requestID;
  call.Model = run->target.ActualModel;
  call.Input = req.Input;
  call.Dimensions = req.Dimensions;
  call.User = req.User;
  call.ContextWindow = run->target.ContextWindow;
  call.KeepAliveSeconds = run->target.IdleUnloadSeconds;
  const auto deadline = platform::WithTimeout(r.ctx, std::chrono::milliseconds(rt.cfg.timeouts.default_inference_ms));
  run->StartInference();
  // Kept for a second call only when another instance could take one. The
  // first call's request is a named local: g++ 12 destroys a conditional's
  // temporary twice across a co_await.
  const bool mayMove = run->target.Instances.size() > 1;
  adapter::EmbeddingRequest first = mayMove ? call : std::move(call);
  auto resp = co_await run->adapter->Embeddings(deadline.ctx(), std::move(first));
  // Nothing reached the backend: another instance of the model may answer.
  if (!resp && mayMove && !deadline.ctx().Done() && run->MoveAfterUnsentFailure(rt, resp.error())) {
    resp = co_await run->adapter->Embeddings(deadline.ctx(), std::move(call));
  }
  // A server that answers with a vector too many or too few has failed: the
  // client could not tell which input a vector belongs to.
  if (resp && resp->Vectors.size() != inputs) {
    resp = platform::Error::New("embeddings: got " + std::to_string(resp->Vectors.size()) + " vectors for " +
                                std::to_string(inputs) + " inputs");
  }

  if (resp) {
    run->Finish(Outcome{task::StateCompleted, {"ok"}, BackendHealth::kHealthy, resp->PromptTokens, 0}, clientGone(r));
    api::EmbeddingResponse answer;
    answer.Model = req.Model;
    answer.Vectors = std::move(resp->Vectors);
    answer.Base64 = req.EncodingFormat == "base64";
    answer.Usage = api::EmbeddingUsage{resp->PromptTokens, resp->PromptTokens};
    handler::WriteJSON(w, 200, api::EncodeEmbeddingResponse(answer));
    co_return;
  }

  // No fallback: vectors from another model would not fit the client's index.
  const platform::Error& err = resp.error();
  if (err.IsRefused()) {
    run->Finish(Outcome{task::StateFailed, {"error"}}, clientGone(r));
    co_return refuse(handler::CodeInvalidRequest, err.message());
  }
  const bool timedOut = err.message().find("timeout") != std::string::npos || deadline.ctx().Done();
  Outcome failed{timedOut ? task::StateTimedOut : task::StateFailed, {"error"}, BackendHealth::kUnhealthy};
  failed.backendError = err.message();
  run->Finish(failed, clientGone(r));
  if (timedOut) co_return refuse(handler::CodeInferenceTimeout, "inference timeout");
  refuse(handler::CodeModelUnavailable, err.message());
}

}  // namespace orvane::server
