// The key table as the release before the rate-limit columns created it,
// frozen here for the tests that check such a database still opens and reads
// as before. It must never follow the current schema.
#pragma once

namespace orvane::testutil {

inline constexpr const char* kKeyTableBeforeLimits = R"sql(
CREATE TABLE api_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    app_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    name TEXT NOT NULL,
    key_hash TEXT NOT NULL UNIQUE,
    allowed_models TEXT,
    allowed_priorities TEXT,
    is_admin INTEGER DEFAULT 0,
    enabled INTEGER DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    expires_at TEXT
))sql";

}  // namespace orvane::testutil
