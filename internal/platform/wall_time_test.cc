#include "internal/platform/wall_time.h"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(WallTimeTest, FormatsBothForms) {
  struct Case { WallTime t; const char* seconds; const char* nano; };
  const Case cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {{1700000000, 120000000, 3600}, "2023-11-14T23:13:20+01:00", "2023-11-14T23:13:20.12+01:00"},
      {{1700000000, 1, -19800}, "2023-11-14T16:43:20-05:30", "2023-11-14T16:43:20.000000001-05:30"},
      {WallTime{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.seconds, FormatRFC3339(c.t));
    EXPECT_EQ(c.nano, FormatRFC3339Nano(c.t));
  }
  EXPECT_TRUE(WallTime{}.IsZero());
}

TEST(WallTimeTest, ParseRoundTripsAndRefusesOtherForms) {
  for (const char* text : {"2023-11-14T23:13:20+01:00", "2023-11-14T17:43:20.000000001-05:30",
                           "0001-01-01T00:00:00Z", "2024-02-29T12:00:00Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(text, FormatRFC3339Nano(*t));
  }
  for (const char* text : {"", "2023-11-14 23:13:20", "2023-11-14T23:13:20", "2023-02-29T00:00:00Z",
                           "2023-11-14T23:13:20+0100", "2023-11-14T23:13:20Zx", "2023-13-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
}

TEST(WallTimeTest, LocalTimeKeepsTheInstant) {
  const auto now = std::chrono::system_clock::now();
  WallTime w = LocalTime(now);
  auto back = ParseRFC3339(FormatRFC3339Nano(w));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(w.unixSeconds, back->unixSeconds);
  EXPECT_EQ(w.nanos, back->nanos);
}

}  // namespace
}  // namespace orvane::platform
