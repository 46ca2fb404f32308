// PostgresSuite: a test fixture whose suite shares one PostgresServer, with
// a fresh database for each test, so that a suite starts PostgreSQL once
// rather than once per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/testutil/postgres.h"

namespace orvane::testutil {

class PostgresSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = PostgresServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_ = std::move(*started);
  }
  static void TearDownTestSuite() { server_.reset(); }

  // A new, empty database on the suite's server, which runs again first if a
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
  static inline std::unique_ptr<PostgresServer> server_;
};

}  // namespace orvane::testutil
