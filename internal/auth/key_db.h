// The API-key database's shared definitions: its schema, the digest under which
// a key is stored, and how an expiry text is read. The authenticator reads the
// database; operators fill it with the orvane-keys tool. Both go through these
// functions so the two can never disagree on the table or on a key's digest.
//
// Pure functions (InitAuthDB writes only to the connection it is given);
// thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/wall_time.h"
#include "internal/session/sqlite.h"

namespace orvane::auth {

// Creates the api_keys table when it does not exist yet. Returns SQLite's text
// on failure.
platform::Error InitAuthDB(sqlite::DB& db);

// The stored form of a key: SHA-256 over its bytes exactly as presented (no
// trimming, no case folding, no salt) as 64 lower-case hexadecimal digits.
std::string HashKey(std::string_view key);

// Reads an expires_at text: the form SQLite's datetime() writes,
// "YYYY-MM-DD HH:MM:SS" (optionally with a fraction of a second), taken as
// UTC, or an RFC 3339 text with its own offset. nullopt when the text is
// neither. The instant is kept as a WallTime because operators write far
// expiries ("9999-12-31 23:59:59") that a system_clock time point cannot hold.
std::optional<platform::WallTime> ParseKeyExpiry(std::string_view text);

// Whether a key with this expiry is expired at `now`: the expiry is not later
// than `now`.
bool ExpiredAt(const platform::WallTime& expiry, std::chrono::system_clock::time_point now);

}  // namespace orvane::auth
