// Whole-process tests of the key admin API: who may use it and on which
// tenant's keys, what a created key may be, that its changes count on the
// main listener at once, the answers to bad requests, and that no listing or
// log line ever shows a key or its digest.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/sha256.h"
#include "tests/integration/helpers.h"
#include "tests/integration/harness.h"

namespace orvane::testing {
namespace {

using nlohmann::json;

// The keys every gateway here starts with; row ids are the index plus one.
enum StartingKey : std::size_t { kAdminAcme, kAdminGlobex, kPlainAcme, kTargetAcme, kTargetGlobex };

// Takes the key by value, so the caller's copy stays as it was and a KeyFor result can be wrapped
// in place.
GatewayKey adminKey(GatewayKey key) {
  key.admin = true;
  return key;
}

// The order must match StartingKey, because key() and the row ids in the tests' paths both rest on
// it: kTargetAcme has index 3, hence /v1/admin/keys/4. Limits matter too: "ops" is held to model
// m1 and priorities 1 and 2, while "ops-globex" has no lists, which gives the creation tests one
// limited and one unlimited creator.
std::vector<GatewayKey> startingKeys() {
  return {adminKey(KeyFor("ops", "acme", "m1", "1,2")), adminKey(KeyFor("ops-globex", "globex")),
          KeyFor("app", "acme"), KeyFor("svc", "acme"), KeyFor("svc-globex", "globex")};
}

// Two models that are never called: the tests only ask which a key may see.
std::string modelsYaml() {
  // Two models are needed so that m2 can stand for one that exists but lies outside the limits of
  // "ops".
  return "models:\n" + ModelYaml("m1", "vllm", "x", "http://127.0.0.1:9") +
         ModelYaml("m2", "vllm", "y", "http://127.0.0.1:9");
}

// With `on` false the admin_api line is left out rather than written as false, so a gateway built
// that way exercises the default. The port is written either way.
std::string adminServerYaml(int adminPort, bool on = true) {
  return std::string(on ? "  admin_api: true\n" : "") + "  admin_port: " + std::to_string(adminPort) + "\n";
}

// A gateway with the admin API on, at a port of its own.
class AdminGateway {
 public:
  // The port is picked first because the gateway's configuration text contains it; gw_ starts with
  // that text, so both have to be ready in this order.
  AdminGateway() : adminPort_(FreePort()), gw_(modelsYaml(), startingKeys(), adminServerYaml(adminPort_)) {}

  Gateway& gw() { return gw_; }
  // Uses at(), so an index outside the starting keys throws instead of reading past the end.
  const std::string& key(std::size_t i) const { return gw_.keys().at(i); }
  // One exchange with the admin API presenting `bearer` ("": no
  // Authorization header).
  HttpResponse Call(const std::string& bearer, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    std::vector<std::string> headers;
    if (!bearer.empty()) headers.push_back("Authorization: Bearer " + bearer);
    return Http(method, "http://127.0.0.1:" + std::to_string(adminPort_) + path, body, headers);
  }
  // Turns a StartingKey index into the key's text and leaves the exchange to Call; keys made
  // during a test have no index and go through Call directly.
  HttpResponse As(std::size_t startingKey, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return Call(key(startingKey), method, path, body);
  }
  // Creates a key as `creator` and returns the answer's document.
  json Create(std::size_t creator, const json& body) {
    // A status other than 201 is recorded as a failure without ending the test, and the parsed
    // body is returned all the same. Callers that depend on the new key check its members or its
    // effect themselves.
    const HttpResponse resp = As(creator, "POST", "/v1/admin/keys", body.dump());
    EXPECT_EQ(201, resp.status) << resp.body;
    return resp.Json();
  }
  // The ids a caller's listing shows, in order.
  std::vector<long> ListedIDs(std::size_t caller) {
    // An answer that is no object, or whose "keys" is no array, gives an empty list, and an entry
    // without an id gives -1. Either way the comparison with the expected ids fails instead of the
    // helper.
    std::vector<long> ids;
    const json doc = As(caller, "GET", "/v1/admin/keys").Json();
    if (!doc.is_object() || !doc["keys"].is_array()) return ids;
    for (const json& k : doc["keys"]) ids.push_back(k.value("id", -1L));
    return ids;
  }
  // The status of a main-listener request made with `key`.
  int MainStatus(const std::string& key, const std::string& path = "/v1/models/m1") {
    // The tests read three answers from this: 200 when the key is accepted and may see the model,
    // 401 when the key is refused, and 404 when the model is outside the key's limits.
    return Http("GET", gw_.url(path), "", {"Authorization: Bearer " + key}).status;
  }

 private:
  // Must stay declared above gw_: members are initialised in declaration order, and gw_'s
  // initialiser reads this port.
  const int adminPort_;
  Gateway gw_;
};

// The error envelope of an answer carries the identifier its header names.
void expectError(const HttpResponse& resp, int status, const std::string& code, const std::string& message = "") {
  // An empty `message` means the text is not compared, for callers that only care about status and
  // code or that check the text in their own way.
  EXPECT_EQ(status, resp.status) << resp.body;
  const json err = ErrorOf(resp);
  EXPECT_EQ(code, err.value("code", ""));
  if (!message.empty()) {
    EXPECT_EQ(message, err.value("message", ""));
  }
  // Checked apart from the equality below, which would also hold if both the header and the member
  // were missing, since each would then read as empty.
  EXPECT_FALSE(resp.Header("x-request-id").empty());
  EXPECT_EQ(resp.Header("x-request-id"), err.value("request_id", ""));
}

// Runs one table against a single gateway, so rows build on each other, then checks the listings
// of both tenants and compares the 404 answers. Key 4 is the target for most rows and key 5 is the
// globex key that acme's admin must not reach.
TEST(AdminAPITest, OnlyAdminKeysManageAndOnlyTheirOwnTenantsKeys) {
  AdminGateway admin;
  const std::string none;
  const std::string unknown = "orv-0000000000000000000000000000000000000000000000000000000000000000";
  const std::string plain = admin.key(kPlainAcme);
  const std::string globex = admin.key(kAdminGlobex);
  const std::string acme = admin.key(kAdminAcme);
  const std::string create = R"({"app_id":"new","name":"n"})";
  const std::string disable = R"({"enabled":false})";
  struct Case {
    const char* name;
    std::string bearer;
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* code;  // empty: a success
  };
  // Refusals first: each would show in the successes below had it changed
  // anything.
  const Case cases[] = {
      {"no key lists", none, "GET", "/v1/admin/keys", "", 401, "AUTH_FAILED"},
      {"no key creates", none, "POST", "/v1/admin/keys", create, 401, "AUTH_FAILED"},
      {"no key deletes", none, "DELETE", "/v1/admin/keys/4", "", 401, "AUTH_FAILED"},
      {"unknown key disables", unknown, "PATCH", "/v1/admin/keys/4", disable, 401, "AUTH_FAILED"},
      {"non-admin lists", plain, "GET", "/v1/admin/keys", "", 403, "PERMISSION_DENIED"},
      {"non-admin creates", plain, "POST", "/v1/admin/keys", create, 403, "PERMISSION_DENIED"},
      {"non-admin disables", plain, "PATCH", "/v1/admin/keys/4", disable, 403, "PERMISSION_DENIED"},
      {"non-admin deletes", plain, "DELETE", "/v1/admin/keys/4", "", 403, "PERMISSION_DENIED"},
      {"other tenant's admin disables", globex, "PATCH", "/v1/admin/keys/4", disable, 404, "NOT_FOUND"},
      {"other tenant's admin deletes", globex, "DELETE", "/v1/admin/keys/4", "", 404, "NOT_FOUND"},
      {"same tenant's admin deletes another tenant's key", acme, "DELETE", "/v1/admin/keys/5", "", 404, "NOT_FOUND"},
      {"same tenant's admin disables", acme, "PATCH", "/v1/admin/keys/4", disable, 200, ""},
      {"same tenant's admin deletes", acme, "DELETE", "/v1/admin/keys/4", "", 204, ""},
  };
  // Row order matters. Key 4 has to survive every refused attempt for the last two rows to work:
  // the disable must still find it and answer 200, and the delete after it answers 204. Moving the
  // delete up would turn the disable into a 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse resp = admin.Call(c.bearer, c.method, c.path, c.body);
    if (*c.code != '\0') {
      expectError(resp, c.status, c.code);
      continue;
    }
    EXPECT_EQ(c.status, resp.status) << resp.body;
    // Only the 200 answer is parsed, as a 204 has no body to read.
    if (c.status == 200) {
      EXPECT_EQ(4, resp.Json().value("id", 0));
      // The default is the opposite of what is expected, so an answer without the member fails
      // instead of passing unnoticed.
      EXPECT_FALSE(resp.Json().value("enabled", true));
    }
  }
  // The table compares codes only; the wording of the refusal is pinned once here.
  expectError(admin.Call(plain, "GET", "/v1/admin/keys"), 403, "PERMISSION_DENIED", "the admin API needs an admin key");

  // Each admin sees its own tenant's keys only; key 4 is gone, key 5 is not.
  EXPECT_EQ((std::vector<long>{1, 3}), admin.ListedIDs(kAdminAcme));
  // Globex owns indexes 1 and 4, hence ids 2 and 5. Key 5 still being listed shows that the delete
  // tried by acme's admin had no effect.
  EXPECT_EQ((std::vector<long>{2, 5}), admin.ListedIDs(kAdminGlobex));

  // Another tenant's key, a deleted one and one never made answer alike.
  std::optional<json> first;
  // These are, in order, a globex key, the key deleted by the table above, and an id no row has. A
  // difference between the answers would tell a caller which ids exist elsewhere.
  for (const char* path : {"/v1/admin/keys/5", "/v1/admin/keys/4", "/v1/admin/keys/999"}) {
    SCOPED_TRACE(path);
    const HttpResponse resp = admin.As(kAdminAcme, "PATCH", path, disable);
    expectError(resp, 404, "NOT_FOUND", "key not found");
    json err = ErrorOf(resp);
    // The identifier belongs to the single request, so it is taken out before the envelopes are
    // compared. The first path's envelope becomes the reference for the other two.
    err.erase("request_id");
    if (!first) first = err;
    EXPECT_EQ(*first, err);
  }
}

// A created key is never broader than its creator: lists it leaves empty take
// the creator's limits, lists it gives must lie within them, and it is never
// an admin key nor another tenant's.
TEST(AdminAPITest, CreatedKeysAreNoBroaderThanTheirCreatorAndNeverAdmin) {
  AdminGateway admin;
  struct Case {
    const char* name;
    std::size_t creator;
    json body;
    int status;
    const char* message;  // of a refusal
    json models, priorities;
  };
  const json base = {{"app_id", "new"}, {"name", "n"}};
  // Returns a copy of `base` with the members of `extra` added or replaced, so `base` remains the
  // same minimal valid body for every row.
  auto with = [&](const json& extra) {
    json b = base;
    b.update(extra);
    return b;
  };
  const Case cases[] = {
      {"limited creator, no lists", kAdminAcme, base, 201, "", {"m1"}, {1, 2}},
      {"limited creator, empty lists", kAdminAcme, with({{"models", json::array()}, {"priorities", json::array()}}),
       201, "", {"m1"}, {1, 2}},
      {"limited creator, subset", kAdminAcme, with({{"models", {"m1"}}, {"priorities", {2}}}), 201, "", {"m1"}, {2}},
      {"own tenant named", kAdminAcme, with({{"tenant_id", "acme"}}), 201, "", {"m1"}, {1, 2}},
      {"unlimited creator, no lists", kAdminGlobex, base, 201, "", json::array(), json::array()},
      {"unlimited creator, any lists", kAdminGlobex, with({{"models", {"m2"}}, {"priorities", {0}}}), 201, "", {"m2"},
       {0}},
      {"a model beyond the creator's", kAdminAcme, with({{"models", {"m1", "m2"}}}), 403,
       "models: the creating key may not use \"m2\"", {}, {}},
      {"a priority beyond the creator's", kAdminAcme, with({{"priorities", {0, 1}}}), 403,
       "priorities: the creating key may not use priority 0", {}, {}},
      {"an admin key", kAdminGlobex, with({{"is_admin", true}}), 403,
       "is_admin: admin keys are made with orvane-keys only", {}, {}},
      {"another tenant", kAdminGlobex, with({{"tenant_id", "acme"}}), 403,
       "tenant_id: an admin key manages its own tenant's keys only", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse resp = admin.As(c.creator, "POST", "/v1/admin/keys", c.body.dump());
    // Every refused row expects the same code, so the table holds only the message. Refused rows
    // skip the checks of a created key's document.
    if (c.status != 201) {
      expectError(resp, c.status, "PERMISSION_DENIED", c.message);
      continue;
    }
    ASSERT_EQ(201, resp.status) << resp.body;
    const json k = resp.Json();
    // Member order is read from the raw body because the json type used here keeps object members
    // sorted by name. "key" is the extra member that only a creation's answer carries.
    EXPECT_EQ((std::vector<std::string>{"id", "app_id", "tenant_id", "name", "models", "priorities", "enabled",
                                        "expires_at", "key"}),
              MemberOrder(resp.body));
    EXPECT_EQ(c.creator == kAdminAcme ? "acme" : "globex", k["tenant_id"]);
    EXPECT_EQ(c.models, k["models"]);
    EXPECT_EQ(c.priorities, k["priorities"]);
    EXPECT_TRUE(k["enabled"].get<bool>());
    // No row gives an expiry, and the answer must say so with an explicit null.
    EXPECT_TRUE(k["expires_at"].is_null());
    const std::string key = k.value("key", "");
    // 4 characters of "orv-" plus 64 more make 68.
    EXPECT_EQ(68u, key.size());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(0u, key.rfind("orv-", 0));
  }
  // Refused creations made nothing: 3 starting keys of acme's plus 4 created.
  EXPECT_EQ(7u, admin.ListedIDs(kAdminAcme).size());

  // The stored limits hold on the main listener, and a created key is no
  // admin key.
  const std::string limited = admin.Create(kAdminAcme, with({{"models", {"m1"}}, {"priorities", {2}}})).value("key", "");
  EXPECT_EQ(200, admin.MainStatus(limited, "/v1/models/m1"));
  // m2 is configured, yet the answer is 404, so the key's limit shows as a missing model and not
  // as a refusal.
  EXPECT_EQ(404, admin.MainStatus(limited, "/v1/models/m2"));
  expectError(admin.Call(limited, "GET", "/v1/admin/keys"), 403, "PERMISSION_DENIED");
}

// What the admin API writes counts for the next request on the main listener,
// without waiting for the key database's poll.
TEST(AdminAPITest, ChangesCountOnTheMainListenerAtOnce) {
  // Follows one key through creation, disabling, enabling and deletion, asking the main listener
  // after each step. The requests are made once with no retry, since waiting would let a change
  // picked up late pass as an immediate one.
  AdminGateway admin;
  const json created = admin.Create(kAdminAcme, {{"app_id", "new"}, {"name", "n"}, {"expires_at", "2030-01-01T02:00:00+02:00"}});
  const std::string key = created.value("key", "");
  const std::string path = "/v1/admin/keys/" + std::to_string(created.value("id", 0));
  // The expiry was sent with a +02:00 offset and comes back in UTC: 02:00 less two hours is 00:00
  // on the same day.
  EXPECT_EQ("2030-01-01T00:00:00Z", created.value("expires_at", ""));
  EXPECT_EQ(200, admin.MainStatus(key));

  const HttpResponse disabled = admin.As(kAdminAcme, "PATCH", path, R"({"enabled":false})");
  ASSERT_EQ(200, disabled.status) << disabled.body;
  EXPECT_FALSE(disabled.Json().value("enabled", true));
  // The same key answered 200 a moment ago, so a listener still holding its earlier state would
  // show up here.
  EXPECT_EQ(401, admin.MainStatus(key));
  const HttpResponse enabled = admin.As(kAdminAcme, "PATCH", path, R"({"enabled":true})");
  ASSERT_EQ(200, enabled.status) << enabled.body;
  EXPECT_TRUE(enabled.Json().value("enabled", false));
  EXPECT_EQ(200, admin.MainStatus(key));
  // The starting keys, made before the admin API wrote anything, keep working.
  EXPECT_EQ(200, admin.MainStatus(admin.key(kPlainAcme)));

  const HttpResponse removed = admin.As(kAdminAcme, "DELETE", path);
  EXPECT_EQ(204, removed.status) << removed.body;
  // A successful delete answers with no body at all.
  EXPECT_EQ("", removed.body);
  EXPECT_EQ(401, admin.MainStatus(key));

  // An expiry already past is stored and honoured like orvane-keys' own.
  const std::string expired =
      admin.Create(kAdminAcme, {{"app_id", "old"}, {"name", "n"}, {"expires_at", "2000-01-01T00:00:00Z"}}).value("key", "");
  // Creation succeeds with 201, and the expiry takes effect when the key is used.
  EXPECT_EQ(401, admin.MainStatus(expired));
  // A separate process given the same configuration lists the keys, so the row it prints shows
  // what was stored and not what the gateway holds in memory.
  Process tool({BinDir() + "/orvane-keys", "list", "--config", admin.gw().ConfigPath()});
  ASSERT_EQ(0, tool.Wait(std::chrono::seconds(10))) << tool.Stderr();
  // The request named no models or priorities, so the row shows the creator's limits, ["m1"] and
  // [1,2]. The match starts at a tab, which leaves whatever comes before the application id
  // unchecked.
  EXPECT_NE(std::string::npos, tool.Stdout().find("\told\tacme\tn\t[\"m1\"]\t[1,2]\t0\t1\t2000-01-01 00:00:00\n"))
      << tool.Stdout();
}

// Sends every row with the key of "ops", an admin, so each refusal comes from the request itself
// and not from a lack of rights. The listing afterwards proves that no row had an effect.
TEST(AdminAPITest, BadRequestsAreRefusedWithClearErrorsAndChangeNothing) {
  AdminGateway admin;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* code;
    const char* message;  // whole text, or a prefix when it ends with ": "
  };
  // Ids that are not plain positive numbers get the same 404 as a missing key: text, zero, a
  // negative, trailing characters, nothing at all, and 99999999999999999999, which is too large
  // for 64 bits. A wrong method on a known path answers 400, while an unknown path answers 404.
  const Case cases[] = {
      {"POST", "/v1/admin/keys", "{", 400, "INVALID_REQUEST", "invalid JSON body: key request: "},
      {"POST", "/v1/admin/keys", "[1]", 400, "INVALID_REQUEST", "invalid JSON body: key request: got list, want object"},
      {"POST", "/v1/admin/keys", R"({"app_id":1,"name":"n"})", 400, "INVALID_REQUEST",
       "invalid JSON body: key request: app_id: got number, want text"},
      {"POST", "/v1/admin/keys", R"({"name":"n"})", 400, "INVALID_REQUEST", "app_id is required"},
      {"POST", "/v1/admin/keys", R"({"app_id":"a","name":""})", 400, "INVALID_REQUEST", "name is required"},
      {"POST", "/v1/admin/keys", R"({"app_id":"a","name":"n","models":"m1"})", 400, "INVALID_REQUEST",
       "invalid JSON body: key request: models: got text, want list"},
      {"POST", "/v1/admin/keys", R"({"app_id":"a","name":"n","models":["m1",""]})", 400, "INVALID_REQUEST",
       "models[1] is empty"},
      {"POST", "/v1/admin/keys", R"({"app_id":"a","name":"n","priorities":[1,7]})", 400, "INVALID_REQUEST",
       "priorities[1]: 7 is not a priority (0 to 4)"},
      {"POST", "/v1/admin/keys", R"({"app_id":"a","name":"n","priorities":[-1]})", 400, "INVALID_REQUEST",
       "priorities[0]: -1 is not a priority (0 to 4)"},
      {"POST", "/v1/admin/keys", R"({"app_id":"a","name":"n","priorities":["P1"]})", 400, "INVALID_REQUEST",
       "invalid JSON body: key request: priorities[0]: got text, want integer"},
      {"POST", "/v1/admin/keys", R"({"app_id":"a","name":"n","expires_at":"2030-01-01 00:00:00"})", 400,
       "INVALID_REQUEST", "expires_at: \"2030-01-01 00:00:00\" is not an RFC 3339 time"},
      {"POST", "/v1/admin/keys", R"({"app_id":"a","name":"n","expires_at":"2030-02-30T00:00:00Z"})", 400,
       "INVALID_REQUEST", "expires_at: \"2030-02-30T00:00:00Z\" is not an RFC 3339 time"},
      {"POST", "/v1/admin/keys", R"({"app_id":"a","name":"n","is_admin":"no"})", 400, "INVALID_REQUEST",
       "invalid JSON body: key request: is_admin: got text, want boolean"},
      {"PATCH", "/v1/admin/keys/3", "{}", 400, "INVALID_REQUEST", "enabled is required"},
      {"PATCH", "/v1/admin/keys/3", R"({"enabled":"false"})", 400, "INVALID_REQUEST",
       "invalid JSON body: key change: enabled: got text, want boolean"},
      {"PATCH", "/v1/admin/keys/abc", R"({"enabled":false})", 404, "NOT_FOUND", "key not found"},
      {"PATCH", "/v1/admin/keys/0", R"({"enabled":false})", 404, "NOT_FOUND", "key not found"},
      {"DELETE", "/v1/admin/keys/-3", "", 404, "NOT_FOUND", "key not found"},
      {"DELETE", "/v1/admin/keys/3x", "", 404, "NOT_FOUND", "key not found"},
      {"DELETE", "/v1/admin/keys/", "", 404, "NOT_FOUND", "key not found"},
      {"DELETE", "/v1/admin/keys/99999999999999999999", "", 404, "NOT_FOUND", "key not found"},
      {"PUT", "/v1/admin/keys", "", 400, "INVALID_REQUEST", "method not allowed"},
      {"GET", "/v1/admin/keys/3", "", 400, "INVALID_REQUEST", "method not allowed"},
      {"GET", "/v1/admin/roles", "", 404, "NOT_FOUND", "no such endpoint: /v1/admin/roles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const HttpResponse resp = admin.As(kAdminAcme, c.method, c.path, c.body);
    // The message is left out here because a row may hold only its beginning; the branches below
    // compare it.
    expectError(resp, c.status, c.code);
    const std::string message = ErrorOf(resp).value("message", "");
    const std::string want = c.message;
    // Used where the rest of the text comes from the JSON parser. For the body "{" the message
    // must start with "invalid JSON body: key request: " and then say something more.
    if (want.ends_with(": ")) {
      EXPECT_EQ(0u, message.rfind(want, 0)) << message;
      EXPECT_GT(message.size(), want.size());
    } else {
      EXPECT_EQ(want, message);
    }
  }
  const json listing = admin.As(kAdminAcme, "GET", "/v1/admin/keys").Json();
  // Three is acme's starting count, ids 1, 3 and 4. One more would mean a bad creation was stored,
  // one fewer that a bad delete went through.
  ASSERT_EQ(3u, listing["keys"].size());
  // The PATCH rows aimed at key 3 would show here had one of them disabled it.
  for (const json& k : listing["keys"]) EXPECT_TRUE(k["enabled"].get<bool>()) << k.dump();
  ExpectStillServing(admin.gw());
}

// No listing, answer but the creation's, or log line holds a key, the key
// without its prefix, or the digest the table stores; every admin action is
// logged with the acting key's application and tenant.
TEST(AdminAPITest, NoListingOrLogLineShowsAKeyOrItsDigestAndEveryActionIsLogged) {
  // Performs seven admin actions, collects the answers that must not show a key, stops the
  // gateway, and then searches those answers and its whole output. The order of the calls is part
  // of the test, as the log is compared line by line at the end.
  AdminGateway admin;
  // A copy, so that the two created keys can be added to the ones searched for.
  std::vector<std::string> keys = admin.gw().keys();
  const json a = admin.Create(kAdminAcme, {{"app_id", "new"}, {"name", "a"}});
  const json b = admin.Create(kAdminGlobex, {{"app_id", "new"}, {"name", "b"}});
  keys.push_back(a.value("key", ""));
  keys.push_back(b.value("key", ""));
  const std::string aPath = "/v1/admin/keys/" + std::to_string(a.value("id", 0));
  ASSERT_EQ(200, admin.As(kAdminAcme, "PATCH", aPath, R"({"enabled":false})").status);

  // Elements of a braced list are evaluated from left to right, so the two listings and the
  // enabling reach the log in this order, which the expected lines below rely on.
  std::vector<HttpResponse> shown = {admin.As(kAdminAcme, "GET", "/v1/admin/keys"),
                                     admin.As(kAdminGlobex, "GET", "/v1/admin/keys"),
                                     admin.As(kAdminAcme, "PATCH", aPath, R"({"enabled":true})")};
  ASSERT_EQ(204, admin.As(kAdminAcme, "DELETE", aPath).status);
  const std::vector<std::string> members = {"id",         "app_id",  "tenant_id", "name",
                                            "models",     "priorities", "enabled", "expires_at"};
  // Listings wrap their entries in a single "keys" member, while the PATCH answer is one bare
  // entry. Both must have exactly the same members, with no "key" among them.
  for (const HttpResponse& resp : shown) {
    ASSERT_EQ(200, resp.status) << resp.body;
    const nlohmann::ordered_json doc = ParseOrdered(resp.body);
    if (doc.contains("keys")) {
      EXPECT_EQ((std::vector<std::string>{"keys"}), MemberOrder(doc));
      for (const auto& entry : doc["keys"]) EXPECT_EQ(members, MemberOrder(entry));
    } else {
      EXPECT_EQ(members, MemberOrder(doc));
    }
  }
  // Stopping the process and waiting for it to exit comes before reading its output, so lines
  // written during shutdown are searched too.
  admin.gw().process().Signal(SIGTERM);
  ASSERT_EQ(0, admin.gw().process().Wait(std::chrono::seconds(15)));
  const std::string log = admin.gw().process().Stdout() + admin.gw().process().Stderr();
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // Guards the searches below: had a creation failed, the key would be empty, substr(4) would
    // throw, and an empty string is found in every text.
    ASSERT_EQ(68u, key.size());
    // For a key "orv-" plus 64 characters this looks for the whole 68, the 64 alone, and the hex
    // SHA-256 of the whole.
    for (const std::string& secret : {key, key.substr(4), platform::SHA256Hex(key)}) {
      for (const HttpResponse& resp : shown) EXPECT_EQ(std::string::npos, resp.body.find(secret));
      EXPECT_EQ(std::string::npos, log.find(secret));
    }
  }

  struct Line {
    std::string action, application, tenant;
    long keyID;  // 0: none
    long status;
  };
  const long aID = a.value("id", 0L);
  // One entry per admin call above, in the order made. An action added to or moved within the
  // calls needs the same change here.
  const Line want[] = {
      {"create_key", "ops", "acme", aID, 201},
      {"create_key", "ops-globex", "globex", b.value("id", 0L), 201},
      {"disable_key", "ops", "acme", aID, 200},
      {"list_keys", "ops", "acme", 0, 200},
      {"list_keys", "ops-globex", "globex", 0, 200},
      {"enable_key", "ops", "acme", aID, 200},
      {"delete_key", "ops", "acme", aID, 204},
  };
  const auto lines = LogEvents(admin.gw(), "admin_action");
  // Fatal, because the loop indexes `want` by the position of the log line and the two must have
  // equal length.
  ASSERT_EQ(std::size(want), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    const json& line = lines[i];
    const json extra = line.value("extra", json::object());
    EXPECT_EQ("INFO", line.value("level", ""));
    EXPECT_EQ("admin action", line.value("message", ""));
    EXPECT_EQ(want[i].action, extra.value("action", ""));
    EXPECT_EQ(want[i].application, line.value("application", ""));
    EXPECT_EQ(want[i].tenant, line.value("tenant_id", ""));
    // A missing key_id reads as 0, which is what the two listings expect as they concern no single
    // key.
    EXPECT_EQ(want[i].keyID, extra.value("key_id", 0L));
    EXPECT_EQ(want[i].status, extra.value("status", 0L));
    EXPECT_FALSE(line.value("request_id", "").empty());
  }
}

// Off unless turned on, and never served on the main port, which answers the
// admin paths as any unknown path.
TEST(AdminAPITest, OffByDefaultAndNeverOnTheMainPort) {
  // Each round starts a gateway of its own with the same keys and models; the setting is the only
  // intended difference.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    const int adminPort = FreePort();
    Gateway gw(modelsYaml(), startingKeys(), adminServerYaml(adminPort, on));
    const HttpResponse admin = Http("GET", "http://127.0.0.1:" + std::to_string(adminPort) + "/v1/admin/keys", "",
                                    {gw.AuthHeader(kAdminAcme)});
    if (on) {
      EXPECT_EQ(200, admin.status) << admin.body;
    } else {
      // A status of 0 with an error text is how a request that got no HTTP answer appears.
      EXPECT_EQ(0, admin.status);  // nothing listens
      EXPECT_FALSE(admin.error.empty());
    }
    // The answer to a path that certainly does not exist serves as the reference for the admin
    // paths.
    const HttpResponse unknown = gw.Get("/v1/no-such-path", kAdminAcme);
    for (const char* path : {"/v1/admin/keys", "/v1/admin/keys/1"}) {
      SCOPED_TRACE(path);
      const HttpResponse main = gw.Get(path, kAdminAcme);
      expectError(main, 404, "NOT_FOUND", std::string("no such endpoint: ") + path);
      // Only status and code are compared with the reference, since the message quotes the path
      // and therefore differs.
      EXPECT_EQ(unknown.status, main.status);
      EXPECT_EQ(ErrorOf(unknown).value("code", ""), ErrorOf(main).value("code", ""));
    }
    const std::size_t starts = on ? 1 : 0;
    // The log is polled for up to five seconds because the line may be captured later than the
    // answers. The count must be exactly one when the API is on and zero when it is off.
    EXPECT_TRUE(Eventually([&] { return LogEvents(gw, "admin_api_start").size() == starts; }, std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace orvane::testing
