/*
 * Drives PathRouter without a server: requests are built by hand, ServeHTTP is run to its end, and
 * a recording writer keeps the status, headers and body for the checks. The handlers answer with
 * their own name, which in the fixture is the pattern they are registered under, so the body shows
 * which route won. Redirects and 404s come from the router itself and are recognised by status and
 * headers. Registration errors and CleanPath are tested apart from the fixture.
 */
#include "internal/platform/path_router.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/event_loop.h"

namespace orvane::platform {
namespace {

// Records what a handler would have sent.
class RecordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status sticks; 0 means none has been sent yet.
    if (status == 0) status = s;
  }
  Error Write(std::string_view data) override {
    // A body written without a status implies 200, which is why the routing cases see 200 though
    // their handlers never call WriteHeader.
    if (status == 0) status = 200;
    body.append(data);
    return Error();
  }

  Headers header;
  int status = 0;
  std::string body;
};

// A handler that answers with its own name, so a test sees who was chosen.
AsyncHandler named(const std::string& name) {
  // The name lives in the lambda object, not in the coroutine's frame, so the handler must outlive
  // the coroutine it starts; the router's map sees to that.
  return [name](ResponseWriter& w, Request&) -> Awaitable<void> {
    (void)w.Write(name);
    // Makes the lambda a coroutine; without it the body would be a plain function that returns no
    // Awaitable.
    co_return;
  };
}

Request request(const std::string& method, const std::string& path, const std::string& query = "") {
  Request r;
  r.Method = method;
  r.Path = path;
  r.RawQuery = query;
  // Filled in for completeness: the router decides by Method, Path and RawQuery.
  r.Target = query.empty() ? path : path + "?" + query;
  return r;
}

class PathRouterTest : public testing::Test {
 protected:
  void SetUp() override {
    // "/v1/tasks" is registered both as an exact path and as a subtree, while "/v1/sessions/" and
    // "/static/css/" are subtrees alone, so the cases can tell the two kinds apart.
    for (const char* p : {"/health", "/v1/tasks", "/v1/tasks/", "/v1/sessions/", "/v1/", "/static/css/"}) {
      ASSERT_TRUE(router_.Handle(p, named(p)).ok()) << p;
    }
  }

  RecordingWriter serve(const std::string& method, const std::string& path, const std::string& query = "") {
    RecordingWriter w;
    Request r = request(method, path, query);
    // The coroutine holds references to w and r, so it has to finish before this function returns.
    RunToEnd(router_.ServeHTTP(w, r));
    return w;
  }

  PathRouter router_;
};

TEST_F(PathRouterTest, LongestMatchingPatternWinsWhateverTheMethod) {
  struct Case {
    const char* method;
    const char* path;
    const char* handler;
  };
  const Case cases[] = {
      {"GET", "/health", "/health"},
      {"POST", "/health", "/health"},
      {"GET", "/v1/tasks", "/v1/tasks"},
      {"DELETE", "/v1/tasks/", "/v1/tasks/"},
      {"GET", "/v1/tasks/abc", "/v1/tasks/"},
      {"GET", "/v1/tasks/abc/def", "/v1/tasks/"},
      {"GET", "/v1/sessions/x", "/v1/sessions/"},
      {"GET", "/v1/sessions", "/v1/"},  // no exact pattern: the shorter subtree catches it
      {"GET", "/v1/models", "/v1/"},
      {"GET", "/static/css/a.css", "/static/css/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RecordingWriter w = serve(c.method, c.path);
    EXPECT_EQ(200, w.status);
    EXPECT_EQ(c.handler, w.body);
  }
}

TEST_F(PathRouterTest, UnmatchedPathGetsPlainText404) {
  // These paths are already clean, or they would be redirected instead. "/health/" misses because
  // "/health" is exact, "/static/css" because its pattern needs the trailing slash, and "/"
  // because no root subtree is registered.
  for (const char* path : {"/", "/healthz", "/health/", "/v2/tasks", "/static/css", "/static/"}) {
    SCOPED_TRACE(path);
    RecordingWriter w = serve("GET", path);
    EXPECT_EQ(404, w.status);
    EXPECT_EQ("404 page not found\n", w.body);
    EXPECT_EQ("text/plain; charset=utf-8", w.header.Get("Content-Type"));
    EXPECT_EQ("nosniff", w.header.Get("X-Content-Type-Options"));
  }
}

// Cleaning comes before the lookup, so "/a/./b" is redirected to "/a/b" although no route matches
// that. In "/a b/../c?d" the question mark is part of the decoded path and becomes %3F, or the
// client would take "d" for a query.
TEST_F(PathRouterTest, UncleanPathsRedirectPermanentlyToCleanForm) {
  struct Case {
    const char* method;
    const char* path;  // as the server decoded it
    const char* query;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "//v1/tasks", "", "/v1/tasks"},
      {"GET", "/v1//tasks/", "", "/v1/tasks/"},  // trailing slash kept
      {"GET", "/a/./b", "", "/a/b"},
      {"GET", "/a/b/../c", "", "/a/c"},
      {"GET", "/v1/tasks/x/..", "", "/v1/tasks"},
      {"GET", "/v1/tasks/x/../", "", "/v1/tasks/"},
      {"GET", "/../..", "", "/"},
      {"GET", "/./", "", "/"},
      {"GET", "/health/../v1/tasks", "limit=5", "/v1/tasks?limit=5"},
      {"POST", "/v1//tasks", "a=b", "/v1/tasks?a=b"},
      {"GET", "v1/tasks", "", "/v1/tasks"},  // no leading slash
      {"GET", "", "", "/"},
      // Decoded bytes that are not path characters are escaped again.
      {"GET", "/a b/../c?d", "", "/c%3Fd"},
      {"GET", "//x\"<y>", "", "/x%22%3Cy%3E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RecordingWriter w = serve(c.method, c.path, c.query);
    EXPECT_EQ(301, w.status);
    EXPECT_EQ(c.location, w.header.Get("Location"));
    // The POST case gets the status and Location alone: the note and its Content-Type are kept for
    // GET and HEAD.
    if (std::string(c.method) == "GET") {
      EXPECT_EQ("text/html; charset=utf-8", w.header.Get("Content-Type"));
      EXPECT_EQ(std::string("<a href=\"") + c.location + "\">Moved Permanently</a>.\n\n", w.body);
    } else {
      EXPECT_EQ("", w.body);
      EXPECT_FALSE(w.header.Has("Content-Type"));
    }
  }
}

// Two escapings apply in turn. The path "/a&b'" keeps its "&" but turns "'" into %27, and the
// query is appended as it came; the link in the note then has "&", "<" and ">" replaced by
// entities, while the header does not.
TEST_F(PathRouterTest, RedirectNoteEscapesHTML) {
  RecordingWriter w = serve("GET", "//a&b'", "x=<1>");
  EXPECT_EQ("/a&b%27?x=<1>", w.header.Get("Location"));
  EXPECT_EQ("<a href=\"/a&amp;b%27?x=&lt;1&gt;\">Moved Permanently</a>.\n\n", w.body);
}

TEST(PathRouterHandleTest, RejectsBadPatternsAndDuplicates) {
  PathRouter router;
  ASSERT_TRUE(router.Handle("/v1/tasks", named("a")).ok());
  // Not a duplicate of the line before: patterns ending in "/" are kept in a separate map.
  ASSERT_TRUE(router.Handle("/v1/tasks/", named("b")).ok());
  struct Case {
    std::string pattern;
    bool withHandler;
    const char* error;
  };
  const Case cases[] = {
      {"", true, "http: invalid pattern \"\""},
      {"v1/x", true, "http: invalid pattern \"v1/x\""},
      {"/v1//x", true, "http: invalid pattern \"/v1//x\""},
      {"/v1/../x", true, "http: invalid pattern \"/v1/../x\""},
      {"/v1/x", false, "http: nil handler"},
      {"/v1/tasks", true, "http: multiple registrations for /v1/tasks"},
      {"/v1/tasks/", true, "http: multiple registrations for /v1/tasks/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // An empty AsyncHandler stands for the nil handler; its pattern has to be valid, since the
    // pattern is checked first.
    Error err = router.Handle(c.pattern, c.withHandler ? named("x") : AsyncHandler());
    EXPECT_EQ(c.error, err.message());
  }
  // The first registrations still serve.
  RecordingWriter w;
  // A refused registration leaves the existing entry in place, so "a" answers rather than "x".
  Request r = request("GET", "/v1/tasks");
  RunToEnd(router.AsHandler()(w, r));
  EXPECT_EQ("a", w.body);
}

// Dots are special only when they make up a whole segment, so "..a" and "..." stay as names. Going
// above the root stays at "/", and a trailing slash is not doubled there: "/a/../" gives "/".
TEST(CleanPathTest, POSIXCleaningKeepsTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},         {"/", "/"},           {"a", "/a"},       {"/a/", "/a/"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/..", "/"},    {"/a/../", "/"},
      {"/..a/b", "/..a/b"}, {"/a/.../b", "/a/.../b"}, {"/a/b/../../..", "/"}, {"///", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, CleanPath(in)) << in;
}

}  // namespace
}  // namespace orvane::platform
