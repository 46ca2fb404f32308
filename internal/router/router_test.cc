/*
 * Checks that configured models come back from the mapping unchanged and under exactly the name
 * they were configured with. Each test builds a small mapping through NewLogicalModelMapping and
 * reads it with Resolve or List. Between them they cover field copying, name matching with its
 * error text, and listing.
 */
#include "internal/router/router.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::router {
namespace {

config::ModelConfig model(std::string provider, std::string actual, std::string endpoint,
                          std::int64_t window) {
  config::ModelConfig m;
  m.provider = std::move(provider);
  m.actual_model = std::move(actual);
  m.endpoint = std::move(endpoint);
  m.context_window = window;
  return m;
}

TEST(LogicalModelMappingTest, ResolveCarriesEveryFieldAndKeepsEndpointAsWritten) {
  // The surrounding spaces and trailing slash are deliberate: any trimming would change the
  // endpoint, and with it the instance key made from it.
  config::ModelConfig m = model("vllm", "Qwen2-7B", " http://gpu-1:8000/ ", 32768);
  m.max_output_tokens = 2048;
  m.max_concurrency = 4;
  m.cancel_supported = true;
  m.residency = "hot";
  auto mapping = NewLogicalModelMapping({{"chat", m}});

  auto target = mapping->Resolve("chat");
  ASSERT_TRUE(target.has_value()) << target.error().message();
  EXPECT_EQ("chat", target->LogicalModel);
  EXPECT_EQ("Qwen2-7B", target->ActualModel);
  EXPECT_EQ("vllm", target->Provider);
  EXPECT_EQ(" http://gpu-1:8000/ ", target->Endpoint);
  EXPECT_EQ(32768, target->ContextWindow);
  EXPECT_EQ(2048, target->MaxOutputTokens);
  EXPECT_EQ(4, target->MaxConcurrency);
  EXPECT_TRUE(target->CancelSupported);
}

TEST(LogicalModelMappingTest, ResolveMatchesExactNameOnly) {
  auto mapping = NewLogicalModelMapping({{"chat", model("vllm", "a", "http://a", 4096)},
                                         {"nowhere", model("tgi", "b", "http://b", 4096)}});
  struct Case {
    std::string name;
    std::string wantError;  // empty when the name resolves
  };
  // Differences in letter case or a trailing space make another name, and the error repeats the
  // requested name untouched, so the empty name leaves the message ending in a space.
  const Case cases[] = {
      {"chat", ""},
      {"nowhere", ""},  // a provider without an adapter still resolves
      {"Chat", "logical model not found: Chat"},
      {"CHAT ", "logical model not found: CHAT "},
      {"", "logical model not found: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = mapping->Resolve(c.name);
    if (c.wantError.empty()) {
      EXPECT_TRUE(target.has_value());
    } else {
      // Stops the test before error() is read from a result that holds a target.
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(c.wantError, target.error().message());
    }
  }
}

TEST(LogicalModelMappingTest, ListGivesEachNameOnce) {
  // Names a and b share backend model and endpoint, yet both must be listed, since entries are
  // told apart by logical name alone.
  auto mapping = NewLogicalModelMapping({{"a", model("vllm", "x", "e1", 1)},
                                         {"b", model("vllm", "x", "e1", 1)},
                                         {"c", model("ollama", "y", "e2", 1)}});
  std::vector<std::string> names = mapping->List();
  // The names come out of an unordered_map, so they are sorted before comparing.
  std::ranges::sort(names);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names);

  EXPECT_TRUE(NewLogicalModelMapping({})->List().empty());
}

}  // namespace
}  // namespace orvane::router
