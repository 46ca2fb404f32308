/*
 * Picks the session store for a location: DSN text goes to PostgreSQL as given, anything else is
 * reduced to a SQLite file path.
 */
#include "internal/session/store.h"

#include "internal/config/config.h"
#include "internal/pg/pg.h"
#include "internal/session/pg_store.h"
#include "internal/session/sqlite_store.h"

namespace orvane::session {

platform::Result<std::unique_ptr<Store>> NewStore(const std::string& location, const platform::Clock& clock) {
  if (pg::IsDSN(location)) return NewPgStore(location, clock);
  return NewSqliteStore(config::ExtractDBPath(location), clock);
}

}  // namespace orvane::session
