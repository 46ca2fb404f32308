// How both stores write a session's fields as text and read them back, so that
// a session reads the same from either: times in RFC 3339 whole seconds, the
// config as JSON text ("null" when absent), the messages as the codec's JSON.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/wall_time.h"
#include "pkg/api/types.h"

namespace orvane::session {

// Now in the local zone, without the fraction: stored times carry whole
// seconds, so a time a call returns matches what a later Get reads back.
platform::WallTime WholeSecondsNow(const platform::Clock& clock);

// An unreadable stored time reads as the zero time rather than failing the read.
platform::WallTime ParseStoredTime(const std::string& text);

// The config as stored. Fails with "marshal session config: ...".
platform::Result<std::string> EncodeConfig(const api::JsonValue& config);
// The settings object of a row; "null", a non-object or undecodable text give
// the absent config.
api::JsonValue DecodeConfig(std::string_view text);

// The messages as stored: one JSON list, each element the codec's text of one
// message. Fails with "marshal session messages: ...".
platform::Result<std::string> EncodeStoredMessages(const std::vector<api::Message>& messages);

}  // namespace orvane::session
