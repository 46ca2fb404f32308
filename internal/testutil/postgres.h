// PostgresServer runs a PostgreSQL 15 server of its own for tests: initdb
// into a temporary directory, then postgres with its unix socket in that
// directory and no TCP listener, so it never meets the system's cluster (if
// any) nor another test's. PostgreSQL refuses to run as root, so under root
// both run as the user "nobody" in a directory that user owns.
//
// Owned by one test (or one test program); not thread-safe, but the DSNs it
// hands out may be used from any thread and any process. Start and Resume it
// from a thread that outlives the server, such as the test's main thread: the
// server gets the parent-death signal when that thread ends, so a test
// program that dies without its destructors leaves no server behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/platform/error.h"

namespace orvane::testutil {

class PostgresServer {
 public:
  // Where Debian's postgresql-15 package puts initdb and postgres.
  static constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

  // Creates the cluster and starts the server. Fails with a text that says
  // what to install when the binaries are missing, or with initdb's or the
  // server's log when either fails.
  static platform::Result<std::unique_ptr<PostgresServer>> Start();

  // Stops the server and removes its directory.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Stops the server (fast shutdown: open connections are closed) and waits
  // for it to exit; Resume starts it again on the same directory and socket,
  // so DSNs stay valid. For outage tests.
  platform::Error Stop();
  platform::Error Resume();

  // A new, empty database and the DSN ("postgresql://...") that names it.
  platform::Result<std::string> NewDatabase();

  const std::string& Dir() const { return dir_; }
  int Port() const { return port_; }

 private:
  PostgresServer(std::string dir, int port, uid_t uid, gid_t gid)
      : dir_(std::move(dir)), port_(port), uid_(uid), gid_(gid) {}
  std::string dsnFor(const std::string& database) const;
  platform::Error waitReady();

  const std::string dir_;
  const int port_;
  const uid_t uid_;  // the user initdb and postgres run as
  const gid_t gid_;
  pid_t pid_ = -1;  // the running postgres, or -1
  int databases_ = 0;
};

}  // namespace orvane::testutil
