/*
 * Decodes an OpenAI-style chat answer or one stream event into the gateway's own structs. The two
 * public decoders run quickRead over the raw text, which fills a QuickRead that is then moved into
 * the result. When it returns false, what it gathered is dropped and the text is read again from
 * its start as a JSON tree. The tree path goes through readFirstChoice and readChoice, with
 * ReadVLLMUsage for the counts. A change to what one path accepts or yields has to be made in the
 * other too, because callers can't tell which one answered.
 */
#include "internal/adapter/vllm_answer.h"

#include "internal/adapter/json_fields.h"
#include "internal/platform/json.h"
#include "internal/platform/json_fast_parse.h"

namespace orvane::adapter {
namespace {

using nlohmann::json;
using platform::Error;

// The checks are chained on `err`, so the first bad member decides the error text. `path` is built
// up on the way down: "choices[0]" becomes "choices[0].message" and ends in an error as
// "choices[0].message.content".
platform::Result<VLLMChoice> readChoice(const json& c, const std::string& path, const char* messageKey) {
  VLLMChoice out;
  Error err = ExpectObject(c, path);
  // The index is read for its type alone and then dropped; readFirstChoice goes by position in the
  // array.
  std::int64_t index = 0;
  if (err.ok()) err = ReadInt(c, "index", index, path);
  if (err.ok()) err = ReadNullableString(c, "finish_reason", out.finishReason, path);
  if (!err.ok()) return err;
  auto logprobs = ReadObject(c, "logprobs", path);
  if (!logprobs) return logprobs.error();
  if (*logprobs != nullptr) out.logprobs = api::JsonValue(**logprobs);
  auto message = ReadObject(c, messageKey, path);
  if (!message) return message.error();
  if (*message != nullptr) {
    const json& m = **message;
    const std::string messagePath = path + "." + messageKey;
    err = CheckString(m, "role", messagePath);
    if (err.ok()) err = ReadString(m, "content", out.content, messagePath);
    // Servers name the reasoning "reasoning_content" or, lately, "reasoning".
    if (err.ok()) err = ReadString(m, "reasoning_content", out.reasoning, messagePath);
    // An empty "reasoning_content" gives way to "reasoning": "" and "think" yield "think". When
    // the first name holds text, the second isn't looked at, not even for its type.
    if (err.ok() && out.reasoning.empty()) err = ReadString(m, "reasoning", out.reasoning, messagePath);
    if (!err.ok()) return err;
    auto calls = ReadArray(m, "tool_calls", messagePath);
    if (!calls) return calls.error();
    // An empty list leaves toolCalls at its default, the same as no list. The quick reader relies
    // on this when it accepts "tool_calls":[] and sets nothing.
    if (*calls != nullptr && !(*calls)->empty()) out.toolCalls = api::JsonValue(**calls);
  }
  return out;
}

// The first choice, if any; every choice must be well formed.
platform::Result<std::optional<VLLMChoice>> readFirstChoice(const json& doc, const char* messageKey) {
  auto choices = ReadArray(doc, "choices", "");
  if (!choices) return choices.error();
  std::optional<VLLMChoice> first;
  if (*choices == nullptr) return first;
  for (std::size_t i = 0; i < (*choices)->size(); ++i) {
    auto c = readChoice((**choices)[i], "choices[" + std::to_string(i) + "]", messageKey);
    if (!c) return c.error();
    if (i == 0) first = std::move(*c);
  }
  return first;
}

platform::Result<ChatResponse> decodeAnswerTree(std::string_view text) {
  // Parse stops after the first value, so text behind the answer is no error here.
  auto doc = platform::json::Parse(text);
  if (!doc) return doc.error();
  ChatResponse out;
  Error err = ExpectObject(*doc, "");
  if (err.ok()) err = CheckString(*doc, "id", "");
  if (err.ok()) err = ReadString(*doc, "model", out.ActualModel, "");
  if (!err.ok()) return err;
  auto choice = readFirstChoice(*doc, "message");
  if (!choice) return choice.error();
  auto usage = ReadVLLMUsage(*doc);
  if (!usage) return usage.error();
  if (*choice) {
    out.Content = std::move((*choice)->content);
    out.FinishReason = (*choice)->finishReason.value_or("");
    out.ReasoningContent = std::move((*choice)->reasoning);
    out.ToolCalls = std::move((*choice)->toolCalls);
    out.Logprobs = std::move((*choice)->logprobs);
  }
  // Stands outside the branch above so that an empty "choices" list ends as "stop" too, like a
  // null or empty finish_reason.
  if (out.FinishReason.empty()) out.FinishReason = "stop";
  out.InputTokens = usage->prompt;
  out.OutputTokens = usage->completion;
  return out;
}

platform::Result<VLLMEvent> decodeEventTree(std::string_view payload) {
  // Unlike Parse in decodeAnswerTree, ParseWhole refuses text after the value: `{"choices":[]} x`
  // is an error for an event.
  auto doc = ParseWhole(payload);
  if (!doc) return doc.error();
  VLLMEvent ev;
  Error err = ExpectObject(*doc, "");
  if (!err.ok()) return err;
  // An in-band error event need not look like a chunk.
  ev.backendError = BackendErrorMessage(*doc);
  if (ev.backendError) return ev;
  err = CheckString(*doc, "id", "");
  if (err.ok()) err = CheckString(*doc, "model", "");
  if (!err.ok()) return err;
  auto choice = readFirstChoice(*doc, "delta");
  if (!choice) return choice.error();
  ev.choice = std::move(*choice);
  auto usage = ReadVLLMUsage(*doc);
  if (!usage) return usage.error();
  ev.usage = *usage;
  return ev;
}

// A null (which counts as absent) or what `read` takes.
template <class Read>
bool nullOr(platform::json::Scanner& in, Read read) {
  // One character settles it, since null is the one JSON value that starts with 'n'. `read` isn't
  // run for a null, so its target keeps the default, and an optional filled by emplace() inside
  // `read` stays empty.
  return in.Peek() == 'n' ? in.Literal("null") : read();
}

// The message (or delta) of the quick reader's one choice: role, content and
// reasoning; tool calls only when there are none.
bool quickMessage(platform::json::Scanner& in, std::string& content, std::string& reasoning) {
  // Each object gets its own Once with its own slot numbers. A slot used a second time returns
  // false, which turns a repeated member into a give-up.
  platform::json::Once once;
  std::string key;
  std::optional<std::string> reasoningContent, reasoningOther;
  const bool ok = in.Members(4, key, [&](std::string_view k) {
    if (k == "role") return once(0) && nullOr(in, [&] { return in.SkipString(); });
    if (k == "content") return once(1) && nullOr(in, [&] { return in.String(content); });
    if (k == "reasoning_content") {
      return once(2) && nullOr(in, [&] { return in.String(reasoningContent.emplace()); });
    }
    if (k == "reasoning") return once(3) && nullOr(in, [&] { return in.String(reasoningOther.emplace()); });
    if (k == "tool_calls") {
      // The item callback refuses whatever it is called for, so "[]" passes and a list with one
      // call in it fails the whole quick read.
      return once(4) && nullOr(in, [&] { return in.Peek() == '[' && in.Items(']', 5, [] { return false; }); });
    }
    return in.SkipValue(4);
  });
  if (!ok) return false;
  // Settled after the loop because the two names may come in either order. Absent, null and "" are
  // alike here and let the other name through, as in readChoice.
  reasoning = reasoningContent.value_or("");
  if (reasoning.empty() && reasoningOther) reasoning = *reasoningOther;
  return true;
}

// What the quick reader takes from an answer or an event.
struct QuickRead {
  std::string model;
  bool hasChoice = false;
  std::string content, reasoning;
  // Kept optional because an event must tell null from "": a stream goes on after a null
  // finish_reason but ends at an empty one.
  std::optional<std::string> finish;
  VLLMUsage usage;
};

// The document at the start of `text` with its choice's `messageKey`
// ("message" or "delta"); with `whole`, nothing but spaces may follow it.
bool quickRead(std::string_view text, const char* messageKey, bool whole, QuickRead& out) {
  // `out` is filled while the text is scanned, so after a false return it may hold half a
  // document. Callers pass a fresh QuickRead and drop it on failure.
  platform::json::Scanner in(text);
  if (!in.Start() || in.Peek() != '{') return false;
  platform::json::Once once;
  std::string key;
  const bool ok = in.Members(1, key, [&](std::string_view k) {
    if (k == "id") return once(0) && nullOr(in, [&] { return in.SkipString(); });
    // An event's model is not kept (the gateway names its own).
    if (k == "model") return once(1) && nullOr(in, [&] { return whole ? in.SkipString() : in.String(out.model); });
    if (k == "choices") {
      return once(2) && nullOr(in, [&] {
               if (in.Peek() != '[') return false;
               return in.Items(']', 2, [&] {
                 // hasChoice also serves as the counter: a second element finds it set and gives
                 // up. A null choice fails on the brace test, leaving the error text to the tree.
                 if (out.hasChoice || in.Peek() != '{') return false;
                 out.hasChoice = true;
                 platform::json::Once choiceOnce;
                 std::string choiceKey;
                 return in.Members(3, choiceKey, [&](std::string_view ck) {
                   if (ck == "index") {
                     std::int64_t index = 0;
                     return choiceOnce(0) && nullOr(in, [&] { return in.Int64(index); });
                   }
                   if (ck == "finish_reason") {
                     return choiceOnce(1) && nullOr(in, [&] { return in.String(out.finish.emplace()); });
                   }
                   // No nullOr here: null is the one value accepted, since QuickRead has no place
                   // for logprobs.
                   if (ck == "logprobs") return choiceOnce(2) && in.Literal("null");
                   if (ck == messageKey) {
                     return choiceOnce(3) && nullOr(in, [&] {
                              return in.Peek() == '{' && quickMessage(in, out.content, out.reasoning);
                            });
                   }
                   return in.SkipValue(3);
                 });
               });
             });
    }
    if (k == "usage") {
      return once(3) && nullOr(in, [&] {
               // Set inside nullOr's reader, so "usage":null leaves `present` false while an empty
               // object sets it, as in ReadVLLMUsage.
               out.usage.present = true;
               platform::json::Once usageOnce;
               std::string usageKey;
               return in.Members(2, usageKey, [&](std::string_view uk) {
                 std::int64_t total = 0;
                 if (uk == "prompt_tokens") {
                   return usageOnce(0) && nullOr(in, [&] { return in.Int64(out.usage.prompt); });
                 }
                 if (uk == "completion_tokens") {
                   return usageOnce(1) && nullOr(in, [&] { return in.Int64(out.usage.completion); });
                 }
                 if (uk == "total_tokens") return usageOnce(2) && nullOr(in, [&] { return in.Int64(total); });
                 return in.SkipValue(2);
               });
             });
    }
    // An error member is the tree's to judge, in an event or an answer.
    if (k == "error") return once(4) && in.Literal("null");
    return in.SkipValue(1);
  });
  if (!ok) return false;
  if (whole) {
    in.SkipSpace();
    if (!in.AtEnd()) return false;
  }
  return true;
}

// Must give what decodeAnswerTree gives, the "stop" default included. ToolCalls and Logprobs stay
// at their defaults because quickRead gives up on a text that has either.
ChatResponse answerFrom(QuickRead read) {
  ChatResponse out;
  out.ActualModel = std::move(read.model);
  out.Content = std::move(read.content);
  out.ReasoningContent = std::move(read.reasoning);
  out.FinishReason = read.finish.value_or("");
  if (out.FinishReason.empty()) out.FinishReason = "stop";
  out.InputTokens = read.usage.prompt;
  out.OutputTokens = read.usage.completion;
  return out;
}

}  // namespace

platform::Result<VLLMUsage> ReadVLLMUsage(const json& doc) {
  VLLMUsage u;
  auto usage = ReadObject(doc, "usage", "");
  if (!usage) return usage.error();
  if (*usage == nullptr) return u;
  u.present = true;
  // The total is checked for its type but not returned or compared with the sum of the other two.
  std::int64_t total = 0;
  Error err = ReadInt(**usage, "prompt_tokens", u.prompt, "usage");
  if (err.ok()) err = ReadInt(**usage, "completion_tokens", u.completion, "usage");
  if (err.ok()) err = ReadInt(**usage, "total_tokens", total, "usage");
  if (!err.ok()) return err;
  return u;
}

platform::Result<ChatResponse> DecodeVLLMAnswer(std::string_view text) {
  ChatResponse quick;
  if (detail::QuickDecodeVLLMAnswer(text, quick)) return quick;
  return decodeAnswerTree(text);
}

platform::Result<VLLMEvent> DecodeVLLMEvent(std::string_view payload) {
  VLLMEvent quick;
  if (detail::QuickDecodeVLLMEvent(payload, quick)) return quick;
  return decodeEventTree(payload);
}

namespace detail {

bool QuickDecodeVLLMAnswer(std::string_view text, ChatResponse& out) {
  QuickRead read;
  if (!quickRead(text, "message", /*whole=*/false, read)) return false;
  // Written only after a successful read, so `out` is untouched when this returns false.
  out = answerFrom(std::move(read));
  return true;
}

platform::Result<ChatResponse> DecodeVLLMAnswerTree(std::string_view text) { return decodeAnswerTree(text); }

bool QuickDecodeVLLMEvent(std::string_view payload, VLLMEvent& out) {
  QuickRead read;
  if (!quickRead(payload, "delta", /*whole=*/true, read)) return false;
  // Clears what the caller's object held before. backendError then stays empty, which is right
  // because quickRead takes no "error" member but a null one.
  out = VLLMEvent{};
  if (read.hasChoice) {
    out.choice.emplace();
    out.choice->content = std::move(read.content);
    out.choice->reasoning = std::move(read.reasoning);
    out.choice->finishReason = std::move(read.finish);
  }
  out.usage = read.usage;
  return true;
}

platform::Result<VLLMEvent> DecodeVLLMEventTree(std::string_view payload) { return decodeEventTree(payload); }

}  // namespace detail

}  // namespace orvane::adapter
