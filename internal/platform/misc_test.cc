/*
 * Checks the small platform helpers against fixed expectations: the shape and uniqueness of
 * identifiers, published digests and encodings, thread names, header lookup and body reading. The
 * tests share no state and can run in any order. Where threads are started, they are joined before
 * their results are read.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "internal/platform/base64.h"
#include "internal/platform/http.h"
#include "internal/platform/sha256.h"
#include "internal/platform/thread_name.h"
#include "internal/platform/uuid.h"

namespace orvane::platform {
namespace {

TEST(UUIDTest, VersionFourTextForm) {
  // The third group must start with 4, the version; the fourth with 8, 9, a or b, since the
  // variant fixes its top two bits to 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so one repeated identifier would leave 99.
  EXPECT_EQ(100u, seen.size());
}

// Each thread draws its random bytes in batches of its own: identifiers made
// on many threads at once, across several refills, never repeat.
TEST(UUIDTest, ThreadsNeverShareIdentifiers) {
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The outer vector is sized beforehand and each thread appends to its own element, so no lock
    // is needed; t is copied because the loop changes it.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(NewUUID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& list : ids) seen.insert(list.begin(), list.end());
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kEach), seen.size());
}

TEST(SHA256Test, KnownDigests) {
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", SHA256Hex(""));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", SHA256Hex("abc"));
}

// One leftover byte gives two characters and "==", two give three and "=", none gives no padding.
TEST(Base64Test, PaddingForEveryRemainder) {
  EXPECT_EQ("", Base64Encode(""));
  EXPECT_EQ("Zg==", Base64Encode("f"));
  EXPECT_EQ("Zm8=", Base64Encode("fo"));
  EXPECT_EQ("Zm9v", Base64Encode("foo"));
  // The explicit length keeps the leading zero bytes, at which a plain C string would end.
  EXPECT_EQ("AACAPw==", Base64Encode(std::string("\x00\x00\x80\x3f", 4)));  // 1.0f, little-endian
}

TEST(ThreadNameTest, NamesTheCallingThreadCutToFifteenBytes) {
  std::string named, cut;
  // A thread of its own keeps the test runner's name unchanged.
  std::thread([&] {
    NameThisThread("orvane-io");
    named = ThisThreadName();
    NameThisThread("orvane-a-very-long-name");
    cut = ThisThreadName();
  }).join();
  EXPECT_EQ("orvane-io", named);
  EXPECT_EQ("orvane-a-very-l", cut);
}

TEST(HeadersTest, CaseInsensitiveNamesStoredCanonically) {
  Headers h;
  h.Add("x-request-id", "a");
  h.Add("X-REQUEST-ID", "b");
  EXPECT_EQ("a", h.Get("X-Request-ID"));
  EXPECT_EQ(2u, h.Values("x-request-id").size());
  EXPECT_EQ("X-Request-Id", h.Fields()[0].first);
  // Set replaces both values added above, whatever case they were added in.
  h.Set("X-Request-Id", "c");
  EXPECT_EQ(std::vector<std::string>{"c"}, h.Values("x-request-id"));
  h.Del("X-REQUEST-ID");
  EXPECT_FALSE(h.Has("x-request-id"));
  EXPECT_EQ("Content-Type", CanonicalHeaderKey("content-TYPE"));
  EXPECT_EQ("Www-Authenticate", CanonicalHeaderKey("www-authenticate"));
}

TEST(BodyReaderTest, ReadAllDeliversEverything) {
  StringBodyReader r(std::string(40000, 'x'));
  auto all = ReadAll(r);
  // Stops the test here on failure, before the empty optional is dereferenced.
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(40000u, all->size());
}

}  // namespace
}  // namespace orvane::platform
