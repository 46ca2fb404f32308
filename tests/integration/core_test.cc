// Whole-process tests of the service core: routing and probes, request
// identifiers and access lines, the body limit, API-key refusals, the metrics
// text, the command line and start-up failures, orderly stop and the drain,
// and a few rows of HTTP hardening. Each test starts the real gateway.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/testutil/metrics_page.h"
#include "tests/integration/harness.h"
#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// Compared with the whole body, final newline included. The hardening test reuses it for pipelined
// requests, so a change to the probe's bytes shows up in several tests.
const std::string kHealthBody = "{\"status\":\"ok\"}\n";
// This is the router's own text for a path it has no route for. Paths under /v1/ answer with a
// JSON envelope instead, so the two forms must not be mixed up when a case is added.
const std::string kNotFoundBody = "404 page not found\n";
const std::string kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// The metrics page in parts: every family opens with its HELP and TYPE lines.
using testutil::kLatencyHeads;
using testutil::kRequestsHead;
using testutil::kTasksHead;
// An alias rather than a copy. The labelled-counter test copies it into a local string before it
// rewrites the two token rows, so the shared page text stays as it is.
const std::string& kScalarsAtStart = testutil::kZeroScalars;
const std::string& kModelFamiliesHead = testutil::kModelRequestsHead;
// The full page a gateway serves before its first chat request. Tests compare it byte for byte
// with the body, so a metric family added, dropped or moved in the gateway must be matched in
// testutil.
const std::string kMetricsAtStart = testutil::FreshMetricsPage();
// The drain test also expects this text as the stored assistant message, after a restart on the
// same files.
const std::string kMockReply = "Hello from the mock backend.";

std::string gatewayBin() { return BinDir() + "/orvane-gateway"; }

// One logical model "m1" served by the mock backend as `actualModel`.
std::string modelsYaml(const std::string& endpoint, const std::string& actualModel = "mock") {
  // The model name may carry settings for the mock in a query, as in
  // "mock?first_byte_delay_ms=1500", which the drain tests use to hold an answer back for a known
  // time.
  return "models:\n" + ModelYaml("m1", "vllm", actualModel, endpoint);
}

// A configuration file in `dir` for a gateway on host:port with its
// databases under dir/data (or at `sessionDB`).
std::string writeConfig(const TempDir& dir, const std::string& name, int port, const std::string& sessionDB = "",
                        const std::string& host = "127.0.0.1", const std::string& extraServer = "") {
  // When the caller names no session database it goes under dir/data. The key database is not
  // configured here: the gateway and the key tool put auth.db in the same directory, and several
  // tests look for it there.
  const std::string db = sessionDB.empty() ? dir.path() + "/data/sessions.db" : sessionDB;
  // extraServer is pasted into the middle of the server block, so each of its lines needs the
  // two-space indent and a final newline. Without them the storage section that follows would no
  // longer parse as its own block.
  return dir.Write(name, "server:\n  host: \"" + host + "\"\n  port: " + std::to_string(port) + "\n" + extraServer +
                             "storage:\n  session_db: \"sqlite://" + db + "\"\n");
}

// An outcome other than status 200, a refused connection included, counts as not healthy. The port
// override test relies on this to show that the port from the file is not served.
bool healthy(int port) {
  return Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/health", "", {}, 1s).status == 200;
}

// Waits until the gateway in `p` answers /health on `port`, or has ended.
bool waitHealthy(Process& p, int port) {
  // The poll also ends when the process dies, so a gateway that fails at start does not cost the
  // full 15 s. The second Running() then tells the two endings apart, and keeps an answer from
  // some other process on that port from passing for this one.
  return Eventually([&] { return healthy(port) || !p.Running(); }, 15s) && p.Running();
}

// Stdout lines as JSON objects that keep their member order.
std::vector<ordered_json> orderedLines(const Process& p) {
  // The plain json type sorts object members by name. ordered_json keeps them as written, which
  // the access line test needs to check the member order.
  std::vector<ordered_json> out;
  std::istringstream in(p.Stdout());
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw. A line caught half written while the gateway runs is therefore skipped, and a later
    // poll sees it whole.
    auto v = ordered_json::parse(line, nullptr, false);
    if (!v.is_discarded() && v.is_object()) out.push_back(std::move(v));
  }
  return out;
}

// Index of the first line at or after `from` with this event, or -1.
int lineIndex(const std::vector<ordered_json>& lines, const std::string& event, std::size_t from = 0) {
  // The start index lets a caller prove that an event is not repeated: search for it once, then
  // again from the hit plus one, and expect -1.
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].value("event", "") == event) return static_cast<int>(i);
  }
  return -1;
}

// Waits for the access line of the request `match` picks out.
std::optional<ordered_json> waitAccessLine(const Process& p, const std::function<bool(const ordered_json&)>& match) {
  std::optional<ordered_json> found;
  // The result of the wait is dropped because an empty optional already says that no line matched
  // in time. Polling is needed since the client may hold its answer before the log line has been
  // read from the process.
  Eventually(
      [&] {
        // Each round parses the whole output again and takes the first hit, so the match must be
        // narrow enough to tell the wanted request from earlier ones, such as the start-up health
        // checks.
        for (const auto& line : orderedLines(p)) {
          if (line.value("event", "") == "http_request" && match(line)) {
            found = line;
            return true;
          }
        }
        return false;
      },
      5s);
  return found;
}

bool isUUID(const std::string& s) {
  // The literal 4 is the version digit and [89ab] the variant, so this accepts random UUIDs in
  // lower case and rejects other versions. The static keeps the pattern from being compiled again
  // on each call.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// One request written byte for byte on a fresh connection, one answer read.
HttpResponse rawExchange(int port, const std::string& bytes) {
  // The connection closes when this returns, so the helper suits tests that need one answer. Tests
  // that look at reuse or closing of the connection hold a RawConnection themselves.
  RawConnection conn(port);
  conn.Send(bytes);
  return conn.ReadResponse(5s);
}

// The target is written as given, so forms like /v1/%2e%2e/health reach the gateway without being
// cleaned on the client side. Headers are passed without their line ends, and no key is added
// unless the caller passes one.
std::string rawGet(const std::string& target, const std::vector<std::string>& headers = {}) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  return req + "\r\n";
}

// The body in chunked transfer framing, in chunks of `size` bytes.
std::string chunked(const std::string& body, std::size_t size) {
  std::string out;
  // The size must be above zero, or the index would never advance. The last piece may be shorter:
  // 10 bytes in chunks of 4 give pieces of 4, 4 and 2.
  for (std::size_t i = 0; i < body.size(); i += size) {
    const std::string piece = body.substr(i, size);
    std::ostringstream hex;
    // Chunk sizes are hexadecimal on the wire, so a piece of 65536 bytes is announced as 10000.
    hex << std::hex << piece.size();
    out += hex.str() + "\r\n" + piece + "\r\n";
  }
  // The chunk of size zero followed by a blank line ends the body. Without it the gateway would
  // keep waiting for more.
  return out + "0\r\n\r\n";
}

// A chat request for m1 whose serialised form is exactly `size` bytes.
std::string chatBodyOfSize(std::size_t size) {
  const std::string head = "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"";
  const std::string tail = "\"}]}";
  // The head is 52 bytes and the tail 4, so a size of 1048576 gets 1048520 letters of filler. The
  // subtraction is unsigned: a size below 56 would wrap to a huge count and the string constructor
  // would throw.
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Produces the form the expiry column takes in these tests, such as "2000-01-01 00:00:00". It
// holds whole seconds, so an offset of 4 s can come out up to a second short.
std::string utcPlus(std::chrono::seconds offset) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  // The broken-down time must be UTC. With local time an expiry a few seconds ahead would be off
  // by the zone's whole offset.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

int runTool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  Process tool(argv);
  const auto status = tool.Wait(10s);
  if (out) *out = tool.Stdout();
  // A run that yields no exit status within 10 s is reported as -1, so callers that expect 0 fail
  // on a hang just as they do on an error. The output is copied out before that, even for a failed
  // run.
  return status.value_or(-1);
}

// Stops the gateway and checks that it came through the test whole: still
// running, status 0 on the stop signal, and nothing on standard error (where a
// sanitizer report would land).
void expectCleanStop(Process& p) {
  // A fatal assertion in a helper leaves the helper and not the calling test. The failure is still
  // recorded, and the signal and wait below are skipped for a process that has already ended.
  ASSERT_TRUE(p.Running()) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(0, p.Wait(10s));
  // Read after the wait, so that output written during shutdown is included.
  EXPECT_EQ("", p.Stderr());
}

// ---------------------------------------------------------------------------
// Probes and routing

TEST(CoreRoutingTest, HealthAnswersOkForAnyMethodWithOrWithoutKey) {
  Gateway gw("");
  // The probe looks at neither the method nor the key, so all eight combinations must give the
  // same status, type and body.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    for (bool withKey : {false, true}) {
      SCOPED_TRACE(std::string(method) + (withKey ? " with key" : " without key"));
      std::vector<std::string> headers;
      if (withKey) headers.push_back(gw.AuthHeader());
      const auto resp = Http(method, gw.url("/health"), "", headers);
      EXPECT_EQ(200, resp.status);
      EXPECT_EQ("application/json", resp.Header("Content-Type"));
      EXPECT_EQ(kHealthBody, resp.body);
    }
  }
  expectCleanStop(gw.process());
}

TEST(CoreRoutingTest, PathsWithoutRouteAreAPlainTextNotFoundOnlyAfterAuthentication) {
  Gateway gw("");
  // Near misses of real routes: a trailing slash, another letter case, a bare prefix and a path
  // below a route. None of them may fall through to the route it resembles.
  for (const char* path : {"/nope", "/health/", "/HEALTH", "/v1", "/metrics/x"}) {
    SCOPED_TRACE(path);
    const auto keyed = gw.Get(path);
    EXPECT_EQ(404, keyed.status);
    EXPECT_EQ("text/plain; charset=utf-8", keyed.Header("Content-Type"));
    EXPECT_EQ(kNotFoundBody, keyed.body);

    // The same path without a key gives 401 instead of 404, which shows that the key check runs
    // before the route lookup and that an anonymous client does not learn which paths exist.
    const auto anonymous = Http("GET", gw.url(path));
    EXPECT_EQ(401, anonymous.status);
    EXPECT_EQ("missing Authorization header", anonymous.Json()["error"]["message"]);
  }
  // Under /v1/ the answer is the API's own error envelope, which clients
  // parse.
  for (const char* path : {"/v1/chat/completions/", "/v1/completions", "/v1/nope/deeper"}) {
    SCOPED_TRACE(path);
    // A chosen identifier makes the envelope predictable, so the whole body can be compared
    // instead of single members.
    const auto keyed = Http("GET", gw.url(path), "", {gw.AuthHeader(), "X-Request-ID: unknown-path"});
    EXPECT_EQ(404, keyed.status);
    EXPECT_EQ("application/json", keyed.Header("Content-Type"));
    // The members come in alphabetical order and the body ends in a newline. The message quotes
    // the requested path as sent, so /v1/chat/completions/ with its trailing slash is not taken
    // for the route without it.
    EXPECT_EQ(std::string(R"({"error":{"code":"NOT_FOUND","message":"no such endpoint: )") + path +
                  R"(","request_id":"unknown-path","type":"invalid_request_error"}})" + "\n",
              keyed.body);
    EXPECT_EQ(401, Http("GET", gw.url(path)).status);
  }
  // A subtree pattern catches the bare prefix too: this is the task handler's
  // answer, not the router's.
  const auto task = gw.Get("/v1/tasks/");
  // The 400 and the message "task not found" tell this answer from the router's, which would be a
  // 404 with "no such endpoint".
  EXPECT_EQ(400, task.status);
  EXPECT_EQ("task not found", task.Json()["error"]["message"]);
  expectCleanStop(gw.process());
}

TEST(CoreRoutingTest, UncleanPathsRedirectPermanentlyToTheirCleanedForm) {
  Gateway gw("");
  struct Case {
    const char* target;
    const char* location;
  };
  // The cases cover doubled slashes, single dots and parent segments. In the encoded one %2e%2e is
  // decoded first, so /v1/../health cleans to /health. The tasks case shows that cleaning comes
  // before the subtree pattern for /v1/tasks/ can claim the path.
  const Case cases[] = {
      {"/v1//models", "/v1/models"},         {"/v1/./models", "/v1/models"},
      {"/v1/%2e%2e/health", "/health"},      {"/v1/tasks/../models", "/v1/models"},
      {"//health", "/health"},               {"/v1/models/.", "/v1/models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Sent raw so that the unclean target reaches the gateway as written and the 301 itself is
    // what is read back.
    const auto keyed = rawExchange(gw.port(), rawGet(c.target, {gw.AuthHeader()}));
    EXPECT_EQ(301, keyed.status);
    EXPECT_EQ(c.location, keyed.Header("Location"));
    // Authentication runs before the route table: no redirect without a key.
    const auto anonymous = rawExchange(gw.port(), rawGet(c.target));
    EXPECT_EQ(401, anonymous.status);
    EXPECT_EQ("", anonymous.Header("Location"));
  }
  expectCleanStop(gw.process());
}

// ---------------------------------------------------------------------------
// Request identifiers and the access line

TEST(CoreRequestIdTest, ClientIdentifierIsEchoedAndSeenByHandlersOtherwiseAFreshUUID) {
  Gateway gw("");
  {
    // A raw connection is used because the spelling of the header name matters here, and a lookup
    // by name would not show it. The client sends X-Request-ID and the answer must spell it
    // X-Request-Id.
    RawConnection conn(gw.port());
    conn.Send(rawGet("/health", {"X-Request-ID: abc"}));
    const auto resp = conn.ReadResponse(5s);
    EXPECT_EQ(200, resp.status);
    // Written in canonical form on the wire.
    EXPECT_NE(std::string::npos, conn.ReadUntil("", 0ms).find("\r\nX-Request-Id: abc\r\n"));
  }
  // The handler's error carries the same identifier as the response header.
  const auto withId = Http("GET", gw.url("/v1/sessions/none"), "", {gw.AuthHeader(), "X-Request-ID: abc"});
  EXPECT_EQ("abc", withId.Header("X-Request-ID"));
  EXPECT_EQ("abc", withId.Json()["error"]["request_id"]);

  // One request fails in a handler and one is answered by a probe, neither with an identifier.
  // Both must get a UUID, and not the same one.
  const auto first = Http("GET", gw.url("/v1/sessions/none"), "", {gw.AuthHeader()});
  const auto second = Http("GET", gw.url("/health"));
  const std::string id = first.Header("X-Request-ID");
  EXPECT_TRUE(isUUID(id)) << id;
  // A handler that made up its own identifier would pass the UUID check but fail here, where the
  // body must repeat the one in the header.
  EXPECT_EQ(id, first.Json()["error"]["request_id"]);
  EXPECT_TRUE(isUUID(second.Header("X-Request-ID"))) << second.Header("X-Request-ID");
  EXPECT_NE(id, second.Header("X-Request-ID"));
  expectCleanStop(gw.process());
}

// The identifier is taken unchanged from the client, so the answer and the log
// line must escape it: a quote must not forge members, invalid UTF-8 must not
// cost the line.
TEST(CoreRequestIdTest, ClientIdentifiersAreEscapedInAnswersAndLogLines) {
  Gateway gw("");
  struct Case {
    std::string sent;
    std::string inEnvelope;  // raw JSON text of the "request_id" value
    std::string decoded;
  };
  const Case cases[] = {
      {"q\",\"event\":\"forged", R"("q\",\"event\":\"forged")", "q\",\"event\":\"forged"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")", "a<b>&c"},
      {"bad\xff\xfeutf", "\"bad\xef\xbf\xbd\xef\xbf\xbdutf\"", "bad\xef\xbf\xbd\xef\xbf\xbdutf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inEnvelope);
    const auto resp = Http("GET", gw.url("/v1/sessions/escapes"), "", {gw.AuthHeader(), "X-Request-ID: " + c.sent});
    EXPECT_EQ(400, resp.status);
    // The header returns the bytes exactly as sent, the invalid ones included. Escaping and
    // replacement apply to the JSON forms alone.
    EXPECT_EQ(c.sent, resp.Header("X-Request-ID"));
    EXPECT_EQ(R"({"error":{"code":"INVALID_REQUEST","message":"session not found","request_id":)" + c.inEnvelope +
                  R"(,"type":"invalid_request_error"}})" + "\n",
              resp.body);
    // The search uses the decoded identifier. If the quote had ended the string early, the parsed
    // member would be just "q", nothing would match, and the wait would run out.
    const auto line = waitAccessLine(gw.process(), [&](const ordered_json& l) {
      return l.value("request_id", "") == c.decoded;
    });
    ASSERT_TRUE(line.has_value()) << gw.process().Stdout();
    EXPECT_EQ("http_request", (*line)["event"]);
  }
  expectCleanStop(gw.process());
}

// Every line carries the request's identifier: the client's, or the one the
// gateway made and answered in X-Request-ID.
TEST(CoreRequestIdTest, AccessLineHasFixedMemberOrderAndTheRequestsIdentifier) {
  Gateway gw("");
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::string> headers;
    std::string path;
    int status;
    std::string requestID;  // empty: the client sent none, the answer's header names it
    std::string length = "0";  // declared body length; no body is sent
  };
  // The rows end at different stages: a probe, the router, the key check, the path redirect and
  // the body limit. A request must be logged in the same way wherever it was stopped.
  const Case cases[] = {
      {"probe with query", "GET", "/health?probe=1", {"X-Request-ID: log-probe"}, "/health", 200, "log-probe"},
      {"unknown path, no id", "POST", "/nope-logged", {gw.AuthHeader()}, "/nope-logged", 404, ""},
      {"refused", "GET", "/v1/models", {"X-Request-ID: log-refused"}, "/v1/models", 401, "log-refused"},
      {"redirect", "DELETE", "/v1//log-redirect", {gw.AuthHeader()}, "/v1//log-redirect", 301, ""},
      {"over the body limit", "POST", "/v1/limit-logged", {gw.AuthHeader(), "X-Request-ID: log-limit"},
       "/v1/limit-logged", 400, "log-limit", std::to_string(20 * 1048576 + 1)},
  };
  // A date and time with an optional fraction of one to nine digits and either Z or a numeric
  // offset, so the test does not depend on the machine's time zone.
  static const std::regex timestamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is declared even for GET. In the last row it is 20 * 1048576 + 1 = 20971521 and
    // no body follows, so the answer has to come from the declaration alone.
    std::string req =
        c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + c.length + "\r\n";
    for (const auto& h : c.headers) req += h + "\r\n";
    const auto resp = rawExchange(gw.port(), req + "\r\n");
    ASSERT_EQ(c.status, resp.status);
    // When the client sent none, the expected value comes from the answer itself, so the UUID
    // pattern is what tests it. The value is then used to find the log line, which ties the two
    // together.
    const std::string requestID = c.requestID.empty() ? resp.Header("X-Request-ID") : c.requestID;
    EXPECT_EQ(requestID, resp.Header("X-Request-ID"));
    if (c.requestID.empty()) EXPECT_TRUE(isUUID(requestID)) << requestID;

    // The wait for start-up also asks "/health": pick the line by
    // path and identifier.
    const auto line = waitAccessLine(gw.process(), [&](const ordered_json& l) {
      // The check for "extra" comes first because indexing a constant object by a name it lacks is
      // not allowed. The logged path has no query, so /health?probe=1 is found as /health, while
      // the redirect row is logged under its uncleaned path.
      return l.contains("extra") && l["extra"].value("path", "") == c.path &&
             l.value("request_id", "") == requestID;
    });
    ASSERT_TRUE(line.has_value()) << gw.process().Stdout();
    const std::vector<std::string> members = {"timestamp", "level", "event", "message", "request_id", "extra"};
    // Comparing the lists of names checks two things at once: that no member is missing or added,
    // and that their order is as listed.
    EXPECT_EQ(members, MemberOrder(*line));
    EXPECT_TRUE(std::regex_match((*line)["timestamp"].get<std::string>(), timestamp)) << (*line)["timestamp"];
    EXPECT_EQ("INFO", (*line)["level"]);
    EXPECT_EQ("http_request", (*line)["event"]);
    EXPECT_EQ("http request", (*line)["message"]);
    EXPECT_EQ(requestID, (*line)["request_id"]);
    const ordered_json& extra = (*line)["extra"];
    EXPECT_EQ((std::vector<std::string>{"duration_ms", "method", "path", "status"}), MemberOrder(extra));
    EXPECT_TRUE(extra["duration_ms"].is_number_integer());
    EXPECT_EQ(c.method, extra["method"]);
    EXPECT_EQ(c.status, extra["status"]);
  }
  expectCleanStop(gw.process());
}

// ---------------------------------------------------------------------------
// Body limit

class CoreBodyLimitTest : public ::testing::Test {
 protected:
  // The mock is built first, since the gateway's configuration needs its address. The last
  // argument lands in the server block, so it carries that block's indent, and it lowers the limit
  // to 1 MiB to keep the test bodies small.
  CoreBodyLimitTest() : gw_(modelsYaml(mock_.url()), {GatewayKey{}}, "  max_request_body_mb: 1\n") {}

  // The framing argument is a whole header line without its line end, either a Content-Length or a
  // Transfer-Encoding. The caller picks it freely, so the declared size need not match what is
  // sent afterwards.
  std::string head(const std::string& path, const std::string& framing, bool withKey) const {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      framing + "\r\nX-Request-ID: limit-test\r\n";
    if (withKey) req += gw_.AuthHeader() + "\r\n";
    return req + "\r\n";
  }

  // Sends the head and the body from a second thread while the answer is read,
  // so that an early answer is not lost to a reset.
  HttpResponse exchange(const std::string& head, const std::string& body) {
    RawConnection conn(gw_.port());
    conn.Send(head);
    std::thread sender([&] { conn.Send(body); });
    HttpResponse resp = conn.ReadResponse(20s);
    // The thread holds references to the connection and the body, so it must end before either
    // goes out of scope. A thread that is still joinable when destroyed would also end the test
    // program.
    sender.join();
    return resp;
  }

  // TearDown runs even after a fatal assertion in the test body, so each test of this fixture also
  // checks that the gateway survived and stops in order.
  void TearDown() override { expectCleanStop(gw_.process()); }

  // Members are built in the order of declaration and destroyed in reverse. The mock must stay
  // above the gateway, whose initialiser reads its address and whose requests go to it.
  MockBackend mock_;
  Gateway gw_;
};

TEST_F(CoreBodyLimitTest, DeclaredLengthOverTheLimitIsRefusedBeforeTheHandlerButAfterAuthentication) {
  // 1048577 bytes, one more than the limit. The other edge, a body of exactly 1048576 bytes, is
  // covered by the test for bodies that pass.
  const std::string over = "Content-Length: " + std::to_string(1048576 + 1);
  // Unlike a handler's error this body has no request_id, no type and no final newline. The
  // identifier is found in the response header instead, which the loop checks separately.
  const std::string refusal = R"({"error":{"code":"INVALID_REQUEST","message":"request body exceeds 1MB limit"}})";
  struct Case {
    const char* path;
    bool withKey;
    int status;
  };
  // The last two rows pin the order of the checks. Without a key the chat path gives 401 although
  // the length is too large, so the key is checked first. /health skips that check and then meets
  // the limit.
  const Case cases[] = {
      {"/v1/chat/completions", true, 400},
      {"/health", false, 400},  // exempt from the key, not from the limit
      {"/v1/chat/completions", false, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.withKey ? " with key" : " without key"));
    // Only the head is sent: the declared length alone decides.
    const auto resp = rawExchange(gw_.port(), head(c.path, over, c.withKey));
    EXPECT_EQ(c.status, resp.status);
    EXPECT_EQ("application/json", resp.Header("Content-Type"));
    EXPECT_EQ("limit-test", resp.Header("X-Request-ID"));  // every answer names its request
    if (c.status == 400) {
      EXPECT_EQ(refusal, resp.body);
    } else {
      EXPECT_EQ("missing Authorization header", resp.Json()["error"]["message"]);
    }
  }
  // The backend's own counter shows that no refused request was passed on, which the status codes
  // alone could not prove.
  EXPECT_EQ(0, mock_.Stats()["chat_requests"]);
}

TEST(CoreDefaultBodyLimitTest, AnExplicitZeroLimitMeansTwentyMiB) {
  // A configured 0 stands for the default and neither for no limit nor for refusing all bodies.
  // The length sent is 20971521, one byte over, and the message must name 20MB.
  Gateway gw("", {GatewayKey{}}, "  max_request_body_mb: 0\n");
  const std::string head = "POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + gw.AuthHeader() +
                           "\r\nContent-Length: " + std::to_string(20 * 1048576 + 1) + "\r\n\r\n";
  const auto resp = rawExchange(gw.port(), head);
  EXPECT_EQ(400, resp.status);
  EXPECT_EQ(R"({"error":{"code":"INVALID_REQUEST","message":"request body exceeds 20MB limit"}})", resp.body);
  expectCleanStop(gw.process());
}

TEST_F(CoreBodyLimitTest, BodiesUpToTheLimitPassAndChunkedBodiesMeetItWhileRead) {
  // Exactly at the limit, 1048576 bytes, must pass. A comparison that refused a length equal to
  // the limit would fail here.
  const std::string exact = chatBodyOfSize(1048576);
  auto resp = exchange(head("/v1/chat/completions", "Content-Length: " + std::to_string(exact.size()), true), exact);
  EXPECT_EQ(200, resp.status) << resp.body;
  EXPECT_EQ(kMockReply, resp.Json()["choices"][0]["message"]["content"]);

  const std::string half = chatBodyOfSize(512 * 1024);
  // 524288 bytes go out as eight chunks of 65536. No total is declared, so this also shows that a
  // chunked body is accepted as such while it stays under the limit.
  resp = exchange(head("/v1/chat/completions", "Transfer-Encoding: chunked", true), chunked(half, 65536));
  EXPECT_EQ(200, resp.status) << resp.body;

  // Well-formed JSON, but twice the limit: reading it fails at the limit.
  const std::string twice = chatBodyOfSize(2 * 1048576);
  // A chunked request has no length to refuse up front, so the limit is met while the handler
  // reads. That is why the message is "invalid JSON body" with the handler's full envelope, and
  // not the text about the 1MB limit.
  resp = exchange(head("/v1/chat/completions", "Transfer-Encoding: chunked", true), chunked(twice, 65536));
  EXPECT_EQ(400, resp.status);
  EXPECT_EQ(R"({"error":{"code":"INVALID_REQUEST","message":"invalid JSON body","request_id":"limit-test",)"
            R"("type":"invalid_request_error"}})" "\n",
            resp.body);
  // Two, for the exact and the half-size body. The oversized one must not have reached the
  // backend.
  EXPECT_EQ(2, mock_.Stats()["chat_requests"]);
}

// ---------------------------------------------------------------------------
// API keys

// A refused key's answer names the request like every other answer: the
// client's identifier, or a fresh one, in the body and in X-Request-ID.
TEST(CoreAuthTest, RefusalsCarryTheEnvelopeWithTheRequestsIdentifier) {
  Gateway gw("");
  const std::string key = gw.keys().at(0);
  const std::string badFormat = "invalid Authorization format, expected Bearer \\u003capi_key\\u003e";
  struct Case {
    std::string authorization;  // header line; empty: none sent
    std::string message;        // as written in the JSON body
  };
  // The rows show how the header is split. The scheme is case-sensitive, so "bearer" is a format
  // error. One blank separates it from the key, so with two blanks the second becomes part of the
  // key, which is then well formed but unknown.
  const Case cases[] = {
      {"", "missing Authorization header"},
      {"Authorization;", "missing Authorization header"},  // present but empty
      {"Authorization: bearer " + key, badFormat},
      {"Authorization: Basic " + key, badFormat},
      {"Authorization: Bearer", badFormat},
      {"Authorization: Bearer" + key, badFormat},
      // Blanks around a header value are not part of it, so a lone blank after
      // the scheme leaves the scheme alone, not an empty key.
      {"Authorization: Bearer ", badFormat},
      {"Authorization: Bearer  " + key, "invalid API key"},
      {"Authorization: Bearer orv-unknown", "invalid API key"},
      {"Authorization: Bearer " + key + "x", "invalid API key"},
  };
  // Holds the identifiers seen so far and doubles as the request counter, since each round inserts
  // one new value.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    for (const bool clientID : {true, false}) {
      SCOPED_TRACE(c.authorization + (clientID ? " with the client's id" : " without"));
      std::vector<std::string> headers;
      // The number is the set's size before this round's insert. Rounds with and without a client
      // identifier alternate, so the names run client-0, client-2, client-4 and so on.
      if (clientID) headers.push_back("X-Request-ID: client-" + std::to_string(seen.size()));
      if (!c.authorization.empty()) headers.push_back(c.authorization);
      const auto resp = Http("GET", gw.url("/v1/models"), "", headers);
      EXPECT_EQ(401, resp.status);
      EXPECT_EQ("application/json", resp.Header("Content-Type"));
      const std::string id = resp.Json()["error"].value("request_id", "");
      EXPECT_EQ(resp.Header("X-Request-ID"), id);
      if (clientID) {
        // This must stay ahead of the insert below, which changes the size and with it the
        // expected number.
        EXPECT_EQ("client-" + std::to_string(seen.size()), id);
      } else {
        EXPECT_TRUE(isUUID(id)) << resp.body;
      }
      EXPECT_TRUE(seen.insert(id).second) << "identifier repeated: " << id;
      EXPECT_EQ(R"({"error":{"code":"AUTH_FAILED","message":")" + c.message + R"(","request_id":")" + id +
                    R"(","type":"invalid_request_error"}})" + "\n",
                resp.body);
    }
  }
  // The refusals have not harmed the gateway or its key: a correct request still passes
  // afterwards.
  EXPECT_EQ(200, gw.Get("/v1/models").status);
  expectCleanStop(gw.process());
}

TEST(CoreAuthTest, OnlyTheThreeProbePathsThemselvesAreExempt) {
  Gateway gw("");
  // The query is not part of the comparison, so /health?x=1 is exempt as well. The status is
  // checked for not being 401 rather than for 200, because the test is about the key check and not
  // about what the probes report.
  for (const char* path : {"/health", "/ready", "/metrics", "/health?x=1"}) {
    SCOPED_TRACE(path);
    const auto resp = Http("GET", gw.url(path));
    EXPECT_NE(401, resp.status);
    EXPECT_EQ(std::string::npos, resp.body.find("AUTH_FAILED"));
  }
  // The exemption compares the whole path exactly. A trailing slash or a capital letter is enough
  // to need a key again.
  for (const char* path : {"/health/", "/ready/", "/metrics/", "/Health", "/v1/models", "/v1/sessions", "/"}) {
    SCOPED_TRACE(path);
    const auto resp = Http("GET", gw.url(path));
    EXPECT_EQ(401, resp.status);
    EXPECT_EQ("missing Authorization header", resp.Json()["error"]["message"]);
  }
  expectCleanStop(gw.process());
}

TEST(CoreAuthTest, KeyChangesWhileRunningTakeEffectWithinTwoSecondsAndExpiryAtEachRequest) {
  GatewayKey normal;
  GatewayKey expired;
  expired.expires = "2000-01-01 00:00:00";
  GatewayKey toDisable;
  GatewayKey expiringSoon;
  // The four seconds must cover the start of the gateway and the first checks below, which still
  // expect this key to work. A much smaller offset would make the test fail on a slow machine.
  expiringSoon.expires = utcPlus(4s);
  // The keys are created in this order, and the tool calls below use their row numbers: --id 3 is
  // the key to disable, keys[2], and --id 1 is the normal one, keys[0]. Reordering the list would
  // aim those calls at other keys.
  auto gw = std::make_unique<Gateway>("", std::vector<GatewayKey>{normal, expired, toDisable, expiringSoon});
  const std::string configPath = gw->ConfigPath();
  const int port = gw->port();
  const std::string keysBin = BinDir() + "/orvane-keys";
  // Built on the port alone and not on the Gateway object, so the same helper also serves the
  // restarted process further down.
  auto status = [&](const std::string& key) {
    return Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/v1/models", "",
                {"Authorization: Bearer " + key})
        .status;
  };
  auto message = [&](const std::string& key) {
    return Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/v1/models", "",
                {"Authorization: Bearer " + key})
        .Json()["error"]
        .value("message", "");
  };
  const std::vector<std::string> keys = gw->keys();
  EXPECT_EQ(200, status(keys[0]));
  // An expired key is refused in the same words as an unknown one, so the client cannot tell the
  // two apart.
  EXPECT_EQ("invalid API key", message(keys[1]));
  EXPECT_EQ(200, status(keys[2]));
  EXPECT_EQ(200, status(keys[3]));

  // Changes another process makes to the key database take effect within
  // 2 s, without a restart: a disabled key, a created one, a deleted one.
  ASSERT_EQ(0, runTool({keysBin, "disable", "--config", configPath, "--id", "3"}));
  // The tool prints the new key on standard output. The newline after it is stripped below,
  // because it would otherwise end up in the Authorization header.
  std::string late;
  ASSERT_EQ(0, runTool({keysBin, "create", "--config", configPath, "--app", "late", "--tenant", "t", "--name", "late"},
                       &late));
  while (!late.empty() && late.back() == '\n') late.pop_back();
  // Both changes must be visible in the same round. Checking them together makes sure that the
  // disabled key and the created one arrive within the one 2 s window.
  EXPECT_TRUE(Eventually([&] { return status(keys[2]) == 401 && status(late) == 200; }, 2s));
  EXPECT_EQ("invalid API key", message(keys[2]));
  ASSERT_EQ(0, runTool({keysBin, "delete", "--config", configPath, "--id", "1"}));
  EXPECT_TRUE(Eventually([&] { return status(keys[0]) == 401; }, 2s));

  // SIGHUP reads the keys again at once, and the process lives on.
  auto reloads = [&] {
    std::size_t n = 0;
    // The comparison yields 0 or 1, so the sum counts the reload lines written so far.
    for (const auto& l : gw->process().JsonLines()) n += l.value("event", "") == "keys_reloaded";
    return n;
  };
  // Counted before the signal, so that reload lines already in the log are not mistaken for the
  // effect of SIGHUP.
  const std::size_t before = reloads();
  gw->process().Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] { return reloads() == before + 1; }, 2s)) << gw->process().Stdout();
  EXPECT_TRUE(gw->process().Running());
  EXPECT_EQ(200, status(late));

  // A key that expires while the gateway runs is refused from then on.
  EXPECT_TRUE(Eventually([&] { return status(keys[3]) == 401; }, 10s));
  EXPECT_EQ("invalid API key", message(keys[3]));

  // The first process must have ended before the next one starts, since both use the same port and
  // database files.
  expectCleanStop(gw->process());
  Process restarted({gatewayBin(), "-config", configPath});
  ASSERT_TRUE(waitHealthy(restarted, port)) << restarted.Stdout() << restarted.Stderr();
  // After the restart the keys come from the database alone. The deleted, disabled and expired
  // keys stay refused and the created one still works, so the changes were stored and not just
  // held in memory.
  EXPECT_EQ("invalid API key", message(keys[0]));
  EXPECT_EQ(200, status(late));
  EXPECT_EQ("invalid API key", message(keys[2]));
  EXPECT_EQ("invalid API key", message(keys[1]));
  expectCleanStop(restarted);
}

// ---------------------------------------------------------------------------
// Metrics

TEST(CoreMetricsTest, ExpositionAfterStartIsTheElevenScalarsAtZeroForAnyMethod) {
  Gateway gw("");
  for (const char* method : {"GET", "POST"}) {
    for (bool withKey : {false, true}) {
      SCOPED_TRACE(std::string(method) + (withKey ? " with key" : " without key"));
      std::vector<std::string> headers;
      if (withKey) headers.push_back(gw.AuthHeader());
      const auto resp = Http(method, gw.url("/metrics"), "", headers);
      EXPECT_EQ(200, resp.status);
      EXPECT_EQ(kMetricsType, resp.Header("Content-Type"));
      // The same page is expected four times in a row. Neither the scrapes themselves nor the
      // health checks made at start may move a counter.
      EXPECT_EQ(kMetricsAtStart, resp.body);
    }
  }
  expectCleanStop(gw.process());
}

TEST(CoreMetricsTest, LabelledCountersComeFirstThenTheScalarsInTheirFixedOrder) {
  MockBackend mock;
  Gateway gw(modelsYaml(mock.url()));
  const auto chat = gw.Chat({{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(200, chat.status) << chat.body;
  // The expected token counts are taken from the answer the client received, so the test checks
  // that the metrics agree with it and does not depend on how the mock counts.
  const auto usage = chat.Json()["usage"];
  std::string scalars = kScalarsAtStart;
  for (const char* direction : {"input", "output"}) {
    // Looks for a row such as "orvane_tokens_input_total 0" and swaps in the real count. The row
    // must exist in the zero page, or the search fails and replace throws.
    const std::string zero = std::string("orvane_tokens_") + direction + "_total 0\n";
    scalars.replace(scalars.find(zero), zero.size(),
                    std::string("orvane_tokens_") + direction + "_total " +
                        std::to_string(usage[std::string(direction) + "_tokens"].get<long>()) + "\n");
  }
  const std::string expected = kRequestsHead + "orvane_requests_total{status=\"ok\"} 1\n" + kTasksHead +
                               "orvane_tasks_total{state=\"completed\"} 1\n" + scalars + kLatencyHeads;
  // The per-model families follow; their durations vary from run to run.
  const std::string page = gw.Metrics();
  // The page is cut where the per-model families begin, because their durations cannot be
  // predicted. What lies before that point is compared exactly.
  const std::size_t modelFamilies = page.find(kModelFamiliesHead);
  ASSERT_NE(std::string::npos, modelFamilies) << page;
  EXPECT_EQ(expected, page.substr(0, modelFamilies));
  // Guards the comparison above: with a count of zero, the replaced row would equal the one from a
  // fresh page and would prove nothing.
  EXPECT_GT(usage["input_tokens"].get<long>(), 0);
  expectCleanStop(gw.process());
}

TEST(CoreMetricsTest, ConfiguredPathNeedsAKeyAndTheDefaultPathIsNoLongerServed) {
  // The exemption from the key belongs to the name /metrics and does not move with the setting, so
  // the page now needs a key at its new path.
  Gateway gw("observability:\n  metrics_path: \"/stats\"\n");
  const auto anonymous = Http("GET", gw.url("/stats"));
  EXPECT_EQ(401, anonymous.status);
  EXPECT_EQ("missing Authorization header", anonymous.Json()["error"]["message"]);

  const auto keyed = gw.Get("/stats");
  EXPECT_EQ(200, keyed.status);
  EXPECT_EQ(kMetricsType, keyed.Header("Content-Type"));
  EXPECT_EQ(kMetricsAtStart, keyed.body);

  // "/metrics" stays exempt from the key but has no route any more.
  for (bool withKey : {true, false}) {
    SCOPED_TRACE(withKey ? "with key" : "without key");
    std::vector<std::string> headers;
    if (withKey) headers.push_back(gw.AuthHeader());
    const auto resp = Http("GET", gw.url("/metrics"), "", headers);
    // A 404 without a key shows that the request passed the key check and then found no route. A
    // 401 here would mean that the exemption had gone too.
    EXPECT_EQ(404, resp.status);
    EXPECT_EQ(kNotFoundBody, resp.body);
  }
  expectCleanStop(gw.process());
}

// ---------------------------------------------------------------------------
// Process lifecycle

TEST(CoreLifecycleTest, StopSignalEndsTheIdleProcessInOrderWithStatusZero) {
  struct Case {
    int sig;
    const char* description;
  };
  // Each signal needs a gateway of its own, since the first one ends the process. The description
  // is the signal's name as the shutdown line must report it.
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.description);
    Gateway gw("");
    gw.process().Signal(c.sig);
    ASSERT_EQ(0, gw.process().Wait(5s));
    EXPECT_EQ("", gw.process().Stderr());

    const auto lines = orderedLines(gw.process());
    const int starting = lineIndex(lines, "startup");
    const int listening = lineIndex(lines, "listening");
    const int shutdown = lineIndex(lines, "shutdown");
    const int stopped = lineIndex(lines, "stopped");
    // Index 0 means that the startup line is the first JSON line of all, ahead of anything logged
    // while the databases are opened.
    ASSERT_EQ(0, starting) << gw.process().Stdout();
    EXPECT_EQ("orvane gateway starting", lines[starting]["message"]);
    EXPECT_EQ(gw.ConfigPath(), lines[starting]["extra"]["config_path"]);
    EXPECT_EQ(gw.port(), lines[starting]["extra"]["server_port"]);
    ASSERT_GT(listening, starting);
    EXPECT_EQ("server listening", lines[listening]["message"]);
    EXPECT_EQ("127.0.0.1", lines[listening]["extra"]["host"]);
    EXPECT_EQ(gw.port(), lines[listening]["extra"]["port"]);

    ASSERT_GT(shutdown, listening);
    EXPECT_EQ("received shutdown signal", lines[shutdown]["message"]);
    EXPECT_EQ(c.description, lines[shutdown]["extra"]["signal"]);
    ASSERT_GT(stopped, shutdown);
    EXPECT_EQ("server stopped", lines[stopped]["message"]);
    EXPECT_EQ("INFO", lines[stopped]["level"]);
    EXPECT_EQ(-1, lineIndex(lines, "shutdown_error"));
    // Serving ends because of the stop itself, which is no failure.
    EXPECT_EQ(-1, lineIndex(lines, "server_error")) << gw.process().Stdout();
  }
}

TEST(CoreLifecycleTest, CommandLineMistakesAndHelp) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.yaml";
  const std::string malformed = dir.Write("malformed.yaml", "server: [1, 2\n");
  const std::string invalid = dir.Write("invalid.yaml", "scheduler:\n  max_running_tasks: -1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrStart;  // must also hold the usage when `usage`
    bool usage;
  };
  // The first three rows fail at reading, parsing and validating, each with its own message and
  // status 1. The row with a missing file and an unknown option gives status 2, so options are
  // parsed before the file is touched. An option written --bogus=1 is reported as -bogus, with one
  // dash and no value.
  const Case cases[] = {
      {{"-config", missing}, 1, "failed to load config from " + missing + ": read config file: ", false},
      {{"-config", malformed}, 1, "failed to load config from " + malformed + ": parse config yaml: ", false},
      {{"-config", invalid},
       1,
       "failed to load config from " + invalid + ": config validation: scheduler.max_running_tasks must be positive\n",
       false},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n", true},
      {{"-config", missing, "--bogus=1"}, 2, "flag provided but not defined: -bogus\n", true},
      {{"-config"}, 2, "", true},  // the option without its value
      {{"-h"}, 0, "", true},
      {{"-help"}, 0, "", true},
      {{"--help"}, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {gatewayBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    ASSERT_EQ(c.status, p.Wait(5s));
    EXPECT_EQ("", p.Stdout());
    const std::string err = p.Stderr();
    EXPECT_EQ(0u, err.find(c.stderrStart)) << err;
    if (c.usage) {
      EXPECT_NE(std::string::npos, err.find("-config")) << err;
      EXPECT_NE(std::string::npos, err.find("path to config file")) << err;
    } else {
      // Exactly one line.
      EXPECT_EQ(err.size() - 1, err.find('\n')) << err;
    }
  }
}

TEST(CoreLifecycleTest, ConfigPathComesFromTheOptionThenTheEnvironmentThenTheDefault) {
  TempDir dir;
  const int port = FreePort();
  const std::string valid = writeConfig(dir, "valid.yaml", port);
  // A path that cannot be loaded is used on purpose as the environment value where the option
  // should win. If the environment were preferred, the process would fail to start.
  const std::string missing = dir.path() + "/missing.yaml";
  // The default path is relative to the working directory.
  std::filesystem::create_directories(dir.path() + "/configs");
  writeConfig(dir, "configs/config.yaml", port);
  TempDir empty;
  // The shell changes directory and then replaces itself with the gateway through exec. The
  // signals and the exit status therefore belong to the gateway and not to a shell around it.
  // Arguments are put in single quotes, so they must not contain one.
  auto inDir = [&](const std::string& cwd, const std::vector<std::string>& args) {
    std::string cmd = "cd '" + cwd + "' && exec '" + gatewayBin() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    return std::vector<std::string>{"/bin/sh", "-c", cmd};
  };
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string env;
    std::string usedPath;
    bool starts;
  };
  const Case cases[] = {
      {"environment", {gatewayBin()}, "ORVANE_CONFIG_PATH=" + valid, valid, true},
      {"option wins", {gatewayBin(), "-config", valid}, "ORVANE_CONFIG_PATH=" + missing, valid, true},
      {"option with equals", {gatewayBin(), "--config=" + valid}, "ORVANE_CONFIG_PATH=" + missing, valid, true},
      {"default", inDir(dir.path(), {}), "ORVANE_CONFIG_PATH=", "configs/config.yaml", true},
      {"default missing", inDir(empty.path(), {}), "ORVANE_CONFIG_PATH=", "configs/config.yaml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(c.argv, {c.env});
    if (!c.starts) {
      ASSERT_EQ(1, p.Wait(5s));
      // The message names the path that was tried, so even a failed start shows that the default
      // was chosen.
      EXPECT_EQ(0u, p.Stderr().find("failed to load config from " + c.usedPath + ": read config file: "))
          << p.Stderr();
      continue;
    }
    ASSERT_TRUE(waitHealthy(p, port)) << p.Stdout() << p.Stderr();
    const auto lines = orderedLines(p);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(c.usedPath, lines[0]["extra"]["config_path"]);
    // The cases share one port, so each process has to be gone before the next one starts.
    expectCleanStop(p);
  }
}

TEST(CoreLifecycleTest, EnvironmentOverridesPortDatabaseDirectoryAndLogLevel) {
  TempDir dir;
  const int filePort = FreePort();
  const int envPort = FreePort();
  const std::string config = writeConfig(dir, "config.yaml", filePort);
  const std::string envDB = dir.path() + "/envdb";
  {
    Process p({gatewayBin(), "-config", config},
              {"ORVANE_SERVER_PORT=" + std::to_string(envPort), "ORVANE_DB_PATH=" + envDB});
    ASSERT_TRUE(waitHealthy(p, envPort)) << p.Stdout() << p.Stderr();
    // The value from the environment replaces the port in the file and does not add a second
    // listener.
    EXPECT_FALSE(healthy(filePort));
    EXPECT_EQ(envPort, orderedLines(p).at(0)["extra"]["server_port"]);
    EXPECT_TRUE(std::filesystem::exists(envDB + "/auth.db"));
    EXPECT_TRUE(std::filesystem::exists(envDB + "/sessions.db"));
    // The directory from the file must not even be created. The override has to be applied before
    // the databases are opened.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data"));
    expectCleanStop(p);
  }
  {
    // A port that does not parse is ignored; the error level hides every info
    // line, the access lines included.
    Process p({gatewayBin(), "-config", config}, {"ORVANE_SERVER_PORT=90a0", "ORVANE_LOG_LEVEL=ERROR"});
    // Readiness is taken from the health probe, since the "listening" line is an info line and
    // hidden at this level. An answer on filePort also proves that the unusable value 90a0 was
    // passed over in favour of the file.
    ASSERT_TRUE(waitHealthy(p, filePort)) << p.Stdout() << p.Stderr();
    // At the usual level this request would leave an access line, so it gives the level filter
    // something to hide.
    EXPECT_EQ(401, Http("GET", "http://127.0.0.1:" + std::to_string(filePort) + "/v1/models").status);
    expectCleanStop(p);
    for (const auto& line : orderedLines(p)) EXPECT_EQ("ERROR", line["level"]) << line.dump();
    // A search in the raw text also covers output that orderedLines drops because it is not a JSON
    // object.
    EXPECT_EQ(std::string::npos, p.Stdout().find("\"INFO\""));
  }
}

TEST(CoreLifecycleTest, DatabaseDirectoriesAreCreatedWithoutChangingOnesThatExist) {
  TempDir dir;
  // A private directory that exists keeps its mode, whether it holds the
  // databases itself or lies above directories that are still missing.
  const std::string priv = dir.path() + "/private";
  std::filesystem::create_directory(priv);
  std::filesystem::permissions(priv, std::filesystem::perms::owner_all);
  // The first round puts the databases straight into the existing directory. The second needs a
  // and b created below it, where a careless creation of parents could reset the mode of the top
  // one.
  for (const std::string& dbDir : {priv, priv + "/a/b"}) {
    SCOPED_TRACE(dbDir);
    const int port = FreePort();
    const std::string config = writeConfig(dir, "config.yaml", port, dbDir + "/sessions.db");
    Process p({gatewayBin(), "-config", config});
    ASSERT_TRUE(waitHealthy(p, port)) << p.Stdout() << p.Stderr();
    // Checked while the gateway runs, after it has created its files. The mask drops the set-id
    // and sticky bits, so just the nine access bits are compared.
    EXPECT_EQ(std::filesystem::perms::owner_all,
              std::filesystem::status(priv).permissions() & std::filesystem::perms::all);
    EXPECT_TRUE(std::filesystem::exists(dbDir + "/auth.db"));
    EXPECT_TRUE(std::filesystem::exists(dbDir + "/sessions.db"));
    expectCleanStop(p);
  }
}

// The permission bits of `path`, or -1 when it does not exist.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask keeps the set-id and sticky bits as well as the nine access bits, so an expected 0700
  // means that none of these extra bits is set.
  return static_cast<int>(st.st_mode & 07777);
}

// The databases hold conversation text and key hashes: whoever creates them,
// the gateway or the key tool, makes them and their directories owner-only,
// and SQLite's -wal and -shm files follow the database file.
TEST(CoreLifecycleTest, NewDatabasesAndTheirDirectoriesAreReadableByTheOwnerOnly) {
  for (const bool byGateway : {true, false}) {
    SCOPED_TRACE(byGateway ? "gateway" : "orvane-keys");
    TempDir dir;
    // Two levels are missing on purpose. Both the database directory and the parent made along the
    // way must come out as 0700.
    const std::string top = dir.path() + "/state";
    const std::string dbDir = top + "/db";
    const std::string config = writeConfig(dir, "config.yaml", FreePort(), dbDir + "/sessions.db");
    std::vector<std::string> dbs = {dbDir + "/auth.db"};
    // Stays empty in the round that uses the key tool. In the other round it keeps the gateway
    // running while the files are examined.
    std::optional<Process> gateway;
    if (byGateway) {
      dbs.push_back(dbDir + "/sessions.db");
      gateway.emplace(std::vector<std::string>{gatewayBin(), "-config", config});
      // Once this line appears the databases have been opened, since a database that cannot be
      // opened stops the start before listening. The files can be checked from here on.
      ASSERT_TRUE(gateway->WaitForOutput("\"listening\"", 15s)) << gateway->Stdout() << gateway->Stderr();
    } else {
      ASSERT_EQ(0, runTool({BinDir() + "/orvane-keys", "create", "--db", dbDir + "/auth.db", "--app", "a",
                            "--tenant", "t", "--name", "n"}));
    }
    EXPECT_EQ(0700, modeOf(top));
    EXPECT_EQ(0700, modeOf(dbDir));
    for (const std::string& db : dbs) {
      EXPECT_EQ(0600, modeOf(db)) << db;
      // SQLite removes them when the last connection closes, so they are
      // looked at while the gateway still runs.
      for (const char* suffix : {"-wal", "-shm"}) {
        const int mode = modeOf(db + suffix);
        // A missing side file is accepted, because the key tool has already closed its connection
        // by now. One that exists must be as private as the database.
        EXPECT_TRUE(mode == -1 || mode == 0600) << db << suffix << " " << std::oct << mode;
      }
    }
    if (gateway) {
      EXPECT_EQ(0600, modeOf(dbDir + "/auth.db-wal")) << "the key database is read at start, in WAL mode";
      // Files the gateway has just made itself must not set off the warning about databases that
      // others can read.
      EXPECT_EQ(-1, lineIndex(orderedLines(*gateway), "database_permissions"));
      expectCleanStop(*gateway);
    }
  }
}

// A database made readable by others before (or by hand) is not changed
// behind the operator's back, but reported once at start.
TEST(CoreLifecycleTest, ExistingDatabaseReadableByOthersKeepsItsModeAndIsReportedOnce) {
  TempDir dir;
  const std::string dbDir = dir.path() + "/data";
  // The mode a new directory gets depends on the umask, so it is set explicitly right after. The
  // same holds for the database file below.
  std::filesystem::create_directory(dbDir);
  ::chmod(dbDir.c_str(), 0755);
  const std::string sessions = dbDir + "/sessions.db";
  dir.Write("data/sessions.db", "");  // an empty file is an empty database
  ASSERT_EQ(0, ::chmod(sessions.c_str(), 0644));
  const std::string config = writeConfig(dir, "config.yaml", FreePort(), sessions);

  Process p({gatewayBin(), "-config", config});
  ASSERT_TRUE(p.WaitForOutput("\"listening\"", 15s)) << p.Stdout() << p.Stderr();
  const auto lines = orderedLines(p);
  const int warned = lineIndex(lines, "database_permissions");
  ASSERT_NE(-1, warned) << p.Stdout();
  EXPECT_EQ("WARN", lines[warned]["level"]);
  EXPECT_EQ("database readable by other users", lines[warned]["message"]);
  EXPECT_EQ(sessions, lines[warned]["extra"]["path"]);
  // The mode is logged as a string of four octal digits, which keeps the leading zero an operator
  // expects to see.
  EXPECT_EQ("0644", lines[warned]["extra"]["mode"]);
  EXPECT_EQ(-1, lineIndex(lines, "database_permissions", warned + 1)) << p.Stdout();
  // The warning belongs to the start and comes before the gateway serves. If no "listening" line
  // were found the index would be -1 and this check would fail too.
  EXPECT_LT(warned, lineIndex(lines, "listening"));

  EXPECT_EQ(0644, modeOf(sessions));
  EXPECT_EQ(0755, modeOf(dbDir));
  EXPECT_EQ(0600, modeOf(dbDir + "/auth.db"));  // created now, beside the old one
  expectCleanStop(p);
}

TEST(CoreLifecycleTest, AddressThatCannotBeServedEndsTheProcessWithStatusOneBeforeListening) {
  // Hold a listening socket on one port for the whole test.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind. It is read
  // back with getsockname, which avoids a clash with whatever else runs on the machine.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(holder, 4));
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);

  struct Case {
    const char* name;
    std::string host;
    int port;
    std::vector<std::string> env;
    std::string extraServer = "";
    std::string reasonHas = "";
  };
  // 70000 lies above the largest port, 65535. The value -1 parses as a number and so is taken from
  // the environment, unlike the 90a0 of the override test, which is ignored. In the admin row the
  // main port is free, yet the start must still fail.
  const Case cases[] = {
      {"port in use", "127.0.0.1", taken, {}},
      {"port out of range", "127.0.0.1", 70000, {}},
      {"negative port from the environment", "127.0.0.1", FreePort(), {"ORVANE_SERVER_PORT=-1"}},
      {"host that is no address", "999.0.0.1", FreePort(), {}},
      {"admin port in use", "127.0.0.1", FreePort(), {},
       "  admin_api: true\n  admin_port: " + std::to_string(taken) + "\n",
       "listen tcp 127.0.0.1:" + std::to_string(taken) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Process p({gatewayBin(), "-config", writeConfig(dir, "config.yaml", c.port, "", c.host, c.extraServer)}, c.env);
    ASSERT_EQ(1, p.Wait(10s)) << p.Stdout() << p.Stderr();
    // Once the configuration is loaded, failures go to the log on standard output. Standard error
    // must stay empty, in contrast to the command-line errors.
    EXPECT_EQ("", p.Stderr());
    auto lines = orderedLines(p);
    const int error = lineIndex(lines, "server_error");
    ASSERT_NE(-1, error) << p.Stdout();
    EXPECT_EQ("ERROR", lines[error]["level"]);
    EXPECT_EQ("server error", lines[error]["message"]);
    EXPECT_FALSE(lines[error].value("reason", "").empty());
    EXPECT_NE(std::string::npos, lines[error].value("reason", "").find(c.reasonHas)) << lines[error].dump();
    int errorLines = 0;
    for (const auto& line : lines) errorLines += line["level"] == "ERROR";
    // One cause must give one error line, with no second report from a later stage of the same
    // failed start.
    EXPECT_EQ(1, errorLines) << p.Stdout();
    EXPECT_EQ(-1, lineIndex(lines, "listening"));
    // No "stopped" line either: that event closes an orderly stop and must not appear for a
    // gateway that never served.
    EXPECT_EQ(-1, lineIndex(lines, "stopped"));
  }
  ::close(holder);
}

TEST(CoreLifecycleTest, DatabasesThatCannotBeOpenedOrReadStopStartUp) {
  enum class Setup { kSessionDirUnderAFile, kSessionDBIsADirectory, kKeyRow };
  struct Case {
    const char* name;
    Setup setup;
    std::string sql;  // run on the key database after one key was created
    std::string reasonStart;
  };
  // The key database sits beside the session database and is opened first, so a broken directory
  // is reported by "init auth". When just sessions.db is a directory, auth.db opens and the
  // session store is the one to fail. The key rows show that a single unreadable row stops the
  // start instead of being skipped.
  const Case cases[] = {
      {"session directory under a file", Setup::kSessionDirUnderAFile, "", "init auth: open auth db: "},
      {"session database is a directory", Setup::kSessionDBIsADirectory, "", "init session store: "},
      {"NULL allowed_models", Setup::kKeyRow, "UPDATE api_keys SET allowed_models = NULL",
       "init auth: load api keys: "},
      {"NULL allowed_priorities", Setup::kKeyRow, "UPDATE api_keys SET allowed_priorities = NULL",
       "init auth: load api keys: "},
      {"NULL is_admin", Setup::kKeyRow, "UPDATE api_keys SET is_admin = NULL", "init auth: load api keys: "},
      {"models not an array", Setup::kKeyRow, "UPDATE api_keys SET allowed_models = '{\"m1\":1}'",
       "init auth: load api keys: "},
      {"priorities not numbers", Setup::kKeyRow, "UPDATE api_keys SET allowed_priorities = '[\"P0\"]'",
       "init auth: load api keys: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string sessionDB = dir.path() + "/data/sessions.db";
    if (c.setup == Setup::kSessionDirUnderAFile) {
      dir.Write("afile", "not a directory");
      sessionDB = dir.path() + "/afile/data/sessions.db";
    }
    // This also creates the data directory above it, so the key database can still be opened and
    // the failure falls on the session store.
    if (c.setup == Setup::kSessionDBIsADirectory) std::filesystem::create_directories(sessionDB);
    const std::string config = writeConfig(dir, "config.yaml", FreePort(), sessionDB);
    if (c.setup == Setup::kKeyRow) {
      // The tool creates the database with one valid key, so the statement that follows has a row
      // to spoil. With an empty table the update would change nothing and the gateway would start.
      ASSERT_EQ(0, runTool({BinDir() + "/orvane-keys", "create", "--config", config, "--app", "a", "--tenant", "t",
                            "--name", "n"}));
      ASSERT_EQ(0, runTool({"/usr/bin/sqlite3", dir.path() + "/data/auth.db", c.sql}));
    }
    Process p({gatewayBin(), "-config", config});
    ASSERT_EQ(1, p.Wait(10s)) << p.Stdout();
    const auto lines = orderedLines(p);
    const int failed = lineIndex(lines, "startup_error");
    ASSERT_NE(-1, failed) << p.Stdout();
    EXPECT_EQ("ERROR", lines[failed]["level"]);
    EXPECT_EQ("failed to create server", lines[failed]["message"]);
    const std::string reason = lines[failed].value("reason", "");
    EXPECT_EQ(0u, reason.find(c.reasonStart)) << reason;
    // The text must go on after the known beginning, so that the underlying cause reaches the
    // operator.
    EXPECT_GT(reason.size(), c.reasonStart.size()) << reason;
    EXPECT_EQ(-1, lineIndex(lines, "listening"));
    EXPECT_EQ("", p.Stderr());
  }
}

// A slow answer in flight when the stop signal arrives is finished and stored
// before the process ends; a second signal does not cut the drain short.
TEST(CoreLifecycleTest, DrainFinishesTheAnswerInFlightAndStoresItsSessionAppend) {
  MockBackend mock;
  // The mock holds its first byte back for 1500 ms, which leaves time to send both signals while
  // the answer is still outstanding.
  auto gw = std::make_unique<Gateway>(modelsYaml(mock.url(), "mock?first_byte_delay_ms=1500"));
  const std::string configPath = gw->ConfigPath();
  const std::string auth = gw->AuthHeader();
  const int port = gw->port();

  const auto created =
      Http("POST", gw->url("/v1/sessions"), json{{"application_id", "app1"}}.dump(), {auth});
  ASSERT_EQ(201, created.status) << created.body;
  const std::string sessionID = created.Json()["session_id"];

  HttpResponse answer;
  std::thread client([&] {
    answer = gw->Chat({{"model", "m1"},
                       {"session_id", sessionID},
                       {"messages", {{{"role", "user"}, {"content", "remember me"}}}}});
  });
  // The backend counts the request as active, so it has passed through the gateway. A signal sent
  // earlier might arrive before the request does, and there would be nothing to drain.
  ASSERT_TRUE(Eventually([&] { return mock.Stats().value("active", 0) == 1; }, 5s));
  gw->process().Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  gw->process().Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  // About 400 ms have passed since the first signal, well short of the mock's 1500 ms. The process
  // must still be there, or the answer has been cut off.
  EXPECT_TRUE(gw->process().Running()) << "the drain ended before the answer in flight";
  // The client thread writes the answer, so it must have ended before the answer is read.
  client.join();
  ASSERT_EQ(200, answer.status) << answer.body << answer.error;
  EXPECT_EQ(kMockReply, answer.Json()["choices"][0]["message"]["content"]);
  ASSERT_EQ(0, gw->process().Wait(10s));
  EXPECT_EQ("", gw->process().Stderr());

  const auto lines = orderedLines(gw->process());
  const int shutdown = lineIndex(lines, "shutdown");
  ASSERT_NE(-1, shutdown);
  EXPECT_EQ(-1, lineIndex(lines, "shutdown", shutdown + 1)) << "the second signal was not absorbed";
  int chatLine = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].value("event", "") == "http_request" &&
        lines[i]["extra"].value("path", "") == "/v1/chat/completions") {
      chatLine = static_cast<int>(i);
    }
  }
  // The access line comes after the shutdown line, which proves that the request ended during the
  // drain and not before the signal was handled.
  ASSERT_GT(chatLine, shutdown);
  EXPECT_GE(lines[chatLine]["extra"]["duration_ms"].get<long>(), 1500);
  EXPECT_GT(lineIndex(lines, "stopped"), chatLine);

  // The exchange survived the stop: a new process on the same files reads it.
  Process restarted({gatewayBin(), "-config", configPath});
  ASSERT_TRUE(waitHealthy(restarted, port)) << restarted.Stdout() << restarted.Stderr();
  const auto stored = Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/v1/sessions/" + sessionID, "", {auth});
  ASSERT_EQ(200, stored.status) << stored.body;
  // The user's message and the reply are expected in that order. The explicit array call keeps the
  // outer list an array, while the inner lists of pairs become objects.
  const json expected = json::array({{{"role", "user"}, {"content", "remember me"}},
                                      {{"role", "assistant"}, {"content", kMockReply}}});
  EXPECT_EQ(expected, stored.Json()["Messages"]);
  expectCleanStop(restarted);
}

// With a drain delay, a stop signal first makes /ready fail with "draining"
// while the listener keeps serving and every answer closes its connection, so
// a load balancer takes the gateway out before its requests are drained; a
// request that runs across the delay still completes.
TEST(CoreLifecycleTest, DrainDelayFailsReadinessWhileStillServing) {
  MockBackend mock;
  // The mock's 2500 ms are longer than the 2 s delay. The chat request therefore runs through the
  // whole delay and ends in the drain that follows, which is the case under test.
  Gateway gw(modelsYaml(mock.url(), "mock?first_byte_delay_ms=2500"), {GatewayKey{}}, "  drain_delay_seconds: 2\n");
  // Readiness is confirmed before the signal, so the 503 further down can be put down to the stop.
  ASSERT_EQ(200, Http("GET", gw.url("/ready")).status);

  HttpResponse answer;
  std::thread client([&] { answer = gw.Chat(UserChat("m1")); });
  ASSERT_TRUE(Eventually([&] { return mock.Stats().value("active", 0) == 1; }, 5s));
  const auto signalled = std::chrono::steady_clock::now();
  gw.process().Signal(SIGTERM);
  // The checks below must fall inside the 2 s window, so they start as soon as the log shows that
  // it has begun.
  ASSERT_TRUE(gw.process().WaitForOutput("\"event\":\"draining\"", 5s)) << gw.process().Stdout();

  // Still listening: readiness fails, other answers go out and close.
  const auto ready = Http("GET", gw.url("/ready"));
  EXPECT_EQ(503, ready.status);
  EXPECT_EQ(R"({"status":"not_ready","reasons":["draining"]})", ready.body);
  // The request is written by hand without a Connection header. HTTP/1.1 keeps the connection open
  // by default, so the "close" in the answer is the gateway's own decision.
  RawConnection conn(gw.port());
  ASSERT_TRUE(conn.ok());
  conn.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto health = conn.ReadResponse(5s);
  EXPECT_EQ(200, health.status);
  EXPECT_EQ("close", health.Header("connection"));
  // Reads on until the other side ends the connection or 2 s pass. The header announces the close,
  // and this shows that it takes place.
  conn.ReadAll(2s);
  EXPECT_TRUE(conn.PeerClosed());

  client.join();
  EXPECT_EQ(200, answer.status) << answer.body << answer.error;
  ASSERT_EQ(0, gw.process().Wait(15s));
  // The drain began only after the delay.
  EXPECT_GE(MillisSince(signalled), 2000);
}

// ---------------------------------------------------------------------------
// HTTP hardening at process level

TEST(CoreHardeningTest, AmbiguousOrUnsupportedFramingIsRefusedAndPipelinedRequestsAnswerInOrder) {
  Gateway gw("");
  {
    RawConnection conn(gw.port());
    // The two headers disagree about where the body ends. By Content-Length it is the three bytes
    // of "3" and its line end, and "abc" would begin a second request. By chunked framing it runs
    // to the zero chunk. The request must be refused, not read in either way.
    conn.Send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
              "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(400, conn.ReadResponse(5s).status);
    conn.ReadAll(5s);
    EXPECT_TRUE(conn.PeerClosed()) << "a request smuggling attempt must end the connection";
  }
  {
    RawConnection conn(gw.port());
    // A transfer coding that the gateway does not support is answered with 501 rather than 400,
    // since the request is well formed.
    conn.Send("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc");
    EXPECT_EQ(501, conn.ReadResponse(5s).status);
  }
  {
    RawConnection conn(gw.port());
    // Both requests go out in one write, so the second is already waiting while the first is
    // handled. The identifiers show which answer belongs to which request.
    conn.Send(rawGet("/health", {"X-Request-ID: one"}) + rawGet("/health", {"X-Request-ID: two"}));
    for (const char* id : {"one", "two"}) {
      const auto resp = conn.ReadResponse(5s);
      EXPECT_EQ(200, resp.status);
      EXPECT_EQ(id, resp.Header("X-Request-ID"));
      EXPECT_EQ(kHealthBody, resp.body);
    }
    // The connection stays usable.
    conn.Send(rawGet("/health", {"X-Request-ID: three"}));
    EXPECT_EQ("three", conn.ReadResponse(5s).Header("X-Request-ID"));
    EXPECT_FALSE(conn.PeerClosed());
  }
  expectCleanStop(gw.process());
}

}  // namespace
}  // namespace orvane::testing
