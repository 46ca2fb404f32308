// The quick way of reading JSON that Parse and ParseOrdered try first: one
// pass over the text straight into the value, without the JSON library's
// lexer, which copies every byte it reads into two buffers for its error
// messages and cost more than the rest of a request's decoding.
//
// It accepts only what the library accepts and builds the same value (the
// same kinds of numbers, the same member order, the last of repeated keys)
// for the first value of the text; anything it does not read with certainty
// (malformed text, a byte order mark, nesting deeper than kMaxDepth, a number
// beyond the range of a double) makes it give up, and the caller reads the
// text again with the library, whose answer and error text then stand. No
// library reads into these values without that lexer, which is why this one
// is written by hand.
//
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace orvane::platform::json::detail {

// True with the value in `out` when the first value of `text` was read; false
// (and `out` unspecified) when the library must read it.
bool FastParse(std::string_view text, nlohmann::json& out);
bool FastParse(std::string_view text, nlohmann::ordered_json& out);

}  // namespace orvane::platform::json::detail
