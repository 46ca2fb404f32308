/*
 * Checks how messages are weighed, how the budget is worked out and which messages survive each
 * policy. The policy cases build messages of known weight, pass them through one table runner and
 * compare short role:label strings, so expected lists can be checked by adding tens. A recording
 * generator then shows which dropped messages reach the summarizer. The totals rest on three
 * characters per token and an overhead of four per message, so changing either shifts the expected
 * numbers.
 */
#include "internal/context/assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/context/summarizer.h"

namespace orvane::context {
namespace {

using Messages = std::vector<api::Message>;

api::Message text(std::string role, std::string content) {
  return api::TextMessage(std::move(role), std::move(content));
}

api::Message withContent(std::string role, const nlohmann::json& content) {
  api::Message m;
  m.Role = std::move(role);
  m.Content = api::JsonValue(content);
  return m;
}

// A message weighing exactly `tokens`: its content is `label` padded with '~'
// to the length the rest of the weight needs (roles "user" 1, "system" 2,
// "assistant" 3; 4 per message).
api::Message weighed(const std::string& role, const std::string& label, int tokens) {
  // The estimator weighs the role, and the padding makes up the rest: a user message of 10 tokens
  // needs 10 - 1 - 4 = 5 content tokens, which is 15 characters.
  const int roleTokens = static_cast<int>(NewTokenEstimator().EstimateText(role));
  const int contentTokens = tokens - roleTokens - 4;
  std::string content = label;
  // This sets the exact length, so a label too long for the room is cut. The requested weight must
  // cover role and overhead, because a negative count would become a huge size in the cast.
  content.resize(static_cast<std::size_t>(3 * contentTokens), '~');
  return text(role, content);
}

// "role:label" per message; the fixed note reads "system:NOTE" and non-text
// content "role:<json>".
std::vector<std::string> describe(const Messages& messages) {
  std::vector<std::string> out;
  for (const api::Message& m : messages) {
    std::string label;
    if (!m.Content.IsString()) {
      label = "<json>";
    } else if (m.Content.StringOrEmpty() == OmittedHistoryNote) {
      label = "NOTE";
    } else {
      const std::string& c = m.Content.StringOrEmpty();
      // Labels must not contain '~'. Without one, find gives npos and the whole content is the
      // label, as for a written summary.
      label = c.substr(0, c.find('~'));
    }
    out.push_back(m.Role + ":" + label);
  }
  return out;
}

config::ContextConfig noMargin() { return config::ContextConfig{}; }

config::ContextConfig defaultMargin() {
  config::ContextConfig cfg;
  cfg.safety_margin_ratio = 0.08;
  return cfg;
}

// Message weights are counted through an assembler given all the room it
// could want: nothing is trimmed and InputTokens is the plain sum.
TEST(AssemblerTest, MessageWeightIsRolePlusTextContentPlusFour) {
  struct Case {
    const char* name;
    api::Message msg;
    std::int64_t tokens;
  };
  // Divisions round down: hello counts 5 / 3 = 1, so the user total is 1 + 1 + 4 = 6. An object or
  // a number adds no content weight, which leaves 1 + 0 + 4 = 5.
  const Case cases[] = {
      {"user with five letters", text("user", "hello"), 6},
      {"assistant with empty content", text("assistant", ""), 7},
      {"empty role and content", text("", ""), 4},
      {"array of parts counts the text of its text parts",
       withContent("user", nlohmann::json::array({{{"type", "text"}, {"text", "hello there"}}})),
       8},
      {"object", withContent("user", nlohmann::json{{"text", "hello there"}}), 5},
      {"number", withContent("user", nlohmann::json(12345678)), 5},
      {"null", withContent("system", nullptr), 6},
      {"tool calls count their names and arguments", [] {
         api::Message m = withContent("assistant", nullptr);
         m.ToolCalls = api::JsonValue(nlohmann::json::parse(
             R"([{"id":"c","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}])"));
         return m;
       }(), 15},  // 3 + 0 + 4 + 11/3 + 16/3
      {"cjk content", text("user", "你好世界"), 9},
  };
  const Assembler assembler = NewAssembler(noMargin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssembleResult r = assembler.Assemble({c.msg}, {}, 1 << 20, 0, PolicyFull);
    EXPECT_EQ(c.tokens, r.InputTokens);
    EXPECT_FALSE(r.Trimmed);
  }
  AssembleResult both = assembler.Assemble({text("user", "hello")}, {text("assistant", "")}, 1 << 20, 0,
                                           PolicyFull);
  EXPECT_EQ(13, both.InputTokens);
}

TEST(AssemblerTest, BudgetIsOutputRoomLessTheSafetyMargin) {
  struct Case {
    std::int64_t contextWindow, maxOutputTokens;
    config::ContextConfig cfg;
    std::int64_t budget;
  };
  // First row: 8192 - 1024 = 7168, times 0.92 is 6594.56, cut to 6594. Second row: the difference
  // is negative, so 4096 / 2 = 2048, times 0.92, is cut to 1884. In the last row the difference is
  // zero, not negative, so the half-window rule does not apply.
  const Case cases[] = {
      {8192, 1024, defaultMargin(), 6594},
      {4096, 8192, defaultMargin(), 1884},  // output above the window: half the window
      {101, 200, noMargin(), 50},           // half by integer division
      {100, 0, noMargin(), 100},
      {100, 100, defaultMargin(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.contextWindow << "/" << c.maxOutputTokens);
    const Assembler assembler = NewAssembler(c.cfg);
    // A single message is kept by "recent_only" whatever its size, so only the
    // Trimmed flag tells whether it was within the budget.
    const std::int64_t from = std::max<std::int64_t>(5, c.budget - 1);
    // Tries one token below the budget, the budget itself and one above, such as 49, 50 and 51.
    // The floor of 5 is the weight of an empty user message, so a budget of 0 gets a single pass.
    for (std::int64_t tokens = from; tokens <= std::max(from, c.budget + 1); ++tokens) {
      AssembleResult r = assembler.Assemble({weighed("user", "", static_cast<int>(tokens))}, {},
                                            c.contextWindow, c.maxOutputTokens, PolicyRecentOnly);
      EXPECT_EQ(tokens > c.budget, r.Trimmed) << tokens;
      EXPECT_EQ(tokens, r.InputTokens);
      // Trimmed says the list was over budget, not that something was removed, so it can be true
      // while this count is 0.
      EXPECT_EQ(0, r.TrimmedCount);
      EXPECT_EQ(1u, r.Messages.size());
    }
  }
}

struct PolicyCase {
  const char* name;
  Messages history;
  Messages newMessages;
  std::int64_t contextWindow;  // the budget: no margin, no output room
  std::string policy;
  std::vector<std::string> expected;
  std::int64_t inputTokens;
  bool trimmed;
  std::int64_t trimmedCount;
};

// Zero output room and no margin make contextWindow the budget unchanged. No summarizer is set, so
// dropped history appears as the fixed note, NOTE in the expected lists.
void runPolicyCases(const std::vector<PolicyCase>& cases) {
  const Assembler assembler = NewAssembler(noMargin());
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " [" << c.policy << "]");
    const std::vector<std::string> historyBefore = describe(c.history);
    const std::vector<std::string> newBefore = describe(c.newMessages);
    AssembleResult r = assembler.Assemble(c.history, c.newMessages, c.contextWindow, 0, c.policy);
    EXPECT_EQ(c.expected, describe(r.Messages));
    EXPECT_EQ(c.inputTokens, r.InputTokens);
    EXPECT_EQ(c.trimmed, r.Trimmed);
    EXPECT_EQ(c.trimmedCount, r.TrimmedCount);
    EXPECT_EQ(historyBefore, describe(c.history));
    EXPECT_EQ(newBefore, describe(c.newMessages));
  }
}

// Every message below weighs 10 tokens unless its weight is written out.
const api::Message s1 = weighed("system", "s1", 10);
const api::Message s2 = weighed("system", "s2", 10);
const api::Message u1 = weighed("user", "u1", 10);
const api::Message a1 = weighed("assistant", "a1", 10);
const api::Message u2 = weighed("user", "u2", 10);
const api::Message u3 = weighed("user", "u3", 10);

TEST(AssemblerTest, RecentOnlyKeepsTheNewestThatFit) {
  // With budget 25, u3 and u2 make 20 and a1 would make 30, so the walk back from the newest ends
  // there. The bare string in the JSON list is not a text part, so that message weighs 5, and
  // adding u1 would give 15, above 12.
  runPolicyCases({
      {"fits exactly", {s1, u1, a1, u2}, {u3}, 50, "recent_only",
       {"system:s1", "user:u1", "assistant:a1", "user:u2", "user:u3"}, 50, false, 0},
      {"old system prompt dropped", {s1, u1, a1, u2}, {u3}, 25, "recent_only",
       {"user:u2", "user:u3"}, 20, true, 3},
      {"budget zero keeps the newest", {s1, u1, a1, u2}, {u3}, 0, "recent_only", {"user:u3"}, 10, true, 4},
      {"newest kept when alone above budget", {u1}, {weighed("user", "big", 40)}, 30, "recent_only",
       {"user:big"}, 40, true, 1},
      {"non-text content weighed and kept whole",
       {u1}, {withContent("user", nlohmann::json::array({"part"}))}, 12, "recent_only",
       {"user:<json>"}, 5, true, 1},
  });
}

TEST(AssemblerTest, FullKeepsSystemMessagesThenTheOldestThatFit) {
  // In the case with a big message, s1 takes 10 of 35 and big would make 40. Selection ends there
  // even though u1 alone would still fit, so the kept messages never skip over a gap in the
  // conversation.
  runPolicyCases({
      {"new message dropped when history fills the budget", {s1, u1, a1, u2}, {u3}, 45, "full",
       {"system:s1", "user:u1", "assistant:a1", "user:u2"}, 40, true, 1},
      {"system messages moved first", {u1, s1, a1, s2, u2}, {u3}, 45, "full",
       {"system:s1", "system:s2", "user:u1", "assistant:a1"}, 40, true, 2},
      {"stops at the first that does not fit", {s1, weighed("user", "big", 30), u1}, {u2}, 35, "full",
       {"system:s1"}, 10, true, 3},
      {"budget zero keeps only system messages", {s1, u1, a1, u2}, {u3}, 0, "full", {"system:s1"}, 10, true,
       4},
      {"system messages kept above budget", {s1, s2}, {u1}, 15, "full", {"system:s1", "system:s2"}, 20, true,
       1},
  });
}

// A call to tools and the answers to it: a backend refuses answers whose call
// is gone and a call left without its answers, so trimming keeps or drops them
// together.
api::Message toolCall(const std::string& label, int tokens) {
  api::Message m = weighed("assistant", label, tokens);
  // The empty function object adds no name or argument tokens, so the message keeps the requested
  // weight. The label is spliced in unescaped and must be valid inside a JSON string.
  m.ToolCalls = api::JsonValue(nlohmann::json::parse(R"([{"id":")" + label + R"(","function":{}}])"));
  return m;
}
api::Message toolAnswer(const std::string& label, int tokens) {
  api::Message m = weighed("tool", label, tokens);
  // The id is the answer's own label, while the call carries its label, so the groups expected
  // below follow from the answers standing directly after the call, not from equal ids.
  m.ToolCallID = label;
  return m;
}

TEST(AssemblerTest, ToolCallsAndTheirAnswersAreKeptOrDroppedTogether) {
  const api::Message call = toolCall("call", 10);
  const api::Message t1 = toolAnswer("t1", 10);
  const api::Message t2 = toolAnswer("t2", 10);
  const api::Message big = weighed("user", "big", 60);
  // In the first case u2 takes 10 of 25 and the group of three would make 40. The answer t2 alone
  // would fit, but the group goes as a whole, and u1 before it is not tried either. In the third
  // case the newest group weighs 20 and stays despite a budget of 5.
  runPolicyCases({
      {"group too big for what is left: dropped whole", {u1, call, t1, t2}, {u2}, 25, "recent_only", {"user:u2"}, 10,
       true, 4},
      {"group fits: kept whole", {u1, call, t1, t2}, {u2}, 45, "recent_only",
       {"assistant:call", "tool:t1", "tool:t2", "user:u2"}, 40, true, 1},
      {"newest group kept whole above budget", {u1}, {call, t1}, 5, "recent_only", {"assistant:call", "tool:t1"}, 20,
       true, 1},
      {"full stops before a group that does not fit", {s1, call, t1, u1}, {u2}, 25, "full", {"system:s1"}, 10, true,
       4},
      {"full keeps a group that fits", {s1, call, t1, u1}, {u2}, 35, "full",
       {"system:s1", "assistant:call", "tool:t1"}, 30, true, 2},
      // 100 tokens in all; budget 85 leaves 85 - 10 - 50 = 25 for the newest:
      // u2, not the group; budget 95 leaves 35: u2 and the group.
      {"summary drops the group whole", {s1, big, call, t1}, {u2}, 85, "summary_and_recent",
       {"system:s1", "system:NOTE", "user:u2"}, 70, true, 2},
      {"summary keeps the group whole", {s1, big, call, t1}, {u2}, 95, "summary_and_recent",
       {"system:s1", "system:NOTE", "assistant:call", "tool:t1", "user:u2"}, 90, true, 0},
  });
}

TEST(AssemblerTest, SummaryAndRecentPutsSystemThenNoteThenNewest) {
  const Messages tenTurns = {s1, u1, a1, u1, a1, u1, a1, u1, a1, u2};
  // With tenTurns the recent part gets 100 - 10 - 50 = 40, enough for the last four messages; 11
  // go in and 6 come out with the note, so the count is 5. In the case without a note, the recent
  // room is 15 / 2 = 7, yet u1 stays as the newest, and the total is 10 + 50 + 10 = 70.
  runPolicyCases({
      // budget 45: 45 - 20 - 50 is negative, so the recent part gets 45 / 2 = 22.
      {"system messages between others move first", {s1, u1, a1, s2}, {weighed("user", "u2", 15)}, 45,
       "summary_and_recent", {"system:s1", "system:s2", "system:NOTE", "user:u2"}, 85, true, 1},
      {"room left after system and reserve", tenTurns, {u3}, 100, "summary_and_recent",
       {"system:s1", "system:NOTE", "user:u1", "assistant:a1", "user:u2", "user:u3"}, 100, true, 5},
      {"budget zero", {s1, u1, a1, u2}, {u3}, 0, "summary_and_recent",
       {"system:s1", "system:NOTE", "user:u3"}, 70, true, 2},
      {"no note when every non-system message fits", {s1, u1}, {}, 15, "summary_and_recent",
       {"system:s1", "user:u1"}, 70, true, 0},
      {"only system messages above budget", {s1, s2}, {}, 15, "summary_and_recent",
       {"system:s1", "system:s2"}, 70, true, 0},
      // One message dropped, but the note takes its place in the count.
      {"newest kept when alone above the recent room", {s1, u1}, {weighed("user", "big", 40)}, 45,
       "summary_and_recent", {"system:s1", "system:NOTE", "user:big"}, 100, true, 0},
  });
}

TEST(AssemblerTest, PolicyNamesAreExactOtherwiseSummaryAndRecent) {
  const std::vector<std::string> summary = {"system:s1", "system:NOTE", "user:u3"};
  std::vector<PolicyCase> cases;
  for (const char* policy : {"summary_and_recent", "", "Full", "RECENT_ONLY", "full ", "unknown"}) {
    // The recent room is 25 / 2 = 12, since 25 - 10 - 50 is negative. Only u3 fits, and five
    // messages in minus three out gives 2.
    cases.push_back({"summary", {s1, u1, a1, u2}, {u3}, 25, policy, summary, 70, true, 2});
  }
  cases.push_back({"full", {s1, u1, a1, u2}, {u3}, 25, "full", {"system:s1", "user:u1"}, 20, true, 3});
  cases.push_back({"recent", {s1, u1, a1, u2}, {u3}, 25, "recent_only", {"user:u2", "user:u3"}, 20, true, 3});
  runPolicyCases(cases);
}

// Records what it was asked to summarise and answers a fixed text.
class RecordingGenerator final : public SummaryGenerator {
 public:
  explicit RecordingGenerator(std::vector<Messages>* calls) : calls_(calls) {}
  platform::Result<std::string> GenerateSummary(const platform::Context& ctx,
                                                const Messages& messages) override {
    calls_->push_back(messages);
    return std::string("  they talked  \n");
  }

 private:
  std::vector<Messages>* calls_;
};

TEST(AssemblerTest, SummarizerGetsOnlyTheDroppedNonSystemMessages) {
  // Declared before the assembler so that it outlives the generator, which holds a plain pointer
  // to it.
  std::vector<Messages> calls;
  Assembler assembler = NewAssembler(noMargin());
  assembler.SetSummarizer(
      NewSummarizer(std::make_unique<RecordingGenerator>(&calls), std::chrono::seconds(5)));

  // Six messages weigh 60 against a budget of 50. After 20 for the system messages and the reserve
  // of 50 the rest is negative, so the recent part gets 25: u3 and u2 fit, while a1 and u1 are
  // dropped.
  AssembleResult r = assembler.Assemble({s1, u1, a1, s2, u2}, {u3}, 50, 0, PolicySummaryAndRecent);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ((std::vector<std::string>{"user:u1", "assistant:a1"}), describe(calls[0]));
  EXPECT_EQ((std::vector<std::string>{"system:s1", "system:s2",
                                      "system:[Earlier conversation summary: they talked]", "user:u2",
                                      "user:u3"}),
            describe(r.Messages));
  EXPECT_EQ(1, r.TrimmedCount);

  // Nothing dropped, or another policy: no summary is asked for.
  (void)assembler.Assemble({s1, u1}, {u3}, 50, 0, PolicySummaryAndRecent);
  (void)assembler.Assemble({s1, u1, a1, s2, u2}, {u3}, 50, 0, PolicyRecentOnly);
  (void)assembler.Assemble({s1, u1, a1, s2, u2}, {u3}, 50, 0, PolicyFull);
  (void)assembler.Assemble({s1, s2}, {u3}, 25, 0, PolicySummaryAndRecent);
  // The last call is over budget, 30 against 25, and still asks for nothing: the recent room is
  // 12, u3 fits in it, and system messages are kept outside that room.
  EXPECT_EQ(1u, calls.size());
}

}  // namespace
}  // namespace orvane::context
