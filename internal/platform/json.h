// The one JSON writer and reader of the system. Every answer, log line, stored
// session and backend request is written by Marshal or, on the request path,
// by a json::Writer (json_writer.h) that Marshal itself uses, so all JSON the
// gateway produces is compact, keeps object members in the order of the value
// (ordered objects: declaration order; plain objects: ascending byte order of
// keys), writes "<", ">" and "&" as \u003c, \u003e, \u0026 and U+2028/U+2029 as
// escapes, and replaces invalid UTF-8 with U+FFFD instead of failing.
//
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace orvane::platform::json {

// Fails only for a number that is not finite: "json: unsupported value: NaN"
// (or +Inf, -Inf).
Result<std::string> Marshal(const nlohmann::ordered_json& value);
Result<std::string> Marshal(const nlohmann::json& value);

// Reads the first JSON value of `text`; bytes after it are ignored. Fails on
// malformed JSON, invalid UTF-8 inside strings, and nesting deeper than
// kMaxDepth. The error text comes from the parser.
Result<nlohmann::json> Parse(std::string_view text);
// Parse, keeping object members in the order of the text: for values passed
// on to others (tool schemas, content parts), whose member order steers how
// models generate.
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);
inline constexpr int kMaxDepth = 128;

}  // namespace orvane::platform::json
