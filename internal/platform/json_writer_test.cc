#include "internal/platform/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/json_random_test_util.h"

namespace orvane::platform::json {
namespace {

// The bytes the gateway has always written, spelled the long way as the
// oracle: the JSON library's compact text with invalid UTF-8 replaced, then
// the characters unsafe in HTML and JavaScript escaped.
std::string oracle(const nlohmann::ordered_json& v) {
  const std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string written(const nlohmann::ordered_json& v) {
  auto out = Marshal(v);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

TEST(JsonWriterTest, StringsMatchTheLibraryFormByteForByte) {
  const std::string cases[] = {
      "",
      "plain",
      std::string("nul\0inside", 10),
      "\b\t\n\f\r\x01\x1f\x7f \"quoted\" back\\slash /",
      "<script>&amp;</script>",
      "\xE2\x80\xA8 and \xE2\x80\xA9, not \xE2\x80\xA7",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
      "\xFF lead \x80 continuation \xC0\xAF overlong \xC1\xBF",
      "\xE0\x80\x80 overlong3 \xED\xA0\x80 surrogate \xF0\x80\x80\x80 overlong4 \xF4\x90\x80\x80 too big",
      "\xF5\x80 \xFE\xFF",
      "cut \xE2\x82",         // truncated at the end
      "cut \xF0\x9F\x98",     // truncated at the end
      "\xE2\x82x mid",        // a sequence broken by ASCII, which stays
      "\xC3\xC3\xA9",         // a lead byte broken by a lead byte, which starts afresh
      "\xE2\x80",             // only the start of a line separator
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    const nlohmann::ordered_json asValue = s;
    EXPECT_EQ(oracle(asValue), written(asValue));
    nlohmann::ordered_json asKey = nlohmann::ordered_json::object();
    asKey[s] = s;
    EXPECT_EQ(oracle(asKey), written(asKey));
  }
}

// Random strings drawn mostly from the bytes where the rules turn, inside
// random documents: the writer and the oracle must never differ.
TEST(JsonWriterTest, RandomDocumentsMatchTheLibraryForm) {
  static constexpr unsigned char kInteresting[] = {'a',  '"',  '\\', '<',  '>',  '&',  '\n', 0x00, 0x1F, 0x7F,
                                                  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA8, 0xA9, 0xBF, 0xC0, 0xC2,
                                                  0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  testutil::RandomDocuments docs(20261219, std::string_view(reinterpret_cast<const char*>(kInteresting), sizeof kInteresting));
  for (int i = 0; i < 20000; ++i) {
    const nlohmann::ordered_json v = docs.Value();
    ASSERT_EQ(oracle(v), written(v)) << "case " << i;
  }
}

TEST(JsonWriterTest, PlacesCommasAndColonsAcrossNesting) {
  std::string out;
  Writer w(out);
  w.BeginObject().Member("a", 1).Key("b").BeginArray().BeginObject().EndObject().BeginArray().EndArray().Null();
  w.Int(-7).EndArray().Member("c", std::string("x")).Member("d", true).Key("e").BeginObject().Member("f", 1.5);
  w.EndObject().EndObject();
  EXPECT_EQ(R"({"a":1,"b":[{},[],null,-7],"c":"x","d":true,"e":{"f":1.5}})", out);
  EXPECT_TRUE(w.status().ok());
}

TEST(JsonWriterTest, ReportsTheFirstNumberThatIsNotFinite) {
  std::string out;
  Writer w(out);
  w.BeginArray().Double(1.0).Double(-INFINITY).Double(std::nan("")).EndArray();
  EXPECT_EQ("json: unsupported value: -Inf", w.status().message());
}

}  // namespace
}  // namespace orvane::platform::json
