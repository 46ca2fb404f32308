#include "internal/context/summarizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/context/adapter_summary.h"

namespace orvane::context {
namespace {

using Messages = std::vector<api::Message>;
using Answer = std::function<platform::Result<adapter::ChatResponse>(const platform::Context&)>;

api::Message text(std::string role, std::string content) {
  return api::Message{std::move(role), api::JsonValue::String(std::move(content))};
}

const std::string kFixedNote = "[Earlier conversation history has been summarized and omitted.]";

// A backend that records each non-streamed request and answers through
// `answer`. Nothing else is used by the summary path.
class FakeAdapter final : public adapter::ModelAdapter {
 public:
  explicit FakeAdapter(Answer answer) : answer_(std::move(answer)) {}

  platform::Result<adapter::ChatResponse> ChatCompletion(const platform::Context& ctx,
                                                         const adapter::ChatRequest& req) override {
    requests.push_back(req);
    deadlines.push_back(ctx.Deadline().has_value());
    return answer_(ctx);
  }
  platform::Error Cancel(const std::string&) override { return platform::Error(); }
  platform::Result<std::unique_ptr<adapter::ChunkStream>> ChatCompletionStream(
      const platform::Context&, const adapter::ChatRequest&) override {
    return platform::Error::New("not used");
  }
  platform::Error HealthCheck(const platform::Context&) override { return platform::Error(); }
  platform::Result<std::vector<adapter::ModelInfo>> ListModels(const platform::Context&) override {
    return std::vector<adapter::ModelInfo>{};
  }
  std::string Name() const override { return "fake"; }

  std::vector<adapter::ChatRequest> requests;
  std::vector<bool> deadlines;  // whether each call's context had a deadline

 private:
  Answer answer_;
};

Answer answerText(std::string content) {
  return [content](const platform::Context&) -> platform::Result<adapter::ChatResponse> {
    adapter::ChatResponse resp;
    resp.Content = content;
    return resp;
  };
}

// A summarizer over an adapter-backed generator, keeping the adapter in reach.
struct Fixture {
  explicit Fixture(Answer answer, std::chrono::nanoseconds timeout = std::chrono::seconds(10))
      : adapter(std::make_shared<FakeAdapter>(std::move(answer))),
        summarizer(NewSummarizer(NewAdapterSummaryGenerator(adapter, "qwen2:7b", 256), timeout)) {}
  std::shared_ptr<FakeAdapter> adapter;
  std::unique_ptr<Summarizer> summarizer;
};

TEST(SummarizerTest, OneBackendRequestWithTheSummaryPrompt) {
  Fixture f(answerText("They said hello."));
  const Messages dropped = {
      text("user", "hi"),
      text("assistant", "hello"),
      {"user", api::JsonValue(nlohmann::json::array({{{"type", "text"}, {"text", "look"}}}))},
  };
  EXPECT_EQ("[Earlier conversation summary: They said hello.]", f.summarizer->Summarize(dropped));

  ASSERT_EQ(1u, f.adapter->requests.size());
  const adapter::ChatRequest& req = f.adapter->requests[0];
  EXPECT_EQ("summary-3", req.RequestID);
  EXPECT_EQ("qwen2:7b", req.Model);
  EXPECT_EQ(256, req.MaxTokens);
  EXPECT_EQ(std::optional<double>(0.3), req.Temperature);
  EXPECT_FALSE(req.TopP.has_value());
  EXPECT_FALSE(req.Stream);
  EXPECT_FALSE(req.CancelCh.stop_possible());
  EXPECT_TRUE(f.adapter->deadlines[0]);
  ASSERT_EQ(2u, req.Messages.size());
  EXPECT_EQ("system", req.Messages[0].Role);
  EXPECT_EQ(
      "你是一个对话摘要助手。请将以下对话历史压缩为简洁的摘要，保留关键信息、用户意图和重要结论。摘要不超过200字。",
      req.Messages[0].Content.StringOrEmpty());
  EXPECT_EQ("user", req.Messages[1].Role);
  EXPECT_EQ("请总结以下对话历史：\n\nuser: hi\nassistant: hello\nuser: \n", req.Messages[1].Content.StringOrEmpty());
}

TEST(SummarizerTest, AnswerIsTrimmedOfUnicodeWhiteSpaceOrReplacedByTheFixedNote) {
  struct Case {
    const char* name;
    std::string answer;
    std::string summary;  // empty: the fixed note is expected
  };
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
    Fixture f(answerText(c.answer));
    const std::string expected =
        c.summary.empty() ? kFixedNote : "[Earlier conversation summary: " + c.summary + "]";
    EXPECT_EQ(expected, f.summarizer->Summarize({text("user", "hi")}));
  }
}

TEST(SummarizerTest, FixedNoteWithoutCallingWhenNothingToAskOrNoOneToAsk) {
  Fixture f(answerText("unused"));
  EXPECT_EQ(kFixedNote, f.summarizer->Summarize({}));
  EXPECT_TRUE(f.adapter->requests.empty());

  EXPECT_EQ(kFixedNote, NewSummarizer(nullptr, std::chrono::seconds(1))->Summarize({text("user", "hi")}));
}

TEST(SummarizerTest, BackendFailureGivesTheFixedNote) {
  Fixture f([](const platform::Context&) -> platform::Result<adapter::ChatResponse> {
    return platform::Error::New("backend returned status 500");
  });
  EXPECT_EQ(kFixedNote, f.summarizer->Summarize({text("user", "hi")}));
  EXPECT_EQ(1u, f.adapter->requests.size());
}

TEST(SummarizerTest, BackendSlowerThanTheTimeOutGivesTheFixedNote) {
  platform::Error seen;
  Fixture f(
      [&seen](const platform::Context& ctx) -> platform::Result<adapter::ChatResponse> {
        // Like an adapter: give up when the context ends, however long the backend takes.
        ctx.WaitFor(std::chrono::seconds(30));
        seen = ctx.Err();
        if (!seen.ok()) return seen.Wrap("post chat completion");
        adapter::ChatResponse late;
        late.Content = "too late";
        return late;
      },
      std::chrono::milliseconds(50));
  EXPECT_EQ(kFixedNote, f.summarizer->Summarize({text("user", "hi")}));
  EXPECT_TRUE(seen.IsDeadlineExceeded()) << seen.message();
}

TEST(AdapterSummaryGeneratorTest, ReportsTheAdapterFailureAndPassesTheAnswerUnchanged) {
  auto failing = std::make_shared<FakeAdapter>(
      [](const platform::Context&) -> platform::Result<adapter::ChatResponse> {
        return platform::Error::DeadlineExceeded().Wrap("post chat completion");
      });
  auto gen = NewAdapterSummaryGenerator(failing, "m", 64);
  platform::Result<std::string> r = gen->GenerateSummary(platform::Context(), {text("user", "hi")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("summary generation failed: post chat completion: context deadline exceeded",
            r.error().message());
  EXPECT_TRUE(r.error().IsDeadlineExceeded());

  auto answering = std::make_shared<FakeAdapter>(answerText("  raw \n"));
  gen = NewAdapterSummaryGenerator(answering, "m", 64);
  r = gen->GenerateSummary(platform::Context(), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ("", *r);
  EXPECT_TRUE(answering->requests.empty());

  Messages twelve(12, text("user", "x"));
  r = gen->GenerateSummary(platform::Context(), twelve);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ("  raw \n", *r);
  ASSERT_EQ(1u, answering->requests.size());
  EXPECT_EQ("summary-12", answering->requests[0].RequestID);
}

}  // namespace
}  // namespace orvane::context
