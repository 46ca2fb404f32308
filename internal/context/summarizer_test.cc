/*
 * Checks the path from dropped messages to the note that replaces them, first through a Summarizer
 * over an adapter-backed generator, then through the generator alone. A fake adapter supplies the
 * answer, error or delay and records the requests, so a test must set it up before calling
 * Summarize. The split of work matters: the generator reports errors and returns text untouched,
 * while the Summarizer trims it and turns failures into the fixed note.
 */
#include "internal/context/summarizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/context/adapter_summary.h"
#include "internal/testutil/fake_adapter.h"

namespace orvane::context {
namespace {

using Messages = std::vector<api::Message>;

api::Message text(std::string role, std::string content) {
  return api::TextMessage(std::move(role), std::move(content));
}

// Spelled out instead of taken from OmittedHistoryNote, so that a change to the constant's wording
// fails here.
const std::string kFixedNote = "[Earlier conversation history has been summarized and omitted.]";

adapter::ChatResponse answer(std::string content) {
  adapter::ChatResponse resp;
  resp.Content = std::move(content);
  return resp;
}

// A summarizer over an adapter-backed generator, keeping the adapter in reach.
struct Fixture {
  explicit Fixture(std::chrono::nanoseconds timeout = std::chrono::seconds(10))
      : adapter(std::make_shared<testutil::FakeAdapter>()),
        summarizer(NewSummarizer(NewAdapterSummaryGenerator(adapter, "qwen2:7b", 256, 4096, 600), timeout)) {}
  // Shared with the generator inside summarizer. It must stay declared before summarizer, because
  // members are initialised in declaration order and the generator is built from it.
  std::shared_ptr<testutil::FakeAdapter> adapter;
  std::unique_ptr<Summarizer> summarizer;
};

TEST(SummarizerTest, OneBackendRequestWithTheSummaryPrompt) {
  Fixture f;
  f.adapter->SetResponse(answer("They said hello."));
  const Messages dropped = {
      text("user", "hi"),
      text("assistant", "hello"),
      [] {
        api::Message m = text("user", "");
        m.Content = api::JsonValue(nlohmann::json::array({{{"type", "text"}, {"text", "look"}}}));
        return m;
      }(),
  };
  EXPECT_EQ("[Earlier conversation summary: They said hello.]", f.summarizer->Summarize(dropped));

  const std::vector<adapter::ChatRequest> requests = f.adapter->Requests();
  ASSERT_EQ(1u, requests.size());
  const adapter::ChatRequest& req = requests[0];
  // The number is the count of messages summarised, three here. They travel as one user message
  // with a "role: text" line for each, and the list of parts contributes only its text.
  EXPECT_EQ("summary-3", req.RequestID);
  EXPECT_EQ("qwen2:7b", req.Model);
  EXPECT_EQ(256, req.MaxTokens);
  EXPECT_EQ(4096, req.ContextWindow);  // the model's window, as on every call for it
  EXPECT_EQ(600, req.KeepAliveSeconds);  // and its residency
  EXPECT_EQ(std::optional<double>(0.3), req.Temperature);
  EXPECT_FALSE(req.TopP.has_value());
  EXPECT_FALSE(req.Stream);
  EXPECT_FALSE(req.CancelCh.stop_possible());
  ASSERT_EQ(2u, req.Messages.size());
  EXPECT_EQ("system", req.Messages[0].Role);
  EXPECT_EQ(
      "你是一个对话摘要助手。请将以下对话历史压缩为简洁的摘要，保留关键信息、用户意图和重要结论。摘要不超过200字。",
      req.Messages[0].Content.StringOrEmpty());
  EXPECT_EQ("user", req.Messages[1].Role);
  EXPECT_EQ("请总结以下对话历史：\n\nuser: hi\nassistant: hello\nuser: look\n", req.Messages[1].Content.StringOrEmpty());
}

TEST(SummarizerTest, AnswerIsTrimmedOfUnicodeWhiteSpaceOrReplacedByTheFixedNote) {
  struct Case {
    const char* name;
    std::string answer;
    std::string summary;  // empty: the fixed note is expected
  };
  // Trimming works on whole code points, since U+3000 takes three bytes and U+0085 two. In the
  // invalid case \xff stops it at the front and the lone lead byte \xc2 at the back, so the spaces
  // between them stay. An answer trimmed to nothing gives the fixed note.
  const Case cases[] = {
      {"surrounding blank lines", "\n\n  The user asked about billing.\n\n", "The user asked about billing."},
      {"inner white space kept", "\ta  b\r\nc \v\f", "a  b\r\nc"},
      {"unicode spaces", "\u3000\u00a0\u0085摘要\u2028\u202f\u3000", "摘要"},
      {"the other unicode spaces", "\u1680\u2000\u200a\u2029\u205fx\u2001\u2009", "x"},
      {"zero width space is not white space", "\u200bx\u200b", "\u200bx\u200b"},
      {"invalid bytes stop trimming", "\xff x \xc2", "\xff x \xc2"},
      {"empty", "", ""},
      {"only white space", " \n\t\r\v\f\u3000\u00a0\u0085 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.adapter->SetResponse(answer(c.answer));
    const std::string expected =
        c.summary.empty() ? kFixedNote : "[Earlier conversation summary: " + c.summary + "]";
    EXPECT_EQ(expected, f.summarizer->Summarize({text("user", "hi")}));
  }
}

TEST(SummarizerTest, FixedNoteWithoutCallingWhenNothingToAskOrNoOneToAsk) {
  Fixture f;
  EXPECT_EQ(kFixedNote, f.summarizer->Summarize({}));
  // The empty list is answered before the generator is touched; without that check the backend
  // could be asked to summarise nothing.
  EXPECT_EQ(0, f.adapter->ChatCalls());

  EXPECT_EQ(kFixedNote, NewSummarizer(nullptr, std::chrono::seconds(1))->Summarize({text("user", "hi")}));
}

TEST(SummarizerTest, BackendFailureGivesTheFixedNote) {
  Fixture f;
  f.adapter->SetError(platform::Error::New("backend returned status 500"));
  EXPECT_EQ(kFixedNote, f.summarizer->Summarize({text("user", "hi")}));
  // One call means the failure is not retried.
  EXPECT_EQ(1, f.adapter->ChatCalls());
}

// The fake answers only after 30 s unless the call's context ends first, as an
// adapter gives up at its context's deadline; with the summary's own 50 ms
// deadline the call ends early and the note is the fixed one.
TEST(SummarizerTest, BackendSlowerThanTheTimeOutGivesTheFixedNote) {
  Fixture f(std::chrono::milliseconds(50));
  f.adapter->SetResponse(answer("too late"));
  f.adapter->SetDelay(std::chrono::seconds(30));
  EXPECT_EQ(kFixedNote, f.summarizer->Summarize({text("user", "hi")}));
  // Shows that the backend was really asked, so the fixed note comes from the deadline and not
  // from an early return.
  EXPECT_EQ(1, f.adapter->ChatCalls());
}

TEST(AdapterSummaryGeneratorTest, ReportsTheAdapterFailureAndPassesTheAnswerUnchanged) {
  auto failing = std::make_shared<testutil::FakeAdapter>();
  failing->SetError(platform::Error::DeadlineExceeded().Wrap("post chat completion"));
  auto gen = NewAdapterSummaryGenerator(failing, "m", 64);
  platform::Result<std::string> r = gen->GenerateSummary(platform::Context(), {text("user", "hi")});
  ASSERT_FALSE(r.has_value());
  // Each layer puts its own prefix in front, and the deadline kind must survive the wrapping for
  // the check below.
  EXPECT_EQ("summary generation failed: post chat completion: context deadline exceeded",
            r.error().message());
  EXPECT_TRUE(r.error().IsDeadlineExceeded());

  auto answering = std::make_shared<testutil::FakeAdapter>();
  answering->SetResponse(answer("  raw \n"));
  gen = NewAdapterSummaryGenerator(answering, "m", 64);
  r = gen->GenerateSummary(platform::Context(), {});
  ASSERT_TRUE(r.has_value());
  // An empty list is a success with empty text, not an error, and costs no backend call.
  EXPECT_EQ("", *r);
  EXPECT_EQ(0, answering->ChatCalls());

  const Messages twelve(12, text("user", "x"));
  r = gen->GenerateSummary(platform::Context(), twelve);
  ASSERT_TRUE(r.has_value());
  // The white space is still there because trimming belongs to Summarizer.
  EXPECT_EQ("  raw \n", *r);
  ASSERT_EQ(1, answering->ChatCalls());
  EXPECT_EQ("summary-12", answering->Requests()[0].RequestID);
}

}  // namespace
}  // namespace orvane::context
