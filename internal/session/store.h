// Store keeps conversations (sessions) in a SQLite database file: one row per
// session with its whole message list as JSON text. Sessions are created by the
// session endpoint, grow only by appends and end only when deleted; the store
// sets no limit on their length and lets none expire.
//
// Owned by the server for the life of the process and shared by every request
// thread. Thread-safe: mu_ is taken shared by Get while it reads the row (the
// decoding that follows runs unlocked), so reads run together, and exclusively
// by Create, AddMessage, Delete and Close. An append holds it across its whole
// read-modify-write, which also runs inside one SQLite write transaction, so
// no append is lost or half-written even when another process touches the
// file. Close takes mu_ exclusively, so it waits for running
// operations, and every operation after it fails with "sql: database is
// closed" without touching released resources.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/mutex.h"
#include "internal/platform/wall_time.h"
#include "internal/sqlite/sqlite.h"
#include "pkg/api/types.h"

namespace orvane::session {

// One stored conversation.
struct Session {
  std::string ID;
  std::string ApplicationID;
  std::string TenantID;  // tenant of the key that created it
  std::string UserID;
  std::vector<api::Message> Messages;  // oldest first
  // The settings given at creation: a JSON object, or null when none was
  // given. Stored and returned; nothing in the gateway reads it.
  api::JsonValue Config;
  // Whole seconds in the zone offset they were stored with; the zero time when
  // the stored text cannot be read.
  platform::WallTime CreatedAt;
  platform::WallTime LastActive;

  // The session as the read endpoint shows it: "ID", "ApplicationID",
  // "TenantID", "UserID", "Messages", "Config" (null when absent), "CreatedAt",
  // "LastActive", with times in RFC 3339 and a fraction only when non-zero.
  nlohmann::ordered_json ToJSON() const;
};

class Store {
 public:
  // Use NewStore. `clock` (wall time for the stored times) must outlive the store.
  Store(std::unique_ptr<sqlite::DB> db, const platform::Clock& clock);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores a new session with no messages; `config` may be null (absent). The
  // returned session carries the creation time, in whole seconds, as both
  // CreatedAt and LastActive. Fails with "insert session: ..." (for instance
  // when `id` exists already).
  platform::Result<Session> Create(const std::string& id, const std::string& appID,
                                   const std::string& tenantID, const std::string& userID,
                                   const api::JsonValue& config);

  // The session, or nullopt (and no error) when `id` is unknown. Fails with
  // "query session: ..." when the row cannot be read (a NULL in a column
  // included). Unreadable times read as the zero time; an undecodable message
  // list or config leaves that field empty.
  platform::Result<std::optional<Session>> Get(const std::string& id) const;

  // Appends `msg` unchanged and moves LastActive to now. Fails with "session
  // not found: <id>", "query session messages: ...", "unmarshal session
  // messages: ...", or the database's own text when the write fails.
  platform::Error AddMessage(const std::string& id, const api::Message& msg);

  // Removes the session; an unknown id is no error. Returns the database's own
  // text on failure.
  platform::Error Delete(const std::string& id);

  // Closes the database. Every later operation fails with "sql: database is
  // closed"; closing twice is no error.
  platform::Error Close();

 private:
  // Constant after construction.
  const platform::Clock& clock_;

  // Protected by mu_.
  mutable platform::SharedMutex mu_;
  std::unique_ptr<sqlite::DB> db_ GUARDED_BY(mu_);  // never null; refuses all use once closed
};

// Opens (creating if needed) the database at `dbPath` and its schema. Fails
// with "open session db: ..." or "init session db: ...".
platform::Result<std::unique_ptr<Store>> NewStore(const std::string& dbPath,
                                                  const platform::Clock& clock = platform::RealClock());

}  // namespace orvane::session
