#include "internal/platform/url_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::platform {
namespace {

TEST(WithoutUserInfoTest, RemovesOnlyTheUserInfoOfTheAuthority) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"user and password", "http://alice:s3cret@gpu1:8000/v1", "http://gpu1:8000/v1"},
      {"https, no path", "https://alice:s3cret@gpu1", "https://gpu1"},
      {"user only", "http://alice@gpu1:11434", "http://gpu1:11434"},
      {"empty password", "http://alice:@gpu1:11434/", "http://gpu1:11434/"},
      {"empty user-info", "http://@gpu1/", "http://gpu1/"},
      {"empty user, password", "http://:s3cret@gpu1/", "http://gpu1/"},
      {"unescaped @ in the password goes whole", "http://alice:p@ss@gpu1/x", "http://gpu1/x"},
      {"escaped @ in the password", "http://alice:p%40ss@gpu1/x", "http://gpu1/x"},
      {"IPv6 host with port", "http://alice:s3cret@[::1]:8000/v1", "http://[::1]:8000/v1"},
      {"IPv6 host with zone", "http://u:p@[fe80::1%25eth0]/", "http://[fe80::1%25eth0]/"},
      {"IPv6 host without user-info", "http://[::1]:8000/a@b", "http://[::1]:8000/a@b"},
      {"@ in the path", "http://gpu1:8000/models/a@b", "http://gpu1:8000/models/a@b"},
      {"@ in the query without a path", "http://gpu1?user=a@b", "http://gpu1?user=a@b"},
      {"@ in the fragment", "http://gpu1#a@b", "http://gpu1#a@b"},
      {"user-info and @ in the path", "http://u:p@gpu1/a@b?c=d@e", "http://gpu1/a@b?c=d@e"},
      {"no scheme", "alice:s3cret@gpu1:8000/v1", "gpu1:8000/v1"},
      {"no scheme, @ in the path", "gpu1:8000/a@b", "gpu1:8000/a@b"},
      {"a malformed scheme", "1h%ttp://u:p@h/", "1h%ttp://h/"},
      {"no scheme, a URL in the query", "u:p@h/x?next=http://a@b/", "h/x?next=http://a@b/"},
      {"other scheme", "socks5h://u:p@proxy:1080", "socks5h://proxy:1080"},
      {"no user-info", "http://127.0.0.1:8000/v1", "http://127.0.0.1:8000/v1"},
      {"a path", "/v1/chat/completions", "/v1/chat/completions"},
      {"not a URL", "no backend configured", "no backend configured"},
      {"empty", "", ""},
      {"just ://", "://", "://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, WithoutUserInfo(c.url));
  }
}

}  // namespace
}  // namespace orvane::platform
