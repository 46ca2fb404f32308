#include "internal/platform/json.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace orvane::platform::json {
namespace {

template <class J>
Error checkFinite(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      if (std::isnan(d)) return Error::New("json: unsupported value: NaN");
      if (std::isinf(d)) return Error::New(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return Error();
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (const auto& item : v) {
        Error err = checkFinite(item);
        if (!err.ok()) return err;
      }
      return Error();
    default:
      return Error();
  }
}

// Rewrites the few characters that must not appear raw. They can only occur
// inside strings, since compact JSON has no other place for them.
std::string escapeUnsafe(std::string text) {
  std::size_t extra = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<' || c == '>' || c == '&') extra += 5;
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) extra += 3;
  }
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

template <class J>
Result<std::string> marshal(const J& value) {
  Error err = checkFinite(value);
  if (!err.ok()) return err;
  return escapeUnsafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Builds the DOM like nlohmann's own parser, refusing documents nested deeper
// than kMaxDepth.
template <class J>
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<J> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<J>;
  explicit DepthLimitedSax(J& root) : Base(root, false) {}

  bool start_object(std::size_t n) {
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
  DepthLimitedSax<J> sax(root);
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
