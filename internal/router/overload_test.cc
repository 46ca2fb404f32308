/*
 * Checks how a resolver turns configured strategy names into an ordered list and then walks it to
 * find another target for an overloaded model. A resolver reads its candidates from a
 * LogicalModelMapping, and each Resolve call adds the current model, the excluded endpoints and,
 * optionally, a filter on targets. The table tests share one set of models whose endpoints and
 * windows are laid out so that excluding endpoints leaves a known answer. A call ends either with
 * a target and an empty reason, or with a rejection, no target and a reason telling how the walk
 * ended.
 */
#include "internal/router/overload.h"

#include <gtest/gtest.h>

#include <set>

namespace orvane::router {
namespace {

// Sets no instance list, so NewLogicalModelMapping builds a single instance from `endpoint`, and
// excluding that endpoint rules out the whole model.
config::ModelConfig model(std::string actual, std::string endpoint, std::int64_t window) {
  config::ModelConfig m;
  m.provider = "vllm";
  m.actual_model = std::move(actual);
  m.endpoint = std::move(endpoint);
  m.context_window = window;
  return m;
}

// "chat" runs llama-8b with an 8k window on endpoint A; the others differ in
// actual model, endpoint and window as their names say.
std::unique_ptr<LogicalModelMapping> fleet() {
  // Changing a window or endpoint here shifts answers in the tables below. For example, mid-on-A
  // (6144) is the nearest window under chat's 8192, but it shares endpoint A, so excluding A
  // leaves the two 4096 models as the best smaller ones.
  return NewLogicalModelMapping({
      {"chat", model("llama-8b", "http://A", 8192)},
      {"chat-replica", model("llama-8b", "http://B", 8192)},
      {"small-1", model("qwen-3b", "http://C", 4096)},
      {"small-2", model("phi-3", "http://D", 4096)},
      {"tiny", model("tinyllama", "http://E", 2048)},
      {"big", model("llama-70b", "http://F", 16384)},
      {"mid-on-A", model("mistral-7b", "http://A", 6144)},
  });
}

config::RoutingConfig routing(std::vector<std::string> names) {
  config::RoutingConfig r;
  r.overload_strategy = std::move(names);
  return r;
}

TEST(OverloadResolverTest, StrategyNames) {
  EXPECT_EQ("same_model_other_instance", StrategyName(StrategySameModelOtherInstance));
  EXPECT_EQ("smaller_local_model", StrategyName(StrategySmallerLocalModel));
  EXPECT_EQ("backup_edge_node", StrategyName(StrategyBackupEdgeNode));
  EXPECT_EQ("reject", StrategyName(StrategyReject));
  // Values on either side of the strategies still get a printable name instead of failing.
  EXPECT_EQ("unknown", StrategyName(4));
  EXPECT_EQ("unknown", StrategyName(-1));
}

TEST(OverloadResolverTest, ConfiguredNamesBecomeStrategies) {
  struct Case {
    std::vector<std::string> configured;
    std::vector<OverloadStrategy> want;
  };
  // Letter case is ignored, but a hyphenated name or one with a trailing space is not recognised.
  // Unrecognised names are dropped one at a time while the rest keep their order and duplicates,
  // so {smaller, bogus, smaller} gives two entries. Only when nothing is left does the list become
  // a lone reject.
  const Case cases[] = {
      {{}, {StrategyReject}},
      {{"REJECT"}, {StrategyReject}},
      {{"Same_Model_Other_Instance", "BACKUP_edge_node"},
       {StrategySameModelOtherInstance, StrategyBackupEdgeNode}},
      {{"backup-edge-node"}, {StrategyReject}},
      {{" reject", "smaller_local_model "}, {StrategyReject}},
      {{"smaller_local_model", "bogus", "smaller_local_model"},
       {StrategySmallerLocalModel, StrategySmallerLocalModel}},
      {{"same-model-other-instance", "smaller_local_model"}, {StrategySmallerLocalModel}},
  };
  // The mapping cannot be copied, so the resolvers of all rows read this one object, and it has to
  // outlive the loop.
  auto mapping = fleet();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.configured));
    EXPECT_EQ(c.want, NewOverloadResolver(routing(c.configured), *mapping)->Strategies());
  }
}

TEST(OverloadResolverTest, ResolveWalksStrategiesInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> configured;
    std::string current;
    // Endpoints map to a flag, and an endpoint counts as excluded only when its flag is true;
    // being present with false changes nothing.
    EndpointSet exclude;
    OverloadStrategy wantStrategy;
    // A set because small-1 and small-2 tie at 4096 and the mapping is an unordered_map, so which
    // of them is met first is not fixed.
    std::set<std::string> wantOneOf;  // empty: refused with wantReason
    std::string wantReason;
  };
  // The reason when the walk reaches a reject entry, including the one put in for an empty or
  // wholly unrecognised list. A list that runs out after its finders failed gives "no fallback
  // available for model ..." instead.
  const std::string exhausted = "all overload strategies exhausted, request rejected";
  // Smaller means strictly smaller: from small-1 (4096) the equal small-2 is passed over and tiny
  // (2048) is taken. The backup rows exclude all endpoints but one, so the answer is unique: A to
  // E leaves only big on F, and A, B, C, D and F leave only tiny on E. In the fall-through row no
  // other entry runs qwen-3b, so the first strategy fails and the second one answers.
  const Case cases[] = {
      {"same model on another endpoint", {"same_model_other_instance"}, "chat",
       {{"http://A", true}}, StrategySameModelOtherInstance, {"chat-replica"}, ""},
      {"never the current model itself", {"same_model_other_instance"}, "chat", {},
       StrategySameModelOtherInstance, {"chat-replica"}, ""},
      {"endpoint mapped to false is not excluded", {"same_model_other_instance"}, "chat",
       {{"http://A", true}, {"http://B", false}}, StrategySameModelOtherInstance,
       {"chat-replica"}, ""},
      {"same model only on excluded endpoints", {"same_model_other_instance"}, "chat",
       {{"http://A", true}, {"http://B", true}}, StrategyReject, {},
       "no fallback available for model chat"},
      {"smaller: largest window below the current, either 4096", {"smaller_local_model"}, "chat",
       {{"http://A", true}}, StrategySmallerLocalModel, {"small-1", "small-2"}, ""},
      {"smaller: next below is on the excluded endpoint", {"smaller_local_model"}, "small-1",
       {{"http://C", true}}, StrategySmallerLocalModel, {"tiny"}, ""},
      {"smaller: nothing smaller than the smallest", {"smaller_local_model"}, "tiny",
       {{"http://E", true}}, StrategyReject, {}, "no fallback available for model tiny"},
      {"backup takes any endpoint not excluded, even a larger model", {"backup_edge_node"}, "tiny",
       {{"http://A", true}, {"http://B", true}, {"http://C", true}, {"http://D", true},
        {"http://E", true}},
       StrategyBackupEdgeNode, {"big"}, ""},
      {"backup needs no known current model", {"backup_edge_node"}, "ghost",
       {{"http://A", true}, {"http://B", true}, {"http://C", true}, {"http://D", true},
        {"http://F", true}},
       StrategyBackupEdgeNode, {"tiny"}, ""},
      {"unknown current model finds nothing", {"same_model_other_instance", "smaller_local_model"},
       "ghost", {}, StrategyReject, {}, "no fallback available for model ghost"},
      {"falls through to the next strategy", {"same_model_other_instance", "backup_edge_node"},
       "small-1", {{"http://A", true}, {"http://B", true}, {"http://C", true}, {"http://D", true},
                   {"http://F", true}},
       StrategyBackupEdgeNode, {"tiny"}, ""},
      {"reject stops the walk", {"reject", "backup_edge_node"}, "chat", {{"http://A", true}},
       StrategyReject, {}, exhausted},
      {"nothing configured", {}, "chat", {{"http://A", true}}, StrategyReject, {}, exhausted},
      {"hyphenated names only", {"backup-edge-node"}, "chat", {}, StrategyReject, {}, exhausted},
      {"reject after a failed finder", {"same_model_other_instance", "reject"}, "tiny", {},
       StrategyReject, {}, exhausted},
  };
  auto mapping = fleet();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverloadResult r = NewOverloadResolver(routing(c.configured), *mapping)->Resolve(c.current, c.exclude);
    EXPECT_EQ(c.wantStrategy, r.Strategy);
    if (c.wantOneOf.empty()) {
      EXPECT_TRUE(r.Rejected);
      EXPECT_FALSE(r.Target.has_value());
      EXPECT_EQ(c.wantReason, r.Reason);
    } else {
      EXPECT_FALSE(r.Rejected);
      EXPECT_EQ("", r.Reason);
      // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
      // empty. A failure here leaves the whole test, so later rows do not run.
      ASSERT_TRUE(r.Target.has_value());
      EXPECT_TRUE(c.wantOneOf.contains(r.Target->LogicalModel)) << r.Target->LogicalModel;
    }
  }
}

// An embedding model never answers for a chat model, and a target the
// caller's filter turns down (its backend would refuse the request) is passed
// over for the next one.
TEST(OverloadResolverTest, EmbeddingModelsAndFilteredTargetsAreNeverOffered) {
  // At 4096 this is the largest window below chat's 8192, so it would win the smaller-model search
  // if its kind were ignored.
  config::ModelConfig embedding = model("e5", "http://B", 4096);
  embedding.kind = "embedding";
  auto mapping = NewLogicalModelMapping({
      {"chat", model("llama-8b", "http://A", 8192)},
      {"embed", embedding},
      {"small", model("qwen-3b", "http://C", 2048)},
      {"smaller", model("phi-3", "http://D", 1024)},
  });
  auto resolver = NewOverloadResolver(routing({"smaller_local_model"}), *mapping);
  // Endpoint B stays allowed, so only its kind can keep the embedding model out.
  const EndpointSet exclude{{"http://A", true}};
  OverloadResult r = resolver->Resolve("chat", exclude);
  ASSERT_TRUE(r.Target.has_value());
  EXPECT_EQ("small", r.Target->LogicalModel);  // not the larger embedding model
  // Shows that the kind string reached the target as the Embedding flag, which ties the result
  // above to that flag.
  EXPECT_TRUE(mapping->Resolve("embed")->Embedding);

  // With small (2048) turned down, the search goes on to the next window, 1024, instead of giving
  // up on the strategy.
  r = resolver->Resolve("chat", exclude, [](const ModelTarget& t) { return t.LogicalModel != "small"; });
  ASSERT_TRUE(r.Target.has_value());
  EXPECT_EQ("smaller", r.Target->LogicalModel);

  // A filter that accepts nothing ends like having no candidates: the finder fails and the reason
  // names the model.
  r = resolver->Resolve("chat", exclude, [](const ModelTarget&) { return false; });
  EXPECT_TRUE(r.Rejected);
  EXPECT_EQ("no fallback available for model chat", r.Reason);

  auto backup = NewOverloadResolver(routing({"backup_edge_node"}), *mapping);
  // Excluding A, C and D leaves B alone, where the embedding model lives, so the backup strategy
  // must skip it as well.
  r = backup->Resolve("chat", {{"http://A", true}, {"http://C", true}, {"http://D", true}});
  EXPECT_TRUE(r.Rejected);  // only the embedding model is left
}

}  // namespace
}  // namespace orvane::router
