/*
 * Tests the narrowing of new keys as a pure function and the key writes against a real database
 * file. The LimitToCreator tests run tables of creator, request and expected outcome. The
 * KeyAdminTest fixture opens an authenticator and a KeyAdmin on the same file and joins them
 * through the change callback, which counts its calls and reloads the authenticator. A test can
 * therefore write through one object and check the effect through the other.
 */
#include "internal/auth/key_admin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/auth/authenticator.h"
#include "internal/auth/key_db.h"
#include "internal/testutil/temp_dir.h"

namespace orvane::auth {
namespace {

// Builds a request with placeholder names. The default empty lists ask for no restriction, which
// is what makes LimitToCreator fill in the creator's.
NewKey newKey(std::string tenant, std::vector<std::string> models = {}, std::vector<std::int64_t> priorities = {}) {
  NewKey key;
  key.AppID = "app";
  key.TenantID = std::move(tenant);
  key.Name = "n";
  key.AllowedModels = std::move(models);
  key.AllowedPriorities = std::move(priorities);
  return key;
}

// The identity that requests are measured against, always of tenant "acme". Its Limits stay unset,
// so a test of rate limits has to fill them in itself.
AppIdentity creator(std::vector<std::string> models, std::vector<std::int64_t> priorities) {
  AppIdentity id;
  id.AppID = "admin-app";
  id.TenantID = "acme";
  id.AllowedModels = std::move(models);
  id.AllowedPriorities = std::move(priorities);
  id.IsAdmin = true;
  return id;
}

// A created key is never broader than its creator: an empty list takes the
// creator's limits (so a limited creator cannot make an unlimited key), a
// given list must lie within them, and only an unlimited creator grants
// everything.
TEST(LimitToCreatorTest, NewKeysStayWithinTheCreatorsLimits) {
  using Models = std::vector<std::string>;
  using Priorities = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    Models creatorModels;
    Priorities creatorPriorities;
    Models models;
    Priorities priorities;
    const char* error;  // empty: accepted with the lists below
    Models wantModels;
    Priorities wantPriorities;
  };
  // Models and priorities are checked independently, so one may be limited while the other is
  // open. An accepted list keeps the order of the request: {"m2", "m1"} under a creator with
  // {"m1", "m2"} stays {"m2", "m1"}.
  const Case cases[] = {
      {"unlimited creator, nothing asked", {}, {}, {}, {}, "", {}, {}},
      {"unlimited creator grants any list", {}, {}, {"m9"}, {4}, "", {"m9"}, {4}},
      {"limited creator, nothing asked", {"m1", "m2"}, {1, 2}, {}, {}, "", {"m1", "m2"}, {1, 2}},
      {"subset", {"m1", "m2"}, {1, 2}, {"m2"}, {2}, "", {"m2"}, {2}},
      {"the same lists", {"m1", "m2"}, {1, 2}, {"m2", "m1"}, {2, 1}, "", {"m2", "m1"}, {2, 1}},
      {"models limited, priorities open", {"m1"}, {}, {}, {0, 4}, "", {"m1"}, {0, 4}},
      {"a model beyond", {"m1"}, {}, {"m1", "m2"}, {}, "models: the creating key may not use \"m2\"", {}, {}},
      {"model names are exact", {"m1"}, {}, {"M1"}, {}, "models: the creating key may not use \"M1\"", {}, {}},
      {"a priority beyond", {}, {1, 2}, {}, {0}, "priorities: the creating key may not use priority 0", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tenant is left empty on purpose, so that each accepted case also shows it being filled
    // with the creator's "acme".
    NewKey key = newKey("", c.models, c.priorities);
    platform::Error err = LimitToCreator(creator(c.creatorModels, c.creatorPriorities), key);
    EXPECT_EQ(c.error, err.message());
    // A refused key may already be partly filled in: in "a priority beyond" the tenant is set
    // before the priority is refused. Its contents are therefore not compared.
    if (!err.ok()) continue;
    EXPECT_EQ(c.wantModels, key.AllowedModels);
    EXPECT_EQ(c.wantPriorities, key.AllowedPriorities);
    EXPECT_EQ("acme", key.TenantID);
  }
}

TEST(LimitToCreatorTest, NeitherAnAdminKeyNorAnotherTenant) {
  // The admin flag is refused before the tenant is looked at, so the empty tenant plays no part in
  // this message.
  NewKey admin = newKey("");
  admin.IsAdmin = true;
  EXPECT_EQ("is_admin: admin keys are made with orvane-keys only",
            LimitToCreator(creator({}, {}), admin).message());
  NewKey other = newKey("globex");
  EXPECT_EQ("tenant_id: an admin key manages its own tenant's keys only",
            LimitToCreator(creator({}, {}), other).message());
  NewKey own = newKey("acme");
  EXPECT_TRUE(LimitToCreator(creator({}, {}), own).ok());
}

// A rate limit the request leaves out takes the creator's; one it gives may
// be lower, never higher; a creator without a limit allows any.
TEST(LimitToCreatorTest, RateLimitsStayWithinTheCreatorsOwn) {
  struct Case {
    const char* name;
    KeyLimits creator;
    KeyLimits asked;
    const char* error;  // empty: accepted as `want`
    KeyLimits want;
  };
  // The braces give RPM, TPM and MaxConcurrent in that order, and {} leaves all three unset. In
  // "only some limited" the creator has just a TPM of 1000: the asked 500 and 8 pass unchanged and
  // the missing TPM becomes 1000. The refused cases ask for exactly one more than the limit, such
  // as 61 against 60, while "lower or equal" shows that 1000 against 1000 passes.
  const Case cases[] = {
      {"no limits anywhere", {}, {}, "", {}},
      {"unlimited creator grants any", {}, {1000000, 5, 9}, "", {1000000, 5, 9}},
      {"left out: the creator's", {60, 1000, 2}, {}, "", {60, 1000, 2}},
      {"lower or equal", {60, 1000, 2}, {30, 1000, 1}, "", {30, 1000, 1}},
      {"only some limited", {std::nullopt, 1000, std::nullopt}, {500, std::nullopt, 8}, "", {500, 1000, 8}},
      {"rpm above", {60, std::nullopt, std::nullopt}, {61, std::nullopt, std::nullopt},
       "rpm_limit: the creating key's own limit is 60", {}},
      {"tpm above", {std::nullopt, 100, std::nullopt}, {std::nullopt, 101, std::nullopt},
       "tpm_limit: the creating key's own limit is 100", {}},
      {"concurrency above", {std::nullopt, std::nullopt, 2}, {std::nullopt, std::nullopt, 3},
       "max_concurrent: the creating key's own limit is 2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppIdentity who = creator({}, {});
    who.Limits = c.creator;
    NewKey key = newKey("");
    key.Limits = c.asked;
    platform::Error err = LimitToCreator(who, key);
    EXPECT_EQ(c.error, err.message());
    if (err.ok()) {
      EXPECT_EQ(c.want, key.Limits);
    }
  }
}

// Gives each test its own database file with an authenticator and a KeyAdmin open on it.
class KeyAdminTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "auth.db").string();
    // The authenticator is opened first because the callback given to NewKeyAdmin dereferences
    // auth_ on every announced write.
    auto auth = NewAuthenticator(path_, logger_);
    ASSERT_TRUE(auth.has_value()) << auth.error().message();
    auth_ = std::move(*auth);
    auto admin = NewKeyAdmin(path_, [this] {
      ++changes_;
      // A failed assertion here leaves only the lambda, not the test, but it still marks the test
      // as failed. The assertion is allowed because the lambda returns void.
      ASSERT_TRUE(auth_->Reload(/*force=*/true).has_value());
    });
    ASSERT_TRUE(admin.has_value()) << admin.error().message();
    admin_ = std::move(*admin);
  }
  // The KeyAdmin goes first, since its callback uses auth_ and must not outlive it.
  void TearDown() override {
    admin_.reset();
    auth_.reset();
  }

  // Creates a key limited to model "m1". An ASSERT needs a function that returns void, so a
  // failure is recorded with EXPECT and an empty Issued is returned, which the caller's own checks
  // then meet.
  KeyAdmin::Issued create(const std::string& tenant, const std::string& name) {
    NewKey key = newKey(tenant, {"m1"});
    key.Name = name;
    auto issued = admin_->Create(key);
    EXPECT_TRUE(issued.has_value()) << issued.error().message();
    return issued ? std::move(*issued) : KeyAdmin::Issued{};
  }

  observability::Logger logger_{observability::LevelInfo, stdout, "metadata_only"};
  // Must stay declared before dir_, which is initialised from it; members are constructed in the
  // order of declaration.
  testutil::TempDir temp_;
  const std::filesystem::path dir_ = temp_.Path();
  std::string path_;
  std::unique_ptr<Authenticator> auth_;
  std::unique_ptr<KeyAdmin> admin_;
  std::atomic<int> changes_{0};  // the change call runs on the writers' threads
};

// Each successful write is followed by the change call, so the authenticator
// admits a created key, and refuses a disabled or deleted one, at once; a
// write that finds no row of the tenant changes nothing and calls nothing.
TEST_F(KeyAdminTest, WritesTakeEffectForTheAuthenticatorAtOnce) {
  const KeyAdmin::Issued issued = create("acme", "first");
  EXPECT_EQ(1, changes_);
  EXPECT_EQ(1, issued.Row.ID);
  EXPECT_EQ("acme", issued.Row.TenantID);
  EXPECT_EQ("first", issued.Row.Name);
  // The row carries the list as its stored JSON text, not decoded. A NULL column would turn into
  // "" and fail the comparison.
  EXPECT_EQ(R"(["m1"])", issued.Row.AllowedModels.value_or(""));
  EXPECT_TRUE(issued.Row.IsEnabled);
  auto identity = auth_->Authenticate(issued.Key);
  ASSERT_NE(nullptr, identity);
  EXPECT_EQ("acme", identity->TenantID);
  EXPECT_FALSE(identity->IsAdmin);

  auto disabled = admin_->SetEnabled(issued.Row.ID, false, "acme");
  ASSERT_TRUE(disabled.has_value() && disabled->has_value());
  EXPECT_FALSE((*disabled)->IsEnabled);
  EXPECT_EQ(2, changes_);
  // The key text is unchanged, so this refusal comes from the reloaded row and not from a
  // different digest.
  EXPECT_EQ(nullptr, auth_->Authenticate(issued.Key));

  auto enabled = admin_->SetEnabled(issued.Row.ID, true, "acme");
  ASSERT_TRUE(enabled.has_value() && enabled->has_value());
  EXPECT_TRUE((*enabled)->IsEnabled);
  EXPECT_EQ(3, changes_);
  EXPECT_NE(nullptr, auth_->Authenticate(issued.Key));

  // Another tenant sees no such key.
  EXPECT_FALSE(admin_->SetEnabled(issued.Row.ID, false, "globex")->has_value());
  EXPECT_FALSE(*admin_->Delete(issued.Row.ID, "globex"));
  EXPECT_TRUE(admin_->List("globex")->empty());
  // Still the create, the disable and the enable: the two attempts by "globex" matched no row and
  // so did not reach the callback.
  EXPECT_EQ(3, changes_);
  EXPECT_NE(nullptr, auth_->Authenticate(issued.Key));

  EXPECT_TRUE(*admin_->Delete(issued.Row.ID, "acme"));
  EXPECT_EQ(4, changes_);
  EXPECT_EQ(nullptr, auth_->Authenticate(issued.Key));
  // Deleting the same id again is not an error; it reports false because the row is already gone.
  EXPECT_FALSE(*admin_->Delete(issued.Row.ID, "acme"));
  EXPECT_EQ(4, changes_);
}

// Writes from several threads each read back their own row: the row id and
// the change count of one write never belong to another.
TEST_F(KeyAdminTest, ConcurrentCreatesEachGetTheirOwnRow) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  // Sized before the threads start, so the outer vector never reallocates. Each thread appends
  // only to its own element, which is why no lock is needed.
  std::vector<std::vector<KeyAdmin::Issued>> issued(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) issued[t].push_back(create("acme", "t" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const KeyAdmin::Issued& k = issued[t][i];
      EXPECT_EQ("t" + std::to_string(t) + "-" + std::to_string(i), k.Row.Name);
      // Authenticating with the returned key ties the key text to the row: a key paired with
      // another write's row would give a different name here.
      auto identity = auth_->Authenticate(k.Key);
      ASSERT_NE(nullptr, identity);
      EXPECT_EQ(k.Row.Name, identity->Name);
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kEach), admin_->List("acme")->size());
}

// After Close, calls report errors instead of results that look like an empty table.
TEST_F(KeyAdminTest, ClosedConnectionFailsEveryOperation) {
  ASSERT_TRUE(admin_->Close().ok());
  EXPECT_EQ("list keys: sql: database is closed", admin_->List("acme").error().message());
  EXPECT_FALSE(admin_->Create(newKey("acme")).has_value());
  // An error, not false: false would claim that the tenant has no row 1, which a closed connection
  // cannot know.
  EXPECT_FALSE(admin_->Delete(1, "acme").has_value());
  EXPECT_EQ(0, changes_);
}

}  // namespace
}  // namespace orvane::auth
