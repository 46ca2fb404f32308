/*
 * Compares FastParse with the JSON library on the same text, for both the sorted and the ordered
 * value type. expectAgrees passes when FastParse gives up; otherwise libraryReads must accept the
 * text too and sameTree must find the two results identical. Since giving up counts as agreement,
 * the tests also assert directly where FastParse has to succeed. The inputs are fixed documents,
 * malformed ones, and seeded random ones that are then damaged.
 */
#include "internal/platform/json_fast_parse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "internal/platform/json_random_test_util.h"

namespace orvane::platform::json::detail {
namespace {

// What the JSON library itself reads from the text (its first value; bytes
// after it ignored), or nothing when it refuses the text.
template <class J>
std::optional<J> libraryReads(std::string_view text) {
  J root;
  // No depth limit applies here, so this also reads nesting that FastParse gives up on.
  nlohmann::detail::json_sax_dom_parser<J> sax(root, false);
  const bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  if (!ok || sax.is_errored()) return std::nullopt;
  return root;
}

// Equal values of the same kinds, members in the same order: the library's
// own == takes 1 and 1u and 1.0 for the same.
template <class J>
bool sameTree(const J& a, const J& b) {
  // Signed, unsigned and floating-point numbers are distinct types in the library, so this check
  // is what tells 1 from 1.0.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Walking both objects in step makes member order count: for ordered values {"a":1,"b":2}
    // differs from {"b":2,"a":1}. The size check above keeps k from running past its end.
    for (auto i = a.begin(), k = b.begin(); i != a.end(); ++i, ++k) {
      if (i.key() != k.key() || !sameTree(i.value(), k.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameTree(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The quick reader may give up on anything, but what it reads must be what
// the library reads.
template <class J>
void expectAgrees(std::string_view text) {
  J fast;
  if (!FastParse(text, fast)) return;
  const std::optional<J> slow = libraryReads<J>(text);
  // Must be fatal, because the next check dereferences slow. It ends only this function; the
  // calling test goes on.
  ASSERT_TRUE(slow.has_value()) << "read what the library refuses: " << testing::PrintToString(std::string(text));
  ASSERT_TRUE(sameTree(*slow, fast)) << testing::PrintToString(std::string(text)) << "\nlibrary: " << slow->dump()
                                     << "\nquick:   " << fast.dump();
}

TEST(JsonFastParseTest, ReadsCommonDocumentsAsTheLibraryDoes) {
  // 18446744073709551615 is the largest unsigned 64-bit value and stays an integer, while
  // 18446744073709551616 and -9223372036854775809 fit no 64-bit integer and become doubles. "01"
  // reads as 0 with the 1 left over, just as "7 8" reads as 7.
  const std::string cases[] = {
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1797701112,"choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"Hello.","tool_calls":[]},"logprobs":null,"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":1,"total_tokens":5,"completion_tokens":4}})",
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":64,"temperature":0.7})",
      " \t\r\n[1, -1, 0, -0, 1.5, -2.5e-3, 1E2, 18446744073709551615, 18446744073709551616, -9223372036854775808,"
      " -9223372036854775809, true, false, null, \"\", {}, []] trailing",
      R"({"b":1,"a":2,"b":3})",  // a repeated key: first place, last value
      R"("esc \" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u20AC \ud83d\ude00 end")",
      "\"raw caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"",
      "0", "-0", "7 8", "01", "[]", "{}", "{\"\":\"\"}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    nlohmann::json fast;
    nlohmann::ordered_json fastOrdered;
    // Asserted separately, since expectAgrees would pass silently if FastParse gave up.
    EXPECT_TRUE(FastParse(text, fast));
    EXPECT_TRUE(FastParse(text, fastOrdered));
    expectAgrees<nlohmann::json>(text);
    expectAgrees<nlohmann::ordered_json>(text);
  }
}

TEST(JsonFastParseTest, LeavesWhatTheLibraryRefusesOrTreatsSpecially) {
  // "[01]" fails where a bare "01" is read, because after the 0 a list needs a comma or its
  // closing bracket. The byte order mark and the 129 nested lists are texts the library can read
  // but FastParse leaves to it.
  const std::string cases[] = {
      "", "  ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "nul", "tru", "-", "1.", "1.e5", ".5", "1e",
      "+1", "[01]", "1e400", "-1e400", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\x\"", "\"\\u12G4\"",
      "\"a\nb\"", "\"\xFF\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"open",
      "\xEF\xBB\xBF{}", "/* c */ 1", std::string(129, '[') + std::string(129, ']'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    expectAgrees<nlohmann::json>(text);
    expectAgrees<nlohmann::ordered_json>(text);
  }
  nlohmann::json out;
  // The outermost list has depth 1, so 128 brackets just reach kMaxDepth and 129 exceed it.
  EXPECT_FALSE(FastParse(std::string(129, '[') + std::string(129, ']'), out));
  EXPECT_TRUE(FastParse(std::string(128, '[') + std::string(128, ']'), out));
}

// Random documents, written by the library with and without indentation,
// then damaged byte by byte: wherever the quick reader reads, it agrees.
TEST(JsonFastParseTest, RandomAndDamagedDocumentsAgreeWithTheLibrary) {
  static constexpr char kAlphabet[] = "ab\"\\/\n\t\x01\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80{}[]:,0-.eE+u";
  // The minus 1 drops the literal's terminating zero byte.
  testutil::RandomDocuments docs(1219, std::string_view(kAlphabet, sizeof kAlphabet - 1));
  // A reference, so the draws for damage advance the engine docs hands out, not a copy of it.
  std::mt19937& rng = docs.Engine();
  const char damage[] = "\"\\{}[]:,0-.eE+ \x80\xFF";
  for (int i = 0; i < 4000; ++i) {
    const nlohmann::ordered_json v = docs.Value();
    // The replace handler writes U+FFFD for invalid UTF-8 in a string, where the library's default
    // would throw. Every third document is indented by one space, the others are compact.
    std::string text = v.dump(i % 3 == 0 ? 1 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
    nlohmann::ordered_json whole;
    // Undamaged output of the library must be read, or the comparisons below would prove nothing.
    ASSERT_TRUE(FastParse(text, whole)) << text;
    expectAgrees<nlohmann::ordered_json>(text);
    expectAgrees<nlohmann::json>(text);
    // Damage adds up: the text is compared after each of up to three edits. An erase can empty it,
    // and the check then avoids a modulo by zero.
    for (int d = 0; d < 3 && !text.empty(); ++d) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = damage[rng() % (sizeof damage - 1)]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, damage[rng() % (sizeof damage - 1)]);
      }
      expectAgrees<nlohmann::ordered_json>(text);
      expectAgrees<nlohmann::json>(text);
    }
  }
}

}  // namespace
}  // namespace orvane::platform::json::detail
