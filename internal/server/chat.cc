#include <nlohmann/json.hpp>
#include <optional>

#include "internal/context/adapter_summary.h"
#include "internal/context/assembler.h"
#include "internal/context/summarizer.h"
#include "internal/context/token_estimator.h"
#include "internal/handler/errors.h"
#include "internal/middleware/middleware.h"
#include "internal/platform/event_loop.h"
#include "internal/router/router.h"
#include "internal/server/admission.h"
#include "internal/server/execution.h"
#include "internal/server/handlers.h"
#include "internal/server/respond.h"
#include "internal/session/store.h"
#include "pkg/api/codec.h"

namespace orvane::server {
namespace {

// The messages to send: the request's own, or, when it continues a session of
// the caller's tenant that has history, that history and the new messages
// fitted to the target's context window. Blocks (the store, and a summary of
// dropped history from the backend): run on the blocking pool.
std::vector<api::Message> assembleMessages(const Components& c, const Runtime& rt, const api::ChatRequest& req,
                                           const std::string& tenantID, const router::ModelTarget& target,
                                           const std::shared_ptr<adapter::ModelAdapter>& adp) {
  if (req.SessionID.empty()) return req.Messages;
  auto found = c.sessions.Get(req.SessionID, tenantID);
  if (!found || !found->has_value()) return req.Messages;
  const session::Session& s = **found;
  if (s.Messages.empty()) return req.Messages;

  const config::ContextConfig& cc = rt.cfg.context;
  context::Assembler assembler = context::NewAssembler(cc);
  if (cc.enable_llm_summary) {
    assembler.SetSummarizer(context::NewSummarizer(
        context::NewAdapterSummaryGenerator(adp, target.ActualModel, cc.summary_max_tokens,
                                            target.ContextWindow, target.IdleUnloadSeconds),
        std::chrono::seconds(cc.summary_timeout_seconds)));
  }
  return assembler.Assemble(s.Messages, req.Messages, target.ContextWindow, target.MaxOutputTokens, req.ContextPolicy)
      .Messages;
}

// assembleMessages on the blocking pool; the arguments outlive the wait.
platform::Awaitable<std::vector<api::Message>> messagesToSend(const Components& c, const Runtime& rt,
                                                              const api::ChatRequest& req,
                                                              const std::string& tenantID,
                                                              const router::ModelTarget& target,
                                                              const std::shared_ptr<adapter::ModelAdapter>& adp) {
  auto assemble = [&c, &rt, &req, &tenantID, &target, &adp] {
    return assembleMessages(c, rt, req, tenantID, target, adp);
  };
  co_return co_await platform::RunBlocking(c.blocking, std::move(assemble));
}

}  // namespace

adapter::ChatRequest adapterRequest(const api::ChatRequest& req, const router::ModelTarget& target,
                                    const std::string& requestID, std::int64_t maxTokens) {
  adapter::ChatRequest out;
  out.RequestID = requestID;
  out.Model = target.ActualModel;
  out.Messages = req.Messages;
  out.MaxTokens = maxTokens > 0 ? maxTokens : target.MaxOutputTokens;
  out.Temperature = req.Temperature;
  out.TopP = req.TopP;
  out.Options = req.Options;
  out.ContextWindow = target.ContextWindow;
  out.KeepAliveSeconds = target.IdleUnloadSeconds;
  out.StreamUsage = target.StreamUsage;
  out.Stream = req.Stream;
  return out;
}

namespace {

// An admitted request on its way to its execution.
struct Intake {
  std::unique_ptr<TaskRun> run;
  Execution e;
  bool stream = false;
};

// Reads, checks and admits the request, answering it when it goes no
// further; otherwise fills `out`. A coroutine of its own so that what only
// the intake needs (the decoded request, the admission's inputs) is freed
// before the answer starts: an open stream would hold it for as long as it
// lasts.
platform::Awaitable<void> intake(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                 platform::Request& r, std::optional<Intake>& out) {
  if (!requireMethod(w, r, "POST")) co_return;
  const std::string requestID = middleware::GetRequestID(r.ctx);
  auto refuse = [&](const char* code, const std::string& message) {
    handler::WriteError(w, handler::NewGatewayErrorWithID(code, message, requestID));
  };

  auto decoded = decodeBodyOrAnswer(w, r, requestID, api::DecodeChatRequest);
  if (!decoded) co_return;
  api::ChatRequest& req = *decoded;
  if (req.Model.empty()) co_return refuse(handler::CodeInvalidRequest, "model is required");
  if (req.Messages.empty()) co_return refuse(handler::CodeInvalidRequest, "messages is required");
  // A conversation keeps one answer.
  if (req.N.value_or(1) > 1) co_return refuse(handler::CodeInvalidRequest, "n greater than 1 is not supported");

  // The limit the client asked for, by the names clients use for it.
  const std::int64_t maxTokens = req.MaxOutputTokens > 0       ? req.MaxOutputTokens
                                 : req.MaxCompletionTokens > 0 ? req.MaxCompletionTokens
                                                               : req.MaxTokens;
  auto limits = LimitsFor(rt.cfg.timeouts, req.Timeouts);
  if (!limits) co_return refuse(handler::CodeInvalidRequest, limits.error().message());
  AdmissionRequest a;
  a.queueTimeout = limits->QueueWait();
  a.model = req.Model;
  a.priority = req.Priority;
  a.stream = req.Stream;
  a.sessionID = req.SessionID;
  const context::TokenEstimator estimator = context::NewTokenEstimator();
  for (const api::Message& m : req.Messages) a.estimatedTokens += context::EstimateMessageTokens(estimator, m);
  // The adapter request is built once, for the check, and then sent.
  std::optional<adapter::ChatRequest> call;
  a.check = [&](const router::ModelTarget& target, const adapter::ModelAdapter& adp) {
    call = adapterRequest(req, target, requestID, maxTokens);
    return adp.CheckRequest(*call);
  };
  auto run = co_await Admit(c, rt, w, r, requestID, a);
  if (!run) co_return;
  const std::shared_ptr<task::Task>& t = run->task;

  adapter::ChatRequest& sent = *call;  // holds the client's own messages
  if (!req.SessionID.empty()) {
    sent.Messages = co_await messagesToSend(c, rt, req, t->TenantID, run->target, run->adapter);
  }
  sent.CancelCh = t->Cancelled();
  TaskRun& admitted = *run;
  out.emplace(Intake{std::move(run),
                     Execution{admitted,
                               std::move(sent),
                               requestID,
                               req.Model,
                               req.SessionID,
                               std::move(req.Messages),  // kept for the session append
                               req.StreamOptions && req.StreamOptions->IncludeUsage,
                               *limits},
                     req.Stream});
}

}  // namespace

platform::Awaitable<void> handleChatCompletions(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                                platform::Request& r) {
  std::optional<Intake> admitted;
  co_await intake(c, rt, w, r, admitted);
  if (!admitted) co_return;
  if (admitted->stream) {
    co_await handleStreaming(c, rt, w, r, admitted->e);
  } else {
    co_await handleNonStreaming(c, rt, w, r, admitted->e);
  }
}

}  // namespace orvane::server
