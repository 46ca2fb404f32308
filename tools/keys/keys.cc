/*
 * Turns a command line into one operation on a store of API keys, or into a copy of keys and
 * sessions from a pair of SQLite files to PostgreSQL. Run is the entry point: it parses the
 * options, checks them against the command, finds the database, opens it and hands the store to
 * the command. Everything that can be judged from the arguments alone is checked before a
 * configuration is loaded or a database opened, and ends with status 2; later failures end with
 * status 1. Results go to one stream and messages to the other, and the helpers pass failures up
 * as Error values that only Run and the command runners print.
 */
#include "tools/keys/keys.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>

#include "internal/auth/key_db.h"
#include "internal/auth/key_store.h"
#include "internal/config/config.h"
#include "internal/pg/pg.h"
#include "internal/session/store.h"
#include "internal/sqlite/sqlite.h"

namespace orvane::keys {
namespace {

using platform::Error;
using platform::Result;

// Run prints this text verbatim, and nothing ties it to the checks below. A change to
// commandOptions, or to a range such as the 0 to 4 of --priorities, has to be repeated here by
// hand.
constexpr const char* kUsage = R"(usage: orvane-keys <command> [options]

Issues and manages the API keys of the orvane gateway. A running gateway
applies every change within two seconds (at once on kill -HUP).

Every command needs the key database, given by one of:
  --db <path>        the key database file (auth.db), or the directory that
                     holds it (the directory of the gateway's session database),
                     or a PostgreSQL database (postgres://...) that the
                     gateways share
  --config <file>    the gateway's configuration file: the key database is
                     auth.db beside storage.session_db (ORVANE_DB_PATH applies),
                     or the PostgreSQL database storage.session_db names
The database, its directory and its table are created when missing.

Commands:
  create --app <id> --tenant <id> --name <text> [--models m1,m2]
         [--priorities 0,1,2] [--expires "YYYY-MM-DD HH:MM:SS"] [--admin]
         [--rpm <n>] [--tpm <n>] [--max-concurrent <n>]
      Creates an enabled key and prints it once on standard output. Only its
      SHA-256 digest is stored; the key cannot be shown again.
        --models      logical model names the key may use (default: all)
        --priorities  priorities 0 to 4 the key may use (default: all)
        --expires     expiry instant in UTC (default: never)
        --admin       marks the key as an administrator key
        --rpm         requests per minute the key may make (default: no limit)
        --tpm         tokens per minute the key may use (default: no limit)
        --max-concurrent  requests the key may have in progress at once
                      (default: no limit)
      The tenant's caps in the gateway's configuration (limits.tenants)
      bound these values; each gateway process counts them on its own.
  list
      Shows every key row (never a key or its digest).
  disable --id <n>
      Disables the key with row id n.
  delete --id <n>
      Removes the key with row id n.
  count-enabled
      Prints the number of enabled keys.
  migrate --from <directory> --to <postgres://...>
      Copies the keys of <directory>/auth.db and the sessions of
      <directory>/sessions.db (a gateway's SQLite pair) into the PostgreSQL
      database, unchanged: row ids, digests, times and messages included.
      Keys and sessions already there by id are left as they are, so running
      it again copies nothing twice. Takes neither --db nor --config. Prints
      how many of each it copied and how many were there already.

Options may also be written --name=value. Exit status: 0 on success, 1 when
the operation failed, 2 on bad usage.
)";

// The options each command accepts; "admin" is the only one without a value.
const std::map<std::string, std::set<std::string>, std::less<>>& commandOptions() {
  // Static, so that every call returns the same map. Run compares an iterator from one call with
  // end() from another, which is only valid while both belong to one container.
  static const std::map<std::string, std::set<std::string>, std::less<>> table = {
      {"create", {"db", "config", "app", "tenant", "name", "models", "priorities", "expires", "admin", "rpm", "tpm",
                  "max-concurrent"}},
      {"list", {"db", "config"}},
      {"disable", {"db", "config", "id"}},
      {"delete", {"db", "config", "id"}},
      {"count-enabled", {"db", "config"}},
      {"migrate", {"from", "to"}},
  };
  return table;
}

// Option values keyed by name without dashes. The flag --admin is stored with an empty value, so
// its presence in the map is what counts, not its text.
struct Options {
  std::map<std::string, std::string, std::less<>> values;
  bool has(std::string_view name) const { return values.contains(name); }
  // Precondition: has(name) is true. The iterator is dereferenced unchecked, so asking for an
  // absent option is undefined behaviour.
  const std::string& get(std::string_view name) const { return values.find(name)->second; }
};

// Failures of the command line itself (exit 2) travel as Errors of this stage.
Result<Options> parseOptions(const std::set<std::string>& allowed, const std::string& command,
                             const std::vector<std::string>& args) {
  Options opts;
  // Starts at 1 because args[0] is the command itself, which the caller has already looked up.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("-") || arg == "-" || arg == "--") {
      return Error::New("unexpected argument \"" + std::string(arg) + "\"");
    }
    // One dash or two are accepted alike, so -db and --db name the same option.
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string name(arg.substr(0, arg.find('=')));
    // Kept optional to tell "--db=" (a value that is empty) from "--db" (no value yet, so the next
    // argument is taken).
    std::optional<std::string> value;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
    }
    // Checked before a value is fetched, so a mistyped option at the end of the line is reported
    // as unknown and not as lacking a value.
    if (!allowed.contains(name)) return Error::New("unknown option --" + name + " for " + command);
    if (opts.has(name)) return Error::New("option --" + name + " given twice");
    if (name == "admin") {
      if (value) return Error::New("option --admin takes no value");
      opts.values[name] = "";
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error::New("option --" + name + " needs a value");
      // The next argument is taken whatever it looks like, even with a leading dash. "--id -5"
      // therefore arrives as the value "-5" and is refused later by the range check, with a
      // message about ids.
      value = args[++i];
    }
    opts.values[name] = std::move(*value);
  }
  return opts;
}

// An option that is absent and one given as an empty string fail with the same message, so callers
// get text with at least one character.
Result<std::string> requireText(const Options& opts, const char* name) {
  if (!opts.has(name) || opts.get(name).empty()) {
    return Error::New(std::string("option --") + name + " is required");
  }
  return opts.get(name);
}

// Splits at commas without trimming. "a,b" gives two items; "", "a,,b" and "a," all fail because
// one piece is empty. In "a, b" the second item keeps its leading space, which parseInteger would
// then refuse in a list of priorities.
Result<std::vector<std::string>> splitList(const std::string& text, const char* name) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty()) return Error::New(std::string("option --") + name + " has an empty entry");
    items.push_back(std::move(item));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// Accepts a whole decimal number or nothing. "12x" fails because parsing stops before the end of
// the text, a value beyond 64 bits fails through ec, and from_chars takes neither leading spaces
// nor a plus sign. A minus sign passes, so callers check the range themselves.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Builds the key to create and stops at the first bad option. The loops pair option names with
// pointers to the fields of the local key, so another option of the same kind needs only another
// pair. Options not given leave their fields as NewKey initialises them.
Result<auth::NewKey> newKeyFromOptions(const Options& opts) {
  auth::NewKey key;
  for (auto [name, field] : {std::pair{"app", &key.AppID}, std::pair{"tenant", &key.TenantID},
                             std::pair{"name", &key.Name}}) {
    Result<std::string> v = requireText(opts, name);
    if (!v) return v.error();
    *field = std::move(*v);
  }
  if (opts.has("models")) {
    Result<std::vector<std::string>> models = splitList(opts.get("models"), "models");
    if (!models) return models.error();
    key.AllowedModels = std::move(*models);
  }
  if (opts.has("priorities")) {
    Result<std::vector<std::string>> items = splitList(opts.get("priorities"), "priorities");
    if (!items) return items.error();
    for (const std::string& item : *items) {
      std::optional<std::int64_t> p = parseInteger(item);
      if (!p || *p < 0 || *p > 4) return Error::New("option --priorities takes numbers 0 to 4, not \"" + item + "\"");
      key.AllowedPriorities.push_back(*p);
    }
  }
  if (opts.has("expires")) {
    const std::string& text = opts.get("expires");
    // The parse serves only as a check: the text is stored exactly as typed, not in a converted
    // form.
    if (!auth::ParseKeyExpiry(text)) {
      return Error::New("option --expires takes \"YYYY-MM-DD HH:MM:SS\" (UTC), not \"" + text + "\"");
    }
    key.ExpiresAt = text;
  }
  key.IsAdmin = opts.has("admin");
  for (auto [name, field] : {std::pair{"rpm", &key.Limits.RPM}, std::pair{"tpm", &key.Limits.TPM},
                             std::pair{"max-concurrent", &key.Limits.MaxConcurrent}}) {
    if (!opts.has(name)) continue;
    std::optional<std::int64_t> n = parseInteger(opts.get(name));
    // Zero is refused along with negatives, so the way to ask for no limit is to leave the option
    // out.
    if (!n || *n <= 0) {
      return Error::New(std::string("option --") + name + " takes a positive number, not \"" + opts.get(name) + "\"");
    }
    *field = *n;
  }
  return key;
}

Result<std::int64_t> idFromOptions(const Options& opts) {
  if (!opts.has("id")) return Error::New("option --id is required");
  std::optional<std::int64_t> id = parseInteger(opts.get("id"));
  if (!id || *id <= 0) return Error::New("option --id takes a positive row id, not \"" + opts.get("id") + "\"");
  return *id;
}

// Returns the value of whichever option was given, without saying which. Run asks has("db") again
// to decide how to read it, and relies on the check here that exactly one of the two is present.
Result<std::string> dbPathFromOptions(const Options& opts) {
  if (opts.has("db") == opts.has("config")) return Error::New("give exactly one of --db and --config");
  const std::string& value = opts.get(opts.has("db") ? "db" : "config");
  if (value.empty()) return Error::New(std::string("option --") + (opts.has("db") ? "db" : "config") + " needs a value");
  return value;
}

// Makes a cell safe for one tab-separated line.
std::string cell(std::optional<std::string> text) {
  // An absent value is shown as NULL, which keeps it distinct from an empty string, shown as an
  // empty cell.
  if (!text) return "NULL";
  for (char& c : *text) {
    // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would
    // otherwise compare as negative and be replaced by spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return std::move(*text);
}

// What a command needs besides the database, read from its options before
// the database is touched so that bad usage never creates files.
struct Operation {
  auth::NewKey key;          // create
  std::int64_t id = 0;  // disable, delete
};

// Commands that need neither a key nor an id, such as list, fall through and get a default
// Operation.
Result<Operation> operationFromOptions(std::string_view command, const Options& opts) {
  Operation op;
  if (command == "create") {
    Result<auth::NewKey> key = newKeyFromOptions(opts);
    if (!key) return key.error();
    op.key = std::move(*key);
  } else if (command == "disable" || command == "delete") {
    Result<std::int64_t> id = idFromOptions(opts);
    if (!id) return id.error();
    op.id = *id;
  }
  return op;
}

// Reports a failed operation and gives its exit status.
int fail(std::ostream& err, const Error& e) {
  err << "orvane-keys: " << e.message() << "\n";
  return 1;
}

// A change to one row; a row that is not there fails the operation.
Error changeRow(const Result<bool>& changed, std::int64_t id) {
  // An error from the store is passed on as it is, false becomes an error naming the id, and true
  // gives an Error whose ok() holds.
  if (!changed) return changed.error();
  if (!*changed) return Error::New("no key with id " + std::to_string(id));
  return Error();
}

// Runs one parsed command against the key table; failures here exit with 1.
int runCommand(std::string_view command, const Operation& op, auth::KeyStore& store, std::ostream& out,
               std::ostream& err) {
  if (command == "create") {
    Result<auth::IssuedKey> created = store.Create(op.key);
    if (!created) return fail(err, created.error());
    // The key is the only thing written to out, so a script can capture it directly.
    out << created->Key << "\n";
  } else if (command == "list") {
    Result<std::vector<auth::KeyRow>> rows = store.List(auth::KeyScope{});
    if (!rows) return fail(err, rows.error());
    out << "ID\tAPP\tTENANT\tNAME\tMODELS\tPRIORITIES\tADMIN\tENABLED\tEXPIRES\n";
    for (const auth::KeyRow& k : *rows) {
      // Expiry is the one cell where a missing value is not shown as NULL: both null and empty
      // print as "never".
      out << k.ID << '\t' << cell(k.AppID) << '\t' << cell(k.TenantID) << '\t' << cell(k.Name) << '\t'
          << cell(k.AllowedModels) << '\t' << cell(k.AllowedPriorities) << '\t' << cell(k.IsAdmin) << '\t'
          << cell(k.Enabled) << '\t' << (k.ExpiresAt && !k.ExpiresAt->empty() ? cell(k.ExpiresAt) : "never")
          << "\n";
    }
  } else if (command == "disable") {
    Result<std::optional<auth::KeyRow>> after = store.SetEnabled(op.id, false, auth::KeyScope{});
    // SetEnabled yields the row after the change, or nothing when there was none. This reduces it
    // to the yes or no that changeRow expects, while a store error keeps its own message.
    if (Error e = changeRow(after ? Result<bool>(after->has_value()) : Result<bool>(after.error()), op.id); !e.ok()) {
      return fail(err, e);
    }
  } else if (command == "delete") {
    if (Error e = changeRow(store.Delete(op.id, auth::KeyScope{}), op.id); !e.ok()) return fail(err, e);
  } else if (command == "count-enabled") {
    Result<std::int64_t> n = store.CountEnabled();
    if (!n) return fail(err, n.error());
    out << *n << "\n";
  }
  return 0;
}

// What a copy found: rows stored, and rows there already.
struct Copied {
  std::int64_t stored = 0;
  std::int64_t present = 0;
  // The conditional yields the counter itself, not a copy, so the increment lands in the chosen
  // field.
  void count(bool wasStored) { ++(wasStored ? stored : present); }
};

// Copies row by row and stops at the first failure, returning the error and not the counts so far.
// Nothing here undoes rows already imported; a later run meets them again and counts them under
// present when Import returns false.
Result<Copied> copyKeys(auth::KeyStore& from, auth::KeyStore& to) {
  Result<std::vector<auth::KeyRecord>> rows = from.Export();
  if (!rows) return rows.error();
  Copied copied;
  for (const auth::KeyRecord& row : *rows) {
    Result<bool> stored = to.Import(row);
    if (!stored) return stored.error();
    copied.count(*stored);
  }
  return copied;
}

// Each listed session is fetched in full with the tenant from its own reference. One that has
// vanished in the meantime is left out of both counts, so their sum can be lower than the number
// listed.
Result<Copied> copySessions(const session::Store& from, session::Store& to) {
  Result<std::vector<session::SessionRef>> refs = from.List();
  if (!refs) return refs.error();
  Copied copied;
  for (const session::SessionRef& ref : *refs) {
    Result<std::optional<session::Session>> s = from.Get(ref.ID, ref.TenantID);
    if (!s) return s.error();
    if (!*s) continue;  // deleted since it was listed
    Result<bool> stored = to.Import(**s);
    if (!stored) return stored.error();
    copied.count(*stored);
  }
  return copied;
}

// The migrate command: the gateway's SQLite pair in `dir` into `dsn`.
int runMigrate(const std::string& dir, const std::string& dsn, std::ostream& out, std::ostream& err) {
  const std::string keysPath = (std::filesystem::path(dir) / "auth.db").string();
  const std::string sessionsPath = (std::filesystem::path(dir) / "sessions.db").string();
  // Both source files must exist before anything is opened, so a mistyped directory fails without
  // contacting the target or copying the keys alone. With the error_code overload a path that
  // cannot be examined counts as missing and does not throw.
  for (const std::string& path : {keysPath, sessionsPath}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return fail(err, Error::New("migrate: no database " + path));
  }
  // This label ends up in error output. It is built from DisplayDSN and not from dsn itself,
  // because a connection string can carry a password.
  const std::string target = "open " + pg::DisplayDSN(dsn);
  Result<std::unique_ptr<auth::KeyStore>> keysFrom = auth::OpenKeyStore(keysPath, "open " + keysPath, "open " + keysPath);
  if (!keysFrom) return fail(err, keysFrom.error().Wrap("migrate keys"));
  Result<std::unique_ptr<auth::KeyStore>> keysTo = auth::OpenKeyStore(dsn, target, target);
  if (!keysTo) return fail(err, keysTo.error().Wrap("migrate keys"));
  Result<Copied> keys = copyKeys(**keysFrom, **keysTo);
  if (!keys) return fail(err, keys.error().Wrap("migrate keys"));

  // Sessions are opened only after the keys are copied. A failure from here on leaves those keys
  // in the target and prints no summary, though the exit status is 1.
  Result<std::unique_ptr<session::Store>> sessionsFrom = session::NewStore(sessionsPath);
  if (!sessionsFrom) return fail(err, sessionsFrom.error().Wrap("migrate sessions"));
  Result<std::unique_ptr<session::Store>> sessionsTo = session::NewStore(dsn);
  if (!sessionsTo) return fail(err, sessionsTo.error().Wrap("migrate sessions"));
  Result<Copied> sessions = copySessions(**sessionsFrom, **sessionsTo);
  if (!sessions) return fail(err, sessions.error().Wrap("migrate sessions"));

  out << "keys: " << keys->stored << " copied, " << keys->present << " already there\n"
      << "sessions: " << sessions->stored << " copied, " << sessions->present << " already there\n";
  return 0;
}

bool isHelp(std::string_view arg) { return arg == "--help" || arg == "-help" || arg == "-h" || arg == "help"; }

}  // namespace

// A trailing slash marks a directory even if it does not exist yet: "data/" gives "data/auth.db".
// Without the slash, "data" gives "data/auth.db" only when it is an existing directory, and is
// otherwise taken as the database file itself. A PostgreSQL address comes back unchanged.
std::string KeyDBPathFromDB(const std::string& db) {
  if (pg::IsDSN(db)) return db;
  std::error_code ec;
  if (db.ends_with('/') || std::filesystem::is_directory(db, ec)) {
    return (std::filesystem::path(db) / "auth.db").string();
  }
  return db;
}

Result<std::string> KeyDBPathFromConfig(const std::string& configPath) {
  Result<config::Config> cfg = config::Load(configPath);
  if (!cfg) return cfg.error().Wrap("load config");
  if (pg::IsDSN(cfg->storage.session_db)) return cfg->storage.session_db;
  return config::AuthDBPath(config::ExtractDBPath(cfg->storage.session_db));
}

Result<std::unique_ptr<auth::KeyStore>> OpenKeyDB(const std::string& location) {
  // libpq's failure names the server already (without its password).
  if (pg::IsDSN(location)) return auth::OpenKeyStore(location, "open key db", "open key db");
  const std::string prefix = "open key db " + location;
  // Runs before the open, since SQLite can create a missing file but not the directories above it.
  if (Error e = sqlite::MakeDatabaseDirs(location); !e.ok()) return e.Wrap(prefix);
  return auth::OpenKeyStore(location, prefix, prefix);
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto usageError = [&](const std::string& message) {
    err << "orvane-keys: " << message << " (see orvane-keys --help)\n";
    return 2;
  };
  if (args.empty()) return usageError("missing command");
  const std::string& command = args[0];
  // Every argument is scanned, before the command is looked up, so a help word in any position
  // prints the usage with status 0 and nothing else is run.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return isHelp(a); })) {
    out << kUsage;
    return 0;
  }
  const auto allowed = commandOptions().find(command);
  if (allowed == commandOptions().end()) return usageError("unknown command \"" + command + "\"");

  Result<Options> opts = parseOptions(allowed->second, command, args);
  if (!opts) return usageError(opts.error().message());
  // Handled before dbPathFromOptions, which insists on --db or --config; this command accepts
  // neither and would always be refused there.
  if (command == "migrate") {
    Result<std::string> from = requireText(*opts, "from");
    if (!from) return usageError(from.error().message());
    Result<std::string> to = requireText(*opts, "to");
    if (!to) return usageError(to.error().message());
    if (!pg::IsDSN(*to)) return usageError("option --to takes a postgres:// or postgresql:// database");
    return runMigrate(*from, *to, out, err);
  }
  Result<std::string> location = dbPathFromOptions(*opts);
  if (!location) return usageError(location.error().message());
  // Must stay ahead of the steps that load the configuration and open the store, because opening a
  // file location creates its directories.
  Result<Operation> op = operationFromOptions(command, *opts);
  if (!op) return usageError(op.error().message());

  Result<std::string> path =
      opts->has("db") ? Result<std::string>(KeyDBPathFromDB(*location)) : KeyDBPathFromConfig(*location);
  // From here on failures give status 1: a configuration that cannot be loaded counts as a failed
  // operation, not as bad usage.
  if (!path) return fail(err, path.error());
  Result<std::unique_ptr<auth::KeyStore>> store = OpenKeyDB(*path);
  if (!store) return fail(err, store.error());
  return runCommand(command, *op, **store, out, err);
}

}  // namespace orvane::keys
