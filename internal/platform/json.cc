/*
 * Converts JSON values to text and back, for both the key-sorted and the insertion-ordered value
 * type. Writing runs through one Writer, whose status decides between the text and an error.
 * Reading tries FastParse first; when that gives up, the library parses the same text through
 * DepthLimitedSax, which adds the nesting limit and keeps the error message for the caller.
 */
#include "internal/platform/json.h"

#include <nlohmann/json.hpp>

#include "internal/platform/json_fast_parse.h"
#include "internal/platform/json_writer.h"

namespace orvane::platform::json {
namespace {

template <class J>
Result<std::string> marshal(const J& value) {
  std::string out;
  Writer w(out);
  w.Value(value);
  if (!w.status().ok()) return w.status();
  return out;
}

// Builds the DOM like nlohmann's own parser, refusing documents nested deeper
// than kMaxDepth.
template <class J>
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<J> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<J>;
  // False turns the library's exceptions off, so a syntax error raises a flag instead of throwing.
  explicit DepthLimitedSax(J& root) : Base(root, false) {}

  bool start_object(std::size_t n) {
    // Counted before the check, so 128 nested containers pass and the 129th is refused.
    if (++depth_ > kMaxDepth) return tooDeep();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > kMaxDepth) return tooDeep();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    message_ = ex.what();
    return Base::parse_error(pos, token, ex);
  }
  bool errored() const { return Base::is_errored(); }
  const std::string& message() const { return message_; }

 private:
  // Returning false from a handler stops sax_parse without a parse_error call, so the message must
  // be stored here.
  bool tooDeep() {
    message_ = "exceeded max depth";
    return false;
  }
  int depth_ = 0;
  std::string message_;
};

template <class J>
Result<J> parse(std::string_view text) {
  J root;
  if (detail::FastParse(text, root)) return root;
  // The library reads it again, so that what it refuses is refused with its
  // own words.
  root = J();
  DepthLimitedSax<J> sax(root);
  // The last false makes the parse non-strict: it ends after the first value.
  const bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  if (!ok || sax.errored()) {
    return Error::New(sax.message().empty() ? "invalid JSON" : sax.message());
  }
  return root;
}

}  // namespace

Result<std::string> Marshal(const nlohmann::ordered_json& value) { return marshal(value); }
Result<std::string> Marshal(const nlohmann::json& value) { return marshal(value); }

Result<nlohmann::json> Parse(std::string_view text) { return parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) { return parse<nlohmann::ordered_json>(text); }

}  // namespace orvane::platform::json
