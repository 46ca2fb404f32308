// What the session store tests share: reading a session back and the JSON
// text the comparisons use. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/platform/json.h"
#include "internal/session/store.h"

namespace orvane::session {

// `j` as the gateway writes JSON.
inline std::string marshal(const nlohmann::ordered_json& j) { return platform::json::Marshal(j).value(); }

// The session `id` of `tenant`; an empty one, after a failed expectation,
// when it cannot be read or does not exist.
inline Session mustGet(const Store& store, const std::string& id, const std::string& tenant = "t") {
  auto got = store.Get(id, tenant);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got.has_value() && got->has_value()) << "no session " << id;
  return got.has_value() && got->has_value() ? **got : Session{};
}

}  // namespace orvane::session
