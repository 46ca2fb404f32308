// Store keeps conversations (sessions): the endpoints create them, read them,
// continue them with whole exchanges and delete them, each for the tenant of
// the calling key. A session grows only by appends and ends only when deleted;
// no store sets a limit on its length or lets it expire.
//
// Another tenant's session is, to every operation, a session that does not
// exist: the check is the store's, so no caller can forget it.
//
// Two implementations: a SQLite file (sqlite_store.h) for one gateway, and a
// PostgreSQL database (pg_store.h) that several gateways share. NewStore picks
// one by the scheme of the configured location.
//
// Owned by the server for the life of the process and shared by every request
// thread; every operation blocks and runs on the blocking pool. Thread-safe;
// each implementation says which lock guards what.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/wall_time.h"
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
};

// Where a session is found: its id and its tenant.
struct SessionRef {
  std::string ID;
  std::string TenantID;

  bool operator==(const SessionRef&) const = default;
};

class Store {
 public:
  virtual ~Store() = default;

  // Stores a new session with no messages; `config` may be null (absent). The
  // returned session carries the creation time, in whole seconds, as both
  // CreatedAt and LastActive. Fails with "insert session: ..." (for instance
  // when `id` exists already).
  virtual platform::Result<Session> Create(const std::string& id, const std::string& appID,
                                           const std::string& tenantID, const std::string& userID,
                                           const api::JsonValue& config) = 0;

  // The session `id` of `tenantID`, or nullopt (and no error) when `id` is
  // unknown or another tenant's. Fails with "query session: ...". Unreadable
  // times read as the zero time; an undecodable message list or config leaves
  // that field empty.
  virtual platform::Result<std::optional<Session>> Get(const std::string& id,
                                                       const std::string& tenantID) const = 0;

  // Appends `messages` (one exchange: the caller's messages and the answer)
  // unchanged and in order, all or none, and moves LastActive to now. Another
  // caller's exchange never lands between them. Fails with "session not
  // found: <id>" when `id` is unknown or another tenant's.
  virtual platform::Error Append(const std::string& id, const std::string& tenantID,
                                 const std::vector<api::Message>& messages) = 0;

  // Removes the session `id` of `tenantID`; an unknown id or another tenant's
  // session is no error and nothing changes. Fails with "delete session: ...".
  virtual platform::Error Delete(const std::string& id, const std::string& tenantID) = 0;

  // Every stored session, by id: what a copy of the whole store (orvane-keys
  // migrate) goes through. Fails with "list sessions: ...".
  virtual platform::Result<std::vector<SessionRef>> List() const = 0;

  // Stores `s` as it is, its times and messages included, in one transaction,
  // unless a session with its id exists already: then nothing changes and it
  // gives false, so a copy run twice stores each session once. Fails with
  // "import session <id>: ...".
  virtual platform::Result<bool> Import(const Session& s) = 0;

  // Releases the database. Every later operation fails; closing twice is no
  // error.
  virtual platform::Error Close() = 0;
};

// The store at `location`: a "postgres://" or "postgresql://" DSN, or a
// SQLite file ("sqlite://<path>" or a bare path) whose schema is created if
// needed. Fails with "open session db: ..." or "init session db: ...".
platform::Result<std::unique_ptr<Store>> NewStore(const std::string& location,
                                                  const platform::Clock& clock = platform::RealClock());

}  // namespace orvane::session
