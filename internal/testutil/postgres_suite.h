// The PostgreSQL server a test program's suites share, and PostgresSuite, a
// fixture on it with a fresh database for each test, so that a program
// starts PostgreSQL once rather than once per test or suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/testutil/postgres.h"

namespace orvane::testutil {

// The one PostgresServer of a test program, started when a test first asks
// (on the main thread, where the tests run) and stopped when the program
// ends; every suite of the program shares it, each test on a database of
// its own. The error of a failed start, every time it is asked.
inline platform::Result<PostgresServer*> SharedPostgres() {
  static const platform::Result<std::unique_ptr<PostgresServer>> started = PostgresServer::Start();
  if (!started) return started.error();
  return started->get();
}

// A fixture on the shared server.
class PostgresSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = SharedPostgres();
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = *server;
  }

  // A new, empty database on the shared server, which runs again first if a
  // test before stopped it; the DSN, or "" after a failed assertion.
  static std::string NewDatabase() {
    EXPECT_NE(nullptr, server_) << "no PostgreSQL server";
    if (server_ == nullptr) return "";
    EXPECT_TRUE(server_->Resume().ok());
    auto dsn = server_->NewDatabase();
    EXPECT_TRUE(dsn.has_value()) << dsn.error().message();
    return dsn ? *dsn : std::string();
  }
  static PostgresServer& Server() { return *server_; }

 private:
  static inline PostgresServer* server_ = nullptr;
};

}  // namespace orvane::testutil
