/*
 * Runs the tool's commands in this process through run() and checks three things: the exit status,
 * the exact text on each stream, and what the gateway's own authenticator then makes of the
 * database. A typical test creates keys with create, opens an Authenticator on the same file
 * afterwards and presents the printed key to it, so the command line, the stored row and the
 * lookup are tested together. Tests share no data, since the fixture gives each its own temporary
 * directory. The last test starts the built binary instead, covering main.cc and the real standard
 * output.
 */
#include "tools/keys/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/auth/authenticator.h"
#include "internal/auth/key_db.h"
#include "internal/testutil/temp_dir.h"
#include "tools/keys/test_helpers.h"

namespace orvane::keys {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using test::run;
using test::RunResult;

// Removes at most one newline. If the tool printed a second one it would stay in the key, and both
// the size check and the lookup would fail.
std::string trimNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Gives a test an empty directory and, in db_, the path of a key database that does not exist yet;
// the first command that opens it creates it.
class KeysTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    db_ = (dir_ / "auth.db").string();
  }

  // Opens the database as the gateway does. The error text is read only when the expectation
  // fails, so a successful open never touches error(). On failure the test is marked failed and
  // the caller gets null.
  std::unique_ptr<auth::Authenticator> authenticator(const std::string& path) {
    auto a = auth::NewAuthenticator(path, logger_);
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }

  observability::Logger logger_{observability::LevelInfo, stdout, "metadata_only"};
  testutil::TempDir temp_;
  // Must stay declared after temp_: members are initialised in declaration order, and this one is
  // read from temp_.
  const std::filesystem::path dir_ = temp_.Path();
  std::string db_;
};

TEST_F(KeysTest, CreatedKeyAuthenticatesWithItsPermissionsAndIsNeverListed) {
  // Mixes both option forms, "--name value" and "--priorities=1,2". The angle brackets in the name
  // and the capital in Qwen must come back unchanged from the identity and from the listing.
  RunResult created = run({"create", "--db", db_, "--app", "billing", "--tenant", "acme", "--name",
                           "billing <prod>", "--models", "llama3,Qwen", "--priorities=1,2", "--admin"});
  ASSERT_EQ(0, created.status) << created.err;
  EXPECT_EQ("", created.err);
  const std::string key = trimNewline(created.out);
  EXPECT_THAT(key, StartsWith(auth::kKeyPrefix));
  // A four-character prefix and 64 characters after it, 68 in all once the newline is gone.
  EXPECT_EQ(4u + 64u, key.size());
  EXPECT_EQ(std::string::npos, key.find('\n'));

  auto auth = authenticator(db_);
  ASSERT_NE(nullptr, auth);
  auto id = auth->Authenticate(key);
  ASSERT_NE(nullptr, id);
  EXPECT_EQ("billing", id->AppID);
  EXPECT_EQ("acme", id->TenantID);
  EXPECT_EQ("billing <prod>", id->Name);
  EXPECT_EQ((std::vector<std::string>{"llama3", "Qwen"}), id->AllowedModels);
  EXPECT_EQ((std::vector<std::int64_t>{1, 2}), id->AllowedPriorities);
  EXPECT_TRUE(id->IsAdmin);

  RunResult listed = run({"list", "--db", db_});
  ASSERT_EQ(0, listed.status) << listed.err;
  EXPECT_THAT(listed.out, Not(HasSubstr(key)));
  // The part after the prefix is searched for on its own, so a listing that dropped the prefix but
  // still showed the secret part would fail too. The digest must not appear either.
  EXPECT_THAT(listed.out, Not(HasSubstr(key.substr(4))));
  EXPECT_THAT(listed.out, Not(HasSubstr(auth::HashKey(key))));
  // Compares the whole output, which fixes the column order, the tabs and the forms: JSON arrays
  // for the lists, 1 or 0 for the flags, and "never" for a key without an expiry.
  EXPECT_EQ(
      "ID\tAPP\tTENANT\tNAME\tMODELS\tPRIORITIES\tADMIN\tENABLED\tEXPIRES\n"
      "1\tbilling\tacme\tbilling <prod>\t[\"llama3\",\"Qwen\"]\t[1,2]\t1\t1\tnever\n",
      listed.out);
}

TEST_F(KeysTest, DefaultsAllowEverythingAndKeysDiffer) {
  // The two keys share tenant and name, which the table must accept; only the app differs.
  RunResult a = run({"create", "--db", db_, "--app", "a", "--tenant", "t", "--name", "n"});
  RunResult b = run({"create", "--db", db_, "--app", "b", "--tenant", "t", "--name", "n"});
  ASSERT_EQ(0, a.status) << a.err;
  ASSERT_EQ(0, b.status) << b.err;
  EXPECT_NE(a.out, b.out);

  auto auth = authenticator(db_);
  auto id = auth->Authenticate(trimNewline(a.out));
  ASSERT_NE(nullptr, id);
  // An empty list means no restriction, not that nothing is allowed, so a key made without
  // --models and --priorities may use everything.
  EXPECT_TRUE(id->AllowedModels.empty());
  EXPECT_TRUE(id->AllowedPriorities.empty());
  EXPECT_FALSE(id->IsAdmin);
  EXPECT_EQ(auth::KeyLimits{}, id->Limits);
  // The leading newline ties the match to the start of a row, so the 1 is the id. The later 0 and
  // 1 are admin and enabled.
  EXPECT_THAT(run({"list", "--db", db_}).out, HasSubstr("\n1\ta\tt\tn\t[]\t[]\t0\t1\tnever\n"));
}

// The limits reach the key's identity; the tool prints only the key, as
// without them.
TEST_F(KeysTest, LimitsAreStoredWithTheKey) {
  RunResult created = run({"create", "--db", db_, "--app", "a", "--tenant", "t", "--name", "n", "--rpm", "60",
                           "--tpm=1000", "--max-concurrent", "3"});
  ASSERT_EQ(0, created.status) << created.err;
  const std::string key = trimNewline(created.out);
  EXPECT_EQ(4u + 64u, key.size());
  auto auth = authenticator(db_);
  auto id = auth->Authenticate(key);
  ASSERT_NE(nullptr, id);
  // The values stand in the order rpm, tpm, max-concurrent.
  EXPECT_EQ((auth::KeyLimits{60, 1000, 3}), id->Limits);
  EXPECT_EQ(1, id->KeyID);
  // With --tpm alone the other two limits must stay unset (nullopt). Storing 0 for them would turn
  // "no limit" into a number.
  RunResult partial = run({"create", "--db", db_, "--app", "a", "--tenant", "t", "--name", "n", "--tpm", "500"});
  ASSERT_EQ(0, partial.status) << partial.err;
  // Opened after the second create, so the check does not depend on whether an authenticator that
  // is already open notices new rows.
  auto reread = authenticator(db_);
  auto second = reread->Authenticate(trimNewline(partial.out));
  ASSERT_NE(nullptr, second);
  EXPECT_EQ((auth::KeyLimits{std::nullopt, 500, std::nullopt}), second->Limits);
}

TEST_F(KeysTest, DisableDeleteAndCountTakeEffectAtTheNextStart) {
  // The names match the row ids: the first key gets id 1 and the second id 2, which the commands
  // below rely on.
  const std::string first = trimNewline(run({"create", "--db", db_, "--app", "a", "--tenant", "t", "--name", "1"}).out);
  const std::string second = trimNewline(run({"create", "--db", db_, "--app", "a", "--tenant", "t", "--name", "2"}).out);
  EXPECT_EQ("2\n", run({"count-enabled", "--db", db_}).out);

  // The enabled count goes 2, 1, 0: disabling takes key 1 out of it and deleting takes key 2 out.
  EXPECT_EQ(0, run({"disable", "--db", db_, "--id", "1"}).status);
  EXPECT_EQ("1\n", run({"count-enabled", "--db", db_}).out);
  EXPECT_EQ(0, run({"delete", "--db", db_, "--id=2"}).status);
  EXPECT_EQ("0\n", run({"count-enabled", "--db", db_}).out);

  auto auth = authenticator(db_);
  EXPECT_EQ(nullptr, auth->Authenticate(first));
  EXPECT_EQ(nullptr, auth->Authenticate(second));
  const std::string listed = run({"list", "--db", db_}).out;
  // A disabled key keeps its row, now with enabled 0 after admin 0, while a deleted one leaves the
  // list. Both are refused by the authenticator.
  EXPECT_THAT(listed, HasSubstr("\n1\ta\tt\t1\t[]\t[]\t0\t0\tnever\n"));
  EXPECT_THAT(listed, Not(HasSubstr("\n2\t")));

  // A well-formed id without a row is a failed operation, status 1, and not bad usage, status 2.
  // The message therefore carries no hint to see --help.
  RunResult missing = run({"disable", "--db", db_, "--id", "42"});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("orvane-keys: no key with id 42\n", missing.err);
  // Row 2 is already gone, so deleting it again fails instead of passing silently.
  EXPECT_EQ(1, run({"delete", "--db", db_, "--id", "2"}).status);
}

TEST_F(KeysTest, ExpiryIsStoredAsGivenAndHonoured) {
  // A date in the past is accepted by create, because only its form is checked there; the key is
  // refused when it is used.
  const std::string past = trimNewline(
      run({"create", "--db", db_, "--app", "a", "--tenant", "t", "--name", "old", "--expires", "2000-01-01 00:00:00"}).out);
  const std::string future = trimNewline(
      run({"create", "--db", db_, "--app", "a", "--tenant", "t", "--name", "new", "--expires", "9999-01-01 00:00:00"}).out);
  auto auth = authenticator(db_);
  EXPECT_EQ(nullptr, auth->Authenticate(past));
  EXPECT_NE(nullptr, auth->Authenticate(future));
  // Expiry is the last column, so the tab before and the newline after pin the whole field to the
  // text that was given.
  EXPECT_THAT(run({"list", "--db", db_}).out, HasSubstr("\t2000-01-01 00:00:00\n"));
}

TEST_F(KeysTest, DatabaseLocations) {
  // A directory, existing or named with a trailing "/", holds auth.db; missing
  // directories are created.
  const std::string nested = (dir_ / "a" / "b").string() + "/";
  // Neither a nor b exists yet. Even a command that only reads creates the directories, the file
  // and the table.
  ASSERT_EQ(0, run({"count-enabled", "--db", nested}).status);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a" / "b" / "auth.db"));
  ASSERT_EQ(0, run({"count-enabled", "--db", dir_.string()}).status);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "auth.db"));

  // The configuration file: auth.db beside the session database.
  unsetenv("ORVANE_DB_PATH");
  const std::string configPath = (dir_ / "config.yaml").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the tool reads the file. The data directory is left out on purpose: create has to make it.
  std::ofstream(configPath) << "storage:\n  session_db: \"sqlite://" << (dir_ / "data").string()
                            << "/sessions.db\"\n";
  RunResult created = run({"create", "--config", configPath, "--app", "a", "--tenant", "t", "--name", "n"});
  ASSERT_EQ(0, created.status) << created.err;
  // Opens the expected path directly, which proves that the key went there and not merely that the
  // tool reported success.
  auto auth = authenticator((dir_ / "data" / "auth.db").string());
  EXPECT_NE(nullptr, auth->Authenticate(trimNewline(created.out)));
  // value_or("") makes a failed load show up as an ordinary mismatch.
  EXPECT_EQ((dir_ / "data" / "auth.db").string(), KeyDBPathFromConfig(configPath).value_or(""));

  RunResult badConfig = run({"list", "--config", (dir_ / "missing.yaml").string()});
  EXPECT_EQ(1, badConfig.status);
  EXPECT_THAT(badConfig.err, StartsWith("orvane-keys: load config: read config file: "));

  // A path below a plain file cannot be created.
  RunResult blocked = run({"list", "--db", configPath + "/auth.db"});
  // configPath is a regular file, so it cannot serve as the parent directory of auth.db.
  EXPECT_EQ(1, blocked.status);
  EXPECT_THAT(blocked.err, StartsWith("orvane-keys: open key db "));

  // A PostgreSQL database is taken as it is named, by --db or through the
  // configuration; one that cannot be reached fails without its password.
  const std::string dsn = "postgresql://u:s3cret@/keys?host=/nonexistent-orvane-dir&connect_timeout=2";
  // The host in the DSN is an absolute path, which libpq takes as a Unix socket directory. It does
  // not exist, so the connection fails without any network.
  EXPECT_EQ(dsn, KeyDBPathFromDB(dsn));
  std::ofstream(configPath) << "storage:\n  session_db: \"" << dsn << "\"\n";
  EXPECT_EQ(dsn, KeyDBPathFromConfig(configPath).value_or(""));
  for (const char* option : {"--db", "--config"}) {
    SCOPED_TRACE(option);
    // One side is a std::string, so this compares text and not pointers.
    RunResult unreachable = run({"list", option, option == std::string("--db") ? dsn : configPath});
    EXPECT_EQ(1, unreachable.status);
    // The whole "u:s3cret@" part is absent from the printed DSN, the user name as well as the
    // password.
    EXPECT_THAT(unreachable.err, StartsWith("orvane-keys: open key db: connect to postgresql:///keys?host="));
    EXPECT_THAT(unreachable.err, Not(HasSubstr("s3cret")));
    EXPECT_EQ("", unreachable.out);
  }
}

TEST_F(KeysTest, BadUsageExitsWithTwoAndTouchesNothing) {
  struct Case {
    std::vector<std::string> args;
    // Only the middle of the line; the loop adds the program name in front and the hint to --help
    // behind.
    const char* message;
  };
  const std::string db = db_;
  // In the cases about a bad value the required options are all present, so the fault named is the
  // only one. An empty --app counts as missing, and for "0,5" the message names the entry 5 and
  // not the whole list.
  const Case cases[] = {
      {{}, "missing command"},
      {{"rotate", "--db", db}, "unknown command \"rotate\""},
      {{"list"}, "give exactly one of --db and --config"},
      {{"list", "--db", db, "--config", "c.yaml"}, "give exactly one of --db and --config"},
      {{"list", "--db"}, "option --db needs a value"},
      {{"list", "--db", db, "--app", "a"}, "unknown option --app for list"},
      {{"list", "--db", db, "stray"}, "unexpected argument \"stray\""},
      {{"create", "--db", db, "--tenant", "t", "--name", "n"}, "option --app is required"},
      {{"create", "--db", db, "--app", "", "--tenant", "t", "--name", "n"}, "option --app is required"},
      {{"create", "--db", db, "--app", "a", "--app", "b", "--tenant", "t", "--name", "n"},
       "option --app given twice"},
      {{"create", "--db", db, "--app", "a", "--tenant", "t", "--name", "n", "--priorities", "0,5"},
       "option --priorities takes numbers 0 to 4, not \"5\""},
      {{"create", "--db", db, "--app", "a", "--tenant", "t", "--name", "n", "--models", "a,,b"},
       "option --models has an empty entry"},
      {{"create", "--db", db, "--app", "a", "--tenant", "t", "--name", "n", "--expires", "tomorrow"},
       "option --expires takes \"YYYY-MM-DD HH:MM:SS\" (UTC), not \"tomorrow\""},
      {{"create", "--db", db, "--app", "a", "--tenant", "t", "--name", "n", "--admin=yes"},
       "option --admin takes no value"},
      {{"create", "--db", db, "--app", "a", "--tenant", "t", "--name", "n", "--rpm", "0"},
       "option --rpm takes a positive number, not \"0\""},
      {{"create", "--db", db, "--app", "a", "--tenant", "t", "--name", "n", "--tpm", "1k"},
       "option --tpm takes a positive number, not \"1k\""},
      {{"create", "--db", db, "--app", "a", "--tenant", "t", "--name", "n", "--max-concurrent=-2"},
       "option --max-concurrent takes a positive number, not \"-2\""},
      {{"disable", "--db", db}, "option --id is required"},
      {{"delete", "--db", db, "--id", "x1"}, "option --id takes a positive row id, not \"x1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = run(c.args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(std::string("orvane-keys: ") + c.message + " (see orvane-keys --help)\n", r.err);
  }
  // Nearly every case names this path, so its absence shows that the arguments are checked before
  // the database is opened.
  EXPECT_FALSE(std::filesystem::exists(db_));

  // --help wins over the required options that are missing here and exits with 0.
  RunResult help = run({"create", "--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_THAT(help.out, StartsWith("usage: orvane-keys <command> [options]"));
}

TEST_F(KeysTest, TheProgramPrintsOnlyTheKeyOnStandardOutput) {
  // The single quotes keep "first key" one argument. Standard error is discarded, so the pipe
  // carries standard output alone.
  const std::string command = std::string(ORVANE_KEYS_BINARY) + " create --db '" + db_ +
                              "' --app a --tenant t --name 'first key' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string out;
  char buf[256];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose returns a wait status, so WIFEXITED has to hold before WEXITSTATUS means anything.
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  auto auth = authenticator(db_);
  // Anything printed besides the key and one newline would become part of the key and make the
  // lookup fail.
  EXPECT_NE(nullptr, auth->Authenticate(trimNewline(out)));

  const int usage = std::system((std::string(ORVANE_KEYS_BINARY) + " frobnicate 2>/dev/null").c_str());
  ASSERT_TRUE(WIFEXITED(usage));
  EXPECT_EQ(2, WEXITSTATUS(usage));
}

}  // namespace
}  // namespace orvane::keys
