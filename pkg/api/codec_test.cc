/*
 * Pins down how JSON bodies become the structs of the API and how those structs become JSON again,
 * by giving each decoder short texts and comparing each encoder's output byte for byte. Chat
 * requests are read twice, by the quick reader and by the tree, and both results are turned into
 * one line-based description so that they can be compared as text. Answers are likewise produced
 * twice, as a tree and straight into text, and must agree. Decoding tests pair accepted values
 * with refused ones on either side of a limit, and encoding tests fix member order, omitted
 * members and escapes.
 */
#include "pkg/api/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "internal/platform/json.h"
#include "internal/platform/json_random_test_util.h"
#include "internal/platform/json_writer.h"
#include "internal/testutil/chat_request_text.h"

namespace orvane::api {
namespace {

// A failure to serialise is recorded here and yields an empty text, so the caller's own comparison
// still runs. EXPECT is used because an ASSERT cannot return from a function that has a result.
std::string marshal(const nlohmann::ordered_json& v) {
  auto out = platform::json::Marshal(v);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// An answer written straight into text, checked against its tree form: the
// two must never differ.
template <class T>
std::string written(const T& doc) {
  // The writer appends to this string, which therefore has to be declared before the writer and
  // outlive it.
  std::string text;
  platform::json::Writer w(text);
  // Every type other than ChatResponse falls into the error branch, so a third document type needs
  // a branch of its own.
  if constexpr (std::is_same_v<T, ChatResponse>) {
    WriteChatResponse(w, doc);
    EXPECT_EQ(marshal(EncodeChatResponse(doc)), text);
  } else {
    WriteErrorResponse(w, doc);
    EXPECT_EQ(marshal(EncodeErrorResponse(doc)), text);
  }
  // Checked after the writing: a writer that had noted a failure could otherwise pass with text
  // that happens to match.
  EXPECT_TRUE(w.status().ok());
  return text;
}

// The innermost list is empty, so nested(2) is "[[]]" and counts as two levels. Wrapping the
// result in an object adds one more.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DecodeChatRequestTest, RefusesWrongTypesAndMalformedDocuments) {
  // Each body has one fault. For integers the form counts as well as the size: 1.0 and 1e2 are
  // whole in value but refused for their fraction or exponent. 9223372036854775808 is one above
  // the signed 64-bit maximum, -9223372036854775809 one below the minimum, and
  // 18446744073709551616 is 2^64, beyond even an unsigned 64-bit number.
  const std::string cases[] = {
      R"({"priority": 1})",
      R"({"model": 5})",
      R"({"model": ["m"]})",
      R"({"stream": "true"})",
      R"({"stream": 1})",
      R"({"metadata": {"a": "x", "b": 1}})",
      R"({"metadata": {"a": {}}})",
      R"({"metadata": ["a"]})",
      R"({"max_output_tokens": 1.5})",
      R"({"max_output_tokens": 1.0})",
      R"({"max_output_tokens": 1e2})",
      R"({"max_output_tokens": 9223372036854775808})",
      R"({"max_output_tokens": -9223372036854775809})",
      R"({"max_output_tokens": 18446744073709551616})",
      R"({"max_output_tokens": "5"})",
      R"({"temperature": "0.5"})",
      R"({"temperature": 1e400})",
      R"({"top_p": true})",
      R"({"messages": {"role": "user"}})",
      R"({"messages": ["hi"]})",
      R"({"messages": [{"role": "user"}, {"role": 1}]})",
      R"({"timeouts": []})",
      R"({"timeouts": {"queue_ms": "5"}})",
      R"({"routing": {"local_only": 1}})",
      "[]",
      R"("text")",
      "5",
      "true",
      "",
      "{",
      "{\"model\": \"a\xff\"}",
      "{\"x\":" + nested(128) + "}",  // 129 levels with the outer object
  };
  for (const std::string& body : cases) {
    // Cut to 80 characters because the deeply nested body is 262 characters of brackets.
    SCOPED_TRACE(body.substr(0, 80));
    EXPECT_FALSE(DecodeChatRequest(body).has_value());
  }
}

TEST(DecodeChatRequestTest, ErrorNamesTheOffendingKey) {
  // The first message is valid and the second is not, which shows that the index in the path
  // counts from zero.
  auto r = DecodeChatRequest(R"({"messages": [{"role": "user"}, {"role": 1}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("chat request: messages[1].role: got number, want text", r.error().message());
  r = DecodeChatRequest(R"({"metadata": {"k": 2}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("chat request: metadata.k: got number, want text", r.error().message());
  // A fault at the top level has no key to name, so the path part is left out of the text.
  r = DecodeChatRequest("[1]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("chat request: got list, want object", r.error().message());
}

TEST(DecodeChatRequestTest, AcceptsEdgeValues) {
  // The counterparts of the refused bodies, just inside the limits: both ends of the signed 64-bit
  // range, and 127 lists plus the outer object for exactly 128 levels. Reals take a whole number
  // such as 1, and text after the first value is ignored.
  const std::string cases[] = {
      "null",
      "{}",
      R"({"max_output_tokens": 9223372036854775807})",
      R"({"max_output_tokens": -9223372036854775808})",
      R"({"max_output_tokens": -0})",
      R"({"temperature": 1, "top_p": 1e-3})",
      R"({"model": "m"} trailing garbage {)",
      "{\"x\":" + nested(127) + "}",  // 128 levels
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    auto r = DecodeChatRequest(body);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
}

TEST(DecodeChatRequestTest, ReadsEveryField) {
  // The timeouts member alone sends this body to the tree, since the quick reader leaves that
  // field to it.
  auto r = DecodeChatRequest(R"({
    "model": "chat", "messages": [{"role": "user", "content": "hi"}], "stream": true,
    "session_id": "s1", "idempotency_key": "k", "priority": "p1", "max_output_tokens": 64,
    "context_policy": "full", "timeouts": {"queue_ms": 1, "first_token_ms": 2, "inference_ms": 3, "total_ms": 4},
    "routing": {"local_only": true, "allow_smaller_model": true}, "metadata": {"a": "b", "n": null},
    "temperature": 0.5, "top_p": 1, "unknown": {"deep": [1, 2]}})");
  // ASSERT ends the test here; the lines below dereference the result and must not run on an
  // error.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ("chat", r->Model);
  ASSERT_EQ(1u, r->Messages.size());
  EXPECT_EQ("user", r->Messages[0].Role);
  EXPECT_EQ("hi", r->Messages[0].Content.StringOrEmpty());
  EXPECT_TRUE(r->Stream);
  EXPECT_EQ("s1", r->SessionID);
  EXPECT_EQ("k", r->IdempotencyKey);
  EXPECT_EQ("p1", r->Priority);
  EXPECT_EQ(64, r->MaxOutputTokens);
  EXPECT_EQ("full", r->ContextPolicy);
  ASSERT_TRUE(r->Timeouts.has_value());
  EXPECT_EQ(1, r->Timeouts->QueueMs);
  EXPECT_EQ(4, r->Timeouts->TotalMs);
  ASSERT_TRUE(r->Routing.has_value());
  EXPECT_TRUE(r->Routing->LocalOnly && r->Routing->AllowSmallerModel);
  // A null inside metadata keeps its key and gives an empty text, so "n" is present with "" and is
  // not dropped.
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "b"}, {"n", ""}}), r->Metadata);
  // Comparing the optional itself with a number also proves that it is set. 0.5 has an exact
  // binary form, so plain equality is enough.
  EXPECT_EQ(0.5, r->Temperature);
  EXPECT_EQ(1.0, r->TopP);
}

TEST(DecodeChatRequestTest, StreamFalseAndAbsentAreAlikeAndNullLeavesFieldsEmpty) {
  auto withFalse = DecodeChatRequest(R"({"model": "m", "stream": false})");
  auto absent = DecodeChatRequest(R"({"model": "m"})");
  auto nulls = DecodeChatRequest(R"({"model": null, "stream": null, "messages": null, "timeouts": null,
      "metadata": null, "temperature": null, "max_output_tokens": null, "priority": null})");
  // All three bodies must end in the same state, so code that uses the struct cannot tell an
  // explicit false or null from an absent member in these fields.
  for (auto* r : {&withFalse, &absent, &nulls}) {
    ASSERT_TRUE(r->has_value());
    EXPECT_FALSE((*r)->Stream);
    EXPECT_TRUE((*r)->Messages.empty());
    EXPECT_FALSE((*r)->Timeouts.has_value());
    EXPECT_FALSE((*r)->Temperature.has_value());
    EXPECT_TRUE((*r)->Metadata.empty());
    // This field is a plain integer without an unset state: zero stands for absent and for null.
    EXPECT_EQ(0, (*r)->MaxOutputTokens);
  }
  EXPECT_EQ("", nulls->Model);
}

TEST(DecodeChatRequestTest, KeysMatchRegardlessOfCaseButExactKeyWins) {
  struct Case {
    const char* body;
    const char* model;
  };
  // In the fourth case neither key is exact. "MODEL" wins although it is written second, because
  // upper-case letters come before lower-case ones in byte order. The last case shows that a
  // longer key is no match.
  const Case cases[] = {
      {R"({"MODEL": "upper"})", "upper"},
      {R"({"Model": "title", "model": "exact"})", "exact"},
      {R"({"model": "exact", "mOdEl": "mixed"})", "exact"},
      {R"({"modeL": "b", "MODEL": "a"})", "a"},  // no exact key: first in byte order
      {R"({"model_": "other"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeChatRequest(c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(c.model, r->Model);
  }
  // Matching without regard to case also holds inside the records of a list, here for the role and
  // content of a message.
  auto r = DecodeChatRequest(R"({"Messages": [{"ROLE": "user", "Content": "x"}], "Max_Output_Tokens": 3})");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(1u, r->Messages.size());
  EXPECT_EQ("user", r->Messages[0].Role);
  EXPECT_EQ("x", r->Messages[0].Content.StringOrEmpty());
  EXPECT_EQ(3, r->MaxOutputTokens);
  // Only struct fields fold; metadata keys are kept as sent.
  r = DecodeChatRequest(R"({"metadata": {"Key": "v"}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(1u, r->Metadata.count("Key"));
}

TEST(DecodeChatRequestTest, ReadsTheOpenAIMembers) {
  auto r = DecodeChatRequest(R"({"model":"m","messages":[
      {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"c1","content":"ok","name":"f"}],
      "max_tokens":7,"max_completion_tokens":9,"stop":["a","b"],"seed":3,"presence_penalty":0.5,
      "frequency_penalty":-0.5,"logprobs":true,"top_logprobs":2,"user":"u",
      "tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"z":{},"a":{}}}}}],
      "tool_choice":"auto","parallel_tool_calls":false,"response_format":{"type":"json_object"},"n":1,
      "stream_options":{"include_usage":true},"top_k":40,"min_p":0.1,"repetition_penalty":1.2})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The two limits land in separate fields, and the decoder does not merge them or choose between
  // them.
  EXPECT_EQ(7, r->MaxTokens);
  EXPECT_EQ(9, r->MaxCompletionTokens);
  EXPECT_EQ(R"(["a","b"])", r->Options.Stop.Get().dump());
  EXPECT_EQ(3, r->Options.Seed);
  EXPECT_EQ(0.5, r->Options.PresencePenalty);
  EXPECT_EQ(-0.5, r->Options.FrequencyPenalty);
  EXPECT_EQ(true, r->Options.Logprobs);
  EXPECT_EQ(2, r->Options.TopLogprobs);
  EXPECT_EQ("u", r->Options.User);
  // The property "z" stays ahead of "a", which a container that sorts its members would turn
  // round.
  EXPECT_EQ(R"([{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"z":{},"a":{}}}}}])",
            r->Options.Tools.Get().dump());
  EXPECT_EQ("auto", r->Options.ToolChoice.StringOrEmpty());
  EXPECT_EQ(false, r->Options.ParallelToolCalls);
  EXPECT_TRUE(r->Options.ResponseFormat.IsObject());
  EXPECT_EQ(1, r->N);
  ASSERT_TRUE(r->StreamOptions.has_value());
  EXPECT_TRUE(r->StreamOptions->IncludeUsage);
  EXPECT_EQ(40, r->Options.TopK);
  EXPECT_EQ(0.1, r->Options.MinP);
  EXPECT_EQ(1.2, r->Options.RepetitionPenalty);
  ASSERT_EQ(2u, r->Messages.size());
  // The explicit null is held as a null value and causes no error, since an assistant message may
  // carry tool calls in place of content.
  EXPECT_TRUE(r->Messages[0].Content.IsNull());
  EXPECT_TRUE(r->Messages[0].ToolCalls.IsArray());
  EXPECT_EQ("c1", r->Messages[1].ToolCallID);
  EXPECT_EQ("f", r->Messages[1].Name);
  // A stored conversation reads back what was written.
  auto back = DecodeMessages(marshal(EncodeMessages(r->Messages)));
  ASSERT_TRUE(back.has_value());
  // Compared as written text, so any member lost or reordered between writing and reading back
  // makes the two differ.
  EXPECT_EQ(marshal(EncodeMessages(r->Messages)), marshal(EncodeMessages(*back)));

  // Absent members stay unset; a single stop text is kept as text.
  r = DecodeChatRequest(R"({"stop":"END"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ("END", r->Options.Stop.StringOrEmpty());
  // Seed and Logprobs are optionals, which keeps an absent member apart from a sent 0 or false.
  // MaxTokens below has no such state and reads 0.
  EXPECT_FALSE(r->Options.Seed.has_value());
  EXPECT_FALSE(r->Options.Logprobs.has_value());
  EXPECT_TRUE(r->Options.Tools.IsNull());
  EXPECT_EQ(0, r->MaxTokens);
}

TEST(DecodeChatRequestTest, OpenAIMembersOfTheWrongTypeAreUnreadable) {
  // Members that accept more than one form are still checked: stop may be a text or a list of
  // texts, but a number is refused both alone and as a list element. An empty object does not pass
  // for an empty list in tools or tool_calls.
  for (const char* bad : {R"({"stop":1})", R"({"stop":["a",1]})", R"({"tools":{}})", R"({"tool_choice":1})",
                          R"({"response_format":"json"})", R"({"seed":1.5})", R"({"logprobs":"yes"})",
                          R"({"stream_options":true})", R"({"messages":[{"tool_calls":{}}]})",
                          R"({"messages":[{"tool_call_id":1}]})", R"({"n":"2"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeChatRequest(bad).has_value());
  }
}

// The outcome of both readers for one body, held as text so that a mismatch prints in full. The
// quick text stays empty when that reader declined.
struct BothRequests {
  bool quickTook = false;
  std::string quick, tree;  // "error: ..." when the tree refused it
};

BothRequests readBothRequests(std::string_view body) {
  BothRequests both;
  ChatRequest r;
  both.quickTook = detail::QuickDecodeChatRequest(body, r);
  // The request is described only after the reader returned true; when it declines, its output
  // argument is not looked at.
  if (both.quickTook) both.quick = testutil::DescribeChatRequest(r);
  auto tree = detail::DecodeChatRequestTree(body);
  // The "error: " prefix cannot begin a description, so a body that the quick reader takes and the
  // tree refuses shows up as a plain difference.
  both.tree = tree ? testutil::DescribeChatRequest(*tree) : "error: " + tree.error().message();
  return both;
}

// The quick reader takes the usual requests and leaves everything it is not
// sure of to the tree; what it takes, it reads as the tree does.
TEST(DecodeChatRequestTest, QuickReaderTakesTheUsualRequestsAndLeavesTheRestToTheTree) {
  const std::string usual =
      R"({"model":"chat","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi \u00e9 \"x\"","name":"ann"}],)"
      R"("max_tokens":64,"temperature":0.7,"top_p":1,"stream":true,"stream_options":{"include_usage":true},)"
      R"("session_id":"s1","priority":"high","user":"u","seed":-3,"n":1,"max_completion_tokens":9,"max_output_tokens":8})";
  struct Case {
    const char* name;
    std::string body;
    bool quick;
  };
  // The flag says whether the quick reader takes the body, not whether the body is valid. A null
  // model, a repeated member or text after the document are declined by it, yet the tree may still
  // read them. In the last case \xC3 opens a two-byte character that \x28 cannot complete.
  const Case cases[] = {
      {"a usual request", usual, true},
      {"an empty object", "{}", true},
      {"spaces everywhere", " \n{ \"model\" : \"m\" , \"messages\" : [ { \"role\" : \"user\" , \"content\" : \"a\" } ] } \r\n", true},
      {"escaped key names", R"({"mod\u0065l":"m"})", true},
      {"members no field reads", R"({"x":{"y":[1,2.5e3,-0,true,null]},"messages":[{"content":"a","extra":{}}],"stream_options":{"z":1}})", true},
      {"numbers of every form",
       R"({"temperature":-0,"top_p":1e-2,"max_tokens":-5,"seed":9223372036854775807})", true},
      {"a null", R"({"model":null})", false},
      {"a repeated member", R"({"model":"a","model":"b"})", false},
      {"a member matched by its letter case", R"({"Model":"m"})", false},
      {"both the member and its letter case", R"({"model":"m","MODEL":"n"})", false},
      {"a field the quick reader leaves", R"({"stop":["x"]})", false},
      {"tool calls in a message", R"({"messages":[{"role":"assistant","tool_calls":[]}]})", false},
      {"content parts", R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]}]})", false},
      {"a null message", R"({"messages":[null]})", false},
      {"a fractional limit", R"({"max_tokens":1.5})", false},
      {"a limit beyond 64 bits", R"({"max_tokens":9223372036854775808})", false},
      {"a whole temperature beyond 64 bits", R"({"temperature":99999999999999999999})", false},
      {"a string for a number", R"({"temperature":"0.5"})", false},
      {"text after the document", R"({"model":"m"} x)", false},
      {"not an object", R"(["a"])", false},
      {"null", "null", false},
      {"a byte order mark", "\xEF\xBB\xBF{}", false},
      {"cut off", usual.substr(0, usual.size() / 2), false},
      {"invalid UTF-8 in a string", "{\"model\":\"\xC3\x28\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BothRequests both = readBothRequests(c.body);
    EXPECT_EQ(c.quick, both.quickTook);
    // The texts are compared only for bodies that were taken; what the tree makes of the others is
    // left to the other tests.
    if (both.quickTook) EXPECT_EQ(both.tree, both.quick);
  }
  // Checked against a literal too, because two readers that went wrong in the same way would still
  // agree. 0.69999999999999996 is the double nearest to 0.7, printed with 17 significant digits.
  // Unset optionals appear as "-" and empty texts as nothing.
  EXPECT_EQ(
      "model=chat stream=1 session=s1 idem= priority=high max_output=8 policy= timeouts=- routing=- metadata= "
      "temperature=0.69999999999999996 top_p=1 max_tokens=64 max_completion=9 n=1 stream_options=1 stop=- seed=-3 "
      "presence=- frequency=- logprobs=- top_logprobs=- user=u tools=- tool_choice=- parallel=- format=- top_k=- "
      "min_p=- repetition=-\n role=system content=\"Be brief.\" name= tool_calls=- tool_call_id=\n role=user "
      "content=\"Hi \xC3\xA9 \\\"x\\\"\" name=ann tool_calls=- tool_call_id=",
      readBothRequests(usual).quick);
}

// Random requests, whole and damaged: whenever the quick reader takes one,
// the tree reads the same from it.
TEST(DecodeChatRequestTest, QuickReaderAgreesWithTheTreeOnRandomRequests) {
  // The fixed seed makes this generator give the same draws on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(20261220);
  // A clean document has every member of the kind its field reads, each
  // once, with its own name; the others are damaged in every other way.
  bool clean = false;
  // The characters mix plain letters with ones that JSON must escape (quote, backslash, newline,
  // control character) and with characters of two and three bytes in UTF-8.
  platform::json::testutil::RandomDocuments docs(11, "ab \"\\/\n\x01\xC3\xA9\xE2\x80\xA8");
  // Gives 0 to n-1. n must be above zero, as the remainder by zero is undefined.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  // With the replace handler, invalid UTF-8 becomes the replacement character; the default handler
  // would throw and end the test.
  auto anything = [&] { return docs.Value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); };
  auto str = [&] {
    std::string out = nlohmann::ordered_json(docs.String()).dump(-1, ' ', pick(3) == 0, nlohmann::ordered_json::error_handler_t::replace);
    // Position 1 is just behind the opening quote, and it exists even for an empty text, which is
    // written as two quotes.
    if (pick(40) == 0) out.insert(1, "\xC3");  // broken UTF-8, for both readers to refuse
    return out;
  };
  // Whole numbers first: an integer field reads only those.
  auto number = [&](bool whole) {
    // The order matters: the first six entries are whole and fit a signed 64-bit integer, and the
    // index drawn below relies on that. The other nine are too large, fractional or written with
    // an exponent.
    static const char* const kNumbers[] = {"0", "-0", "7", "-12", "9223372036854775807", "-9223372036854775808",
                                           "9223372036854775808", "123456789012345678901234567890",
                                           "1.5", "-0.0", "2e3", "1E-2", "0.1", "1e400", "3.14159265358979323846"};
    // For whole numbers, seven draws in eight stay within the first six entries and the eighth may
    // hit any of the fifteen. This applies to clean documents too, so even those may hold a limit
    // that an integer field cannot take.
    return std::string(kNumbers[whole && pick(8) != 0 ? pick(6) : pick(15)]);
  };
  // A member's value: of the kind the field reads in a clean document, else
  // mostly so, or anything.
  auto valueOr = [&](const std::string& usual, int inTen) {
    // With inTen at 8, draws 0 to 7 give the usual value, 8 gives anything and 9 gives null. With
    // inTen at 9 nothing is left for "anything". The draw is made before clean is looked at.
    const int r = pick(10);
    if (clean || r < inTen) return usual;
    if (r == 9) return std::string("null");
    return anything();
  };
  // A key as written, now and then in another letter case.
  auto key = [&](std::string k) {
    // Turns "model" into "Model", one time in 25. The cast is needed because toupper is undefined
    // for negative char values.
    if (!clean && pick(25) == 0) k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
    return k;
  };
  // Takes the list by value, since it drops, reorders and repeats members and the caller's list
  // must stay as it was. The values are finished JSON text and are appended unquoted.
  auto object = [&](std::vector<std::pair<std::string, std::string>> members) {
    // Each member is left out one time in four, so absent fields are tried in many combinations.
    std::erase_if(members, [&](const auto&) { return pick(4) == 0; });
    std::shuffle(members.begin(), members.end(), rng);
    // The copy goes to the end with the same value, but its key passes through key() separately
    // and may differ from the first in letter case.
    if (!clean && !members.empty() && pick(12) == 0) members.push_back(members[pick(static_cast<int>(members.size()))]);
    std::string out = "{";
    for (const auto& [k, v] : members) {
      // A length above 1 means that something already follows the opening brace, so a comma is
      // due. Dumping the key puts it in quotes.
      out += (out.size() > 1 ? "," : "") + nlohmann::ordered_json(key(k)).dump() + (pick(10) == 0 ? " : " : ":") + v;
    }
    return out + "}";
  };
  // Counts the documents the quick reader took. Without the check on it at the end, a reader that
  // declined everything would pass; 8000 documents call for more than 800.
  int taken = 0;
  const int kDocs = 8000;
  for (int i = 0; i < kDocs; ++i) {
    // Must be set before any value is built, because the helpers above read it by reference while
    // they draw.
    clean = pick(3) == 0;
    std::string messages = "[";
    for (int m = pick(4); m > 0; --m) {
      if (messages.size() > 1) messages += ",";
      // "x" is a member no field reads, so a reader has to skip a value of any kind there without
      // losing its place.
      std::vector<std::pair<std::string, std::string>> fields = {
          {"role", valueOr(str(), 8)}, {"content", valueOr(str(), 7)}, {"name", valueOr(str(), 4)}, {"x", anything()}};
      // Left out of clean documents because a message with tool calls is one the quick reader
      // declines.
      if (!clean) {
        fields.push_back({"tool_calls", valueOr("[]", 2)});
        fields.push_back({"tool_call_id", valueOr(str(), 1)});
      }
      // A null element is readable for the tree, as an empty message, but not taken by the quick
      // reader.
      messages += !clean && pick(30) == 0 ? std::string("null") : object(fields);
    }
    messages += "]";
    const std::string options = object({{"include_usage", valueOr(pick(2) ? "true" : "false", 8)}, {"y", anything()}});
    // The weights set how often a field holds its usual kind in a damaged document. They are high
    // for the central fields, as a single odd value is enough to make the quick reader decline the
    // whole body.
    std::vector<std::pair<std::string, std::string>> members = {
        {"model", valueOr(str(), 8)},
        {"messages", valueOr(messages, 9)},
        {"stream", valueOr(pick(2) ? "true" : "false", 8)},
        {"max_tokens", valueOr(number(true), 8)},
        {"max_completion_tokens", valueOr(number(true), 5)},
        {"max_output_tokens", valueOr(number(true), 5)},
        {"temperature", valueOr(number(false), 8)},
        {"top_p", valueOr(number(false), 6)},
        {"seed", valueOr(number(true), 4)},
        {"n", valueOr(number(true), 4)},
        {"session_id", valueOr(str(), 5)},
        {"priority", valueOr(str(), 5)},
        {"user", valueOr(str(), 5)},
        {"stream_options", valueOr(options, 8)},
        {"z", anything()},
    };
    // Now and then a field the quick reader leaves to the tree.
    if (!clean && pick(8) == 0) members.push_back({"stop", valueOr(str(), 8)});
    if (!clean && pick(8) == 0) members.push_back({"timeouts", valueOr(R"({"total_ms":5})", 8)});
    std::string text = object(members);
    // A clean document gets 9 and so reaches the default. Of the eight draws for the others, three
    // damage the finished text and five leave it as built.
    switch (clean ? 9 : pick(8)) {
      // The new length is below the old one, down to zero, so at least the closing brace is lost.
      // The text has at least the two bytes of "{}", which keeps pick's argument above zero.
      case 0: text.resize(static_cast<std::size_t>(pick(static_cast<int>(text.size())))); break;
      // Twelve characters are listed, so index 12 is the literal's closing NUL and a zero byte is
      // tried as well. The byte may land inside a string or equal the one it replaces, so the text
      // can still be readable.
      case 1: text[static_cast<std::size_t>(pick(static_cast<int>(text.size())))] = "{}[],:\"\\ 0a-"[pick(13)]; break;
      case 2: text += " garbage"; break;
      default: break;
    }
    // The whole text is shown on a failure, as nothing else identifies a random document.
    SCOPED_TRACE(text);
    const BothRequests both = readBothRequests(text);
    if (!both.quickTook) continue;
    ++taken;
    // ASSERT stops at the first difference instead of reporting thousands of documents with one
    // cause.
    ASSERT_EQ(both.tree, both.quick);
  }
  // The quick reader is not merely giving up: it takes a fair share.
  EXPECT_GT(taken, kDocs / 10);
}

TEST(DecodeEmbeddingRequestTest, ReadsTheMembers) {
  auto r = DecodeEmbeddingRequest(R"({"model":"e","input":["a",[1,2]],"encoding_format":"base64","dimensions":8,"user":"u"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ("e", r->Model);
  // The input is held as sent, with a text beside a list of token numbers; the decoder does not
  // settle on one form.
  EXPECT_EQ(R"(["a",[1,2]])", r->Input.Get().dump());
  EXPECT_EQ("base64", r->EncodingFormat);
  EXPECT_EQ(8, r->Dimensions);
  EXPECT_EQ("u", r->User);
  EXPECT_FALSE(DecodeEmbeddingRequest(R"({"dimensions":"8"})").has_value());
}

TEST(ContentTextTest, TextOrTheTextOfTextParts) {
  struct Case {
    const char* content;
    const char* text;
  };
  // Text parts are joined by a newline, and the image part between them adds no empty line. A part
  // without a text, one without a type, and an element that is no object add nothing. A bare
  // number gives an empty text, not its digits.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"b"}])", "a\nb"},
      {R"([{"type":"text"},{"text":"no type"},1])", ""},
      {"null", ""},
      {"42", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(c.text, ContentText(JsonValue(nlohmann::ordered_json::parse(c.content))));
  }
}

TEST(DecodeChatRequestTest, MessageContentKeepsAnyValue) {
  // 12345678901234567890 is above the signed 64-bit range yet must survive digit for digit: the
  // range rule applies to integer fields, not to kept values.
  auto r = DecodeChatRequest(R"({"messages": [
      {"role": "user", "content": [{"type": "text", "text": "a"}]},
      {"role": "user", "content": {"z": 1, "a": [true, null], "m": 12345678901234567890}},
      {"role": "user", "content": 2.5},
      {"role": "user"},
      null]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(5u, r->Messages.size());
  EXPECT_FALSE(r->Messages[0].Content.IsString());
  // An empty text here does not mean that content is absent, because a list gives the same answer.
  // IsNull tells the two apart, as for the fourth message.
  EXPECT_EQ("", r->Messages[0].Content.StringOrEmpty());
  EXPECT_TRUE(r->Messages[1].Content.IsObject());
  EXPECT_TRUE(r->Messages[3].Content.IsNull());
  // The null element still takes its place in the list, as a message with an empty role, so later
  // indexes do not shift.
  EXPECT_EQ("", r->Messages[4].Role);
  // Passed on in the client's member order: the order of a schema or a part
  // steers what a model generates.
  EXPECT_EQ(
      R"([{"role":"user","content":[{"type":"text","text":"a"}]},)"
      R"({"role":"user","content":{"z":1,"a":[true,null],"m":12345678901234567890}},)"
      R"({"role":"user","content":2.5},{"role":"user","content":null},{"role":"","content":null}])",
      marshal(EncodeMessages(r->Messages)));
}

TEST(DecodeSessionRequestTest, ReadsFieldsAndKeepsConfigObject) {
  auto r = DecodeSessionRequest(R"({"application_id": "app", "user_id": "u", "config": {"b": [1], "a": "x"}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ("app", r->ApplicationID);
  EXPECT_EQ("u", r->UserID);
  ASSERT_TRUE(r->Config.IsObject());
  // Sent as b, a and written as a, b: the order changes when the settings are read, as the encoder
  // keeps whatever order the value holds.
  EXPECT_EQ(R"({"a":"x","b":[1]})", marshal(EncodeJsonValue(r->Config)));

  r = DecodeSessionRequest(R"({"application_id": "app"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Config.IsNull());

  // Unlike message content, config is restricted to an object or null.
  for (const char* bad : {R"({"config": []})", R"({"config": "x"})", R"({"application_id": 1})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeSessionRequest(bad).has_value());
  }
}

TEST(DecodeAdminKeyRequestTest, ReadsTheFieldsAndNamesTheOffendingOne) {
  auto r = DecodeAdminKeyRequest(
      R"({"app_id":"a","tenant_id":"t","name":"n","models":["m1","m2"],"priorities":[0,4],)"
      R"("expires_at":"2030-01-01T00:00:00Z","is_admin":false})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ("a", r->AppID);
  EXPECT_EQ("t", r->TenantID);
  EXPECT_EQ("n", r->Name);
  EXPECT_EQ((std::vector<std::string>{"m1", "m2"}), r->Models);
  EXPECT_EQ((std::vector<std::int64_t>{0, 4}), r->Priorities);
  EXPECT_EQ("2030-01-01T00:00:00Z", r->ExpiresAt);
  EXPECT_FALSE(r->IsAdmin);
  EXPECT_FALSE(r->RPMLimit.has_value());

  auto limited = DecodeAdminKeyRequest(R"({"rpm_limit":60,"tpm_limit":null,"max_concurrent":2})");
  ASSERT_TRUE(limited.has_value()) << limited.error().message();
  // value_or(0) turns an unset limit into an ordinary mismatch instead of reading an empty
  // optional.
  EXPECT_EQ(60, limited->RPMLimit.value_or(0));
  EXPECT_FALSE(limited->TPMLimit.has_value()) << "null is no value";
  EXPECT_EQ(2, limited->MaxConcurrent.value_or(0));

  struct Case {
    const char* body;
    const char* error;
  };
  // A null inside a list of texts is refused, whereas a null message becomes an empty record and a
  // null metadata value an empty text. 1.5 has a wording of its own because it is a number, just
  // not one the field can hold.
  const Case cases[] = {
      {R"({"app_id":1})", "key request: app_id: got number, want text"},
      {R"({"rpm_limit":"60"})", "key request: rpm_limit: got text, want integer"},
      {R"({"models":"m1"})", "key request: models: got text, want list"},
      {R"({"models":["m1",null]})", "key request: models[1]: got null, want text"},
      {R"({"priorities":[1,"2"]})", "key request: priorities[1]: got text, want integer"},
      {R"({"priorities":[1.5]})", "key request: priorities[0]: got a number that is not a 64-bit integer"},
      {R"({"expires_at":1893456000})", "key request: expires_at: got number, want text"},
      {R"({"is_admin":"yes"})", "key request: is_admin: got text, want boolean"},
      {"[]", "key request: got list, want object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto bad = DecodeAdminKeyRequest(c.body);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(c.error, bad.error().message());
  }

  auto update = DecodeAdminKeyUpdate(R"({"enabled":false})");
  ASSERT_TRUE(update.has_value());
  // The comparison is with an optional that holds false, so an unset field would fail it. A
  // request to disable a key must not look like a request without the member.
  EXPECT_EQ(std::optional<bool>(false), update->Enabled);
  EXPECT_FALSE(DecodeAdminKeyUpdate("{}")->Enabled.has_value());
  // 0 does not pass for false. The prefix differs from that of key creation, which shows which
  // document was being read.
  EXPECT_EQ("key change: enabled: got number, want boolean", DecodeAdminKeyUpdate(R"({"enabled":0})").error().message());
}

TEST(DecodeMessagesTest, ReadsStoredListsAndRefusesOtherShapes) {
  auto m = DecodeMessages(R"([{"role":"user","content":"hi"},{"role":"assistant","content":{"k":1}}])");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(2u, m->size());
  EXPECT_EQ("assistant", (*m)[1].Role);
  EXPECT_TRUE((*m)[1].Content.IsObject());

  // Null reads as an empty list, while the empty object refused below has the wrong shape for a
  // list.
  m = DecodeMessages("null");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty());

  for (const char* bad : {"{}", "[1]", R"([{"role": true}])", "not json", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeMessages(bad).has_value());
  }
}

TEST(EncodeTest, ChatResponseLeavesOutEmptyOptionalMembers) {
  ChatResponse r;
  r.RequestID = "r1";
  r.TaskID = "t1";
  r.Status = "completed";
  r.Model = "chat";
  Choice c;
  c.Message = TextMessage("assistant", "hi");
  c.FinishReason = "stop";
  r.Choices.push_back(c);
  r.LogicalModel = "chat";
  r.ActualModel = "llama3";
  r.Usage = Usage{5, 2, 7};
  // The first-token time is zero on purpose: it must still be written, since the members of a
  // present timing are not left out when zero.
  r.Timing = Timing{1, 0, 3, 4};
  r.ID = "r1";
  r.Object = "chat.completion";
  r.Created = 1700000000;
  // The members follow the declaration order, not the order of the assignments above. Input and
  // output tokens are written a second time as prompt and completion tokens, here 5 and 2.
  EXPECT_EQ(
      R"({"id":"r1","object":"chat.completion","created":1700000000,)"
      R"("request_id":"r1","task_id":"t1","status":"completed","model":"chat",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
      R"("logical_model":"chat","actual_model":"llama3",)"
      R"("usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7,"prompt_tokens":5,"completion_tokens":2},)"
      R"("timing":{"queue_ms":1,"first_token_ms":0,"inference_ms":3,"total_ms":4}})",
      written(r));

  // Set together to show that each optional member appears at its own place among the others and
  // not at the end of the document.
  r.Degraded = true;
  r.SessionID = "s";
  r.NodeID = "n";
  const std::string full = written(r);
  EXPECT_NE(std::string::npos, full.find(R"("task_id":"t1","session_id":"s","status")"));
  EXPECT_NE(std::string::npos, full.find(R"("actual_model":"llama3","node_id":"n","usage")"));
  // The expected ending is 16 characters long, so this proves that the member is the last one.
  EXPECT_EQ(R"("degraded":true})", full.substr(full.size() - 16));

  // Shows which members are written even when empty: texts as "", the time as 0 and choices as [].
  // Session, node, usage, timing and the degraded flag are left out.
  ChatResponse empty;
  EXPECT_EQ(
      R"({"id":"","object":"","created":0,"request_id":"","task_id":"","status":"","model":"","choices":[],"logical_model":"","actual_model":""})",
      written(empty));
  EXPECT_EQ(R"({"index":0})", marshal(EncodeChoice(Choice{})));
}

TEST(EncodeTest, AnswerMessageCarriesToolCallsReasoningAndLogprobs) {
  Choice c;
  Message m;
  m.Role = "assistant";
  // The arguments are JSON text inside a JSON text. They must pass through as a string, with their
  // quotes escaped once and "b" still ahead of "a".
  m.ToolCalls = JsonValue(nlohmann::ordered_json::parse(
      R"([{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"b\":1,\"a\":2}"}}])"));
  m.ReasoningContent = "because";
  c.Message = m;
  c.Logprobs = JsonValue(nlohmann::ordered_json::parse(R"({"content":[]})"));
  c.FinishReason = "tool_calls";
  EXPECT_EQ(
      R"({"index":0,"message":{"role":"assistant","content":null,)"
      R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"b\":1,\"a\":2}"}}],)"
      R"("reasoning_content":"because"},"logprobs":{"content":[]},"finish_reason":"tool_calls"})",
      marshal(EncodeChoice(c)));
  // Held values (calls, log probabilities, content parts) written as text.
  ChatResponse r;
  m.Content = JsonValue(nlohmann::ordered_json::parse(R"([{"type":"text","text":"<b>\u2028"}])"));
  c.Message = m;
  // Two equal choices make the writer place a comma between list elements, which a single choice
  // would not exercise.
  r.Choices = {c, c};
  EXPECT_NE(std::string::npos, written(r).find(R"("content":[{"type":"text","text":"\u003cb\u003e\u2028"}])"));
}

TEST(EncodeTest, EmbeddingsAsFloatsOrLittleEndianFloat32Base64) {
  EmbeddingResponse r;
  r.Model = "e";
  // All three values have an exact 32-bit form, so packing them loses nothing. The different
  // lengths show that each vector is packed by itself.
  r.Vectors = {{1.0, -2.5}, {0.25}};
  r.Usage = EmbeddingUsage{3, 3};
  EXPECT_EQ(
      R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[1.0,-2.5]},)"
      R"({"object":"embedding","index":1,"embedding":[0.25]}],"model":"e","usage":{"prompt_tokens":3,"total_tokens":3}})",
      marshal(EncodeEmbeddingResponse(r)));
  r.Base64 = true;
  // The first vector is eight bytes, which makes twelve base64 characters with one "=" of padding.
  // The second is four bytes and makes eight characters with two.
  const std::string packed = marshal(EncodeEmbeddingResponse(r));
  // 1.0f = 00 00 80 3f, -2.5f = 00 00 20 c0, 0.25f = 00 00 80 3e.
  EXPECT_NE(std::string::npos, packed.find(R"("index":0,"embedding":"AACAPwAAIMA="})")) << packed;
  EXPECT_NE(std::string::npos, packed.find(R"("index":1,"embedding":"AACAPg=="})")) << packed;
}

TEST(EncodeTest, ErrorEnvelopeAndSmallDocuments) {
  ErrorResponse e{{"QUEUE_TIMEOUT", "a <b> & c", "", ""}};
  EXPECT_EQ(R"({"error":{"code":"QUEUE_TIMEOUT","message":"a \u003cb\u003e \u0026 c"}})",
            written(e));
  e.Error.RequestID = "r";
  EXPECT_EQ(R"({"error":{"code":"QUEUE_TIMEOUT","message":"a \u003cb\u003e \u0026 c","request_id":"r"}})",
            written(e));
  e.Error.Type = "server_error";
  EXPECT_EQ(R"({"error":{"code":"QUEUE_TIMEOUT","message":"a \u003cb\u003e \u0026 c","request_id":"r","type":"server_error"}})",
            written(e));

  EXPECT_EQ(R"({"object":"list","data":[]})", marshal(EncodeModelListResponse({"list", {}})));
  EXPECT_EQ(R"({"object":"list","data":[{"id":"a","object":"model","created":1700000000,"owned_by":"orvane-gateway"}]})",
            marshal(EncodeModelListResponse({"list", {{"a", "model", 1700000000, "orvane-gateway"}}})));

  // The empty third text is the user id, which this document leaves out when empty.
  SessionResponse s{"s1", "app", "", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"};
  EXPECT_EQ(
      R"({"session_id":"s1","application_id":"app","created_at":"2024-01-02T03:04:05Z","last_active":"2024-01-02T03:04:05Z"})",
      marshal(EncodeSessionResponse(s)));
  s.UserID = "u";
  EXPECT_NE(std::string::npos, marshal(EncodeSessionResponse(s)).find(R"("application_id":"app","user_id":"u","created_at")"));

  // A list without messages is written as [] and not as null, although the decoder would read
  // either.
  EXPECT_EQ("[]", marshal(EncodeMessages({})));
}

TEST(EncodeTest, StoredSessionKeepsItsMemberOrderAndShowsEveryField) {
  // In contrast to the session answer above, an empty user id and absent settings are written
  // here, as "" and null. The times are texts passed on unchanged, with their fraction and offset.
  SessionView v{"s2", "app", "tenant", "", {}, JsonValue(), "2024-01-02T03:04:05Z", "2024-01-02T03:04:05.5+01:00"};
  EXPECT_EQ(R"({"ID":"s2","ApplicationID":"app","TenantID":"tenant","UserID":"","Messages":[],)"
            R"("Config":null,"CreatedAt":"2024-01-02T03:04:05Z","LastActive":"2024-01-02T03:04:05.5+01:00"})",
            marshal(EncodeSession(v)));
  v.Messages = {TextMessage("user", "<hi>")};
  v.Config = JsonValue(nlohmann::ordered_json::parse(R"({"b":1,"a":2})"));
  // The settings are written with b before a, so the encoder does not sort a value that is held in
  // another order.
  EXPECT_NE(std::string::npos,
            marshal(EncodeSession(v)).find(R"("Messages":[{"role":"user","content":"\u003chi\u003e"}],"Config":{"b":1,"a":2},)"))
      << marshal(EncodeSession(v));
}

TEST(EncodeTest, AdminKeysShowTheKeyOnlyWhenSet) {
  // An unset expiry is written as null, so that a reader sees a key without an end date, while an
  // empty key text is left out altogether.
  AdminKey k{7, "app", "acme", "n", {"m1"}, {1, 2}, true, std::nullopt, ""};
  EXPECT_EQ(R"({"id":7,"app_id":"app","tenant_id":"acme","name":"n","models":["m1"],"priorities":[1,2],)"
            R"("enabled":true,"expires_at":null})",
            marshal(EncodeAdminKey(k)));
  k.ExpiresAt = "2030-01-01T00:00:00Z";
  k.Key = "orv-abc";
  EXPECT_EQ(R"({"id":7,"app_id":"app","tenant_id":"acme","name":"n","models":["m1"],"priorities":[1,2],)"
            R"("enabled":true,"expires_at":"2030-01-01T00:00:00Z","key":"orv-abc"})",
            marshal(EncodeAdminKey(k)));
  EXPECT_EQ(R"({"keys":[]})", marshal(EncodeAdminKeyList({})));
  // A default record writes its zero, empty and false members too; the key is the one member left
  // out.
  EXPECT_EQ(R"({"keys":[{"id":0,"app_id":"","tenant_id":"","name":"","models":[],"priorities":[],)"
            R"("enabled":false,"expires_at":null}]})",
            marshal(EncodeAdminKeyList({{AdminKey{}}})));
}

}  // namespace
}  // namespace orvane::api
