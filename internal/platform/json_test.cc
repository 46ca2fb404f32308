/*
 * Pins the exact results of Marshal and Parse. The output tests compare whole byte strings, and
 * the failure tests check the error text or, for malformed input, only that no value came back.
 */
#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace orvane::platform::json {
namespace {

TEST(JsonTest, MarshalIsCompactOrderedAndEscapesHtmlCharacters) {
  nlohmann::ordered_json v;
  v["z"] = "<a & b>";
  v["a"] = 1;
  // A plain json sorts its members by key, so m comes out as a then b although b is given first;
  // the ordered v keeps z, a, m as inserted.
  nlohmann::json sorted = {{"b", 1}, {"a", 2}};
  v["m"] = sorted;
  auto out = Marshal(v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(R"({"z":"\u003ca \u0026 b\u003e","a":1,"m":{"a":2,"b":1}})", *out);
}

TEST(JsonTest, MarshalReplacesInvalidUtf8AndEscapesLineSeparators) {
  // The literal is split because a hex escape takes in every hex digit after it: \xff followed
  // directly by b would read as \xffb.
  nlohmann::json v = std::string("a\xff") + "b\xe2\x80\xa8";
  auto out = Marshal(v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ("\"a\xef\xbf\xbd" "b\\u2028\"", *out);
}

TEST(JsonTest, MarshalRefusesNonFiniteNumbers) {
  nlohmann::json v = {{"x", {1.0, std::nan("")}}};
  auto out = Marshal(v);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ("json: unsupported value: NaN", out.error().message());
  EXPECT_EQ("json: unsupported value: +Inf", Marshal(nlohmann::json(INFINITY)).error().message());
}

TEST(JsonTest, ParseReadsOnlyTheFirstValue) {
  auto v = Parse(R"({"a":1} trailing garbage {)");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(1, (*v)["a"].get<int>());
}

TEST(JsonTest, ParseRefusesBadInput) {
  const char* cases[] = {"", "   ", "{", "{\"a\":}", "\"\xff\"", "[1,]", "nul"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(Parse(c).has_value());
  }
}

TEST(JsonTest, ParseLimitsNestingDepth) {
  std::string ok(kMaxDepth, '['), deep(kMaxDepth + 1, '[');
  ok += std::string(kMaxDepth, ']');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  auto r = Parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("exceeded max depth", r.error().message());
}

}  // namespace
}  // namespace orvane::platform::json
