#include "internal/auth/key_admin.h"

#include <algorithm>
#include <utility>

namespace orvane::auth {
namespace {

using platform::Error;
using platform::Result;

// An empty list asks for no limit of its own and gets the creator's; a given
// one must stay within the creator's, unless the creator has no limit.
template <class T, class Describe>
Error limitList(const std::vector<T>& creator, std::vector<T>& wanted, const char* field, Describe describe) {
  if (creator.empty()) return Error();
  if (wanted.empty()) {
    wanted = creator;
    return Error();
  }
  for (const T& item : wanted) {
    if (std::find(creator.begin(), creator.end(), item) == creator.end()) {
      return Error::New(std::string(field) + ": the creating key may not use " + describe(item));
    }
  }
  return Error();
}

}  // namespace

Error LimitToCreator(const AppIdentity& creator, NewKey& key) {
  if (key.IsAdmin) return Error::New("is_admin: admin keys are made with orvane-keys only");
  if (key.TenantID.empty()) key.TenantID = creator.TenantID;
  if (key.TenantID != creator.TenantID) return Error::New("tenant_id: an admin key manages its own tenant's keys only");
  Error err = limitList(creator.AllowedModels, key.AllowedModels, "models",
                        [](const std::string& m) { return "\"" + m + "\""; });
  if (!err.ok()) return err;
  err = limitList(creator.AllowedPriorities, key.AllowedPriorities, "priorities",
                  [](std::int64_t p) { return "priority " + std::to_string(p); });
  if (!err.ok()) return err;
  using Limit = std::optional<std::int64_t> KeyLimits::*;
  for (auto [field, name] : {std::pair<Limit, const char*>{&KeyLimits::RPM, "rpm_limit"},
                             std::pair<Limit, const char*>{&KeyLimits::TPM, "tpm_limit"},
                             std::pair<Limit, const char*>{&KeyLimits::MaxConcurrent, "max_concurrent"}}) {
    const std::optional<std::int64_t>& own = creator.Limits.*field;
    std::optional<std::int64_t>& wanted = key.Limits.*field;
    if (!own) continue;
    if (!wanted) {
      wanted = own;
    } else if (*wanted > *own) {
      return Error::New(std::string(name) + ": the creating key's own limit is " + std::to_string(*own));
    }
  }
  return Error();
}

KeyAdmin::KeyAdmin(std::unique_ptr<sqlite::DB> db, std::function<void()> changed)
    : changed_(std::move(changed)), db_(std::move(db)) {}

Result<std::unique_ptr<KeyAdmin>> NewKeyAdmin(const std::string& dbPath, std::function<void()> changed) {
  Result<std::unique_ptr<sqlite::DB>> db = sqlite::DB::Open(dbPath);
  if (!db) return db.error().Wrap("open key db");
  if (Error err = InitAuthDB(**db); !err.ok()) return err.Wrap("open key db");
  return std::make_unique<KeyAdmin>(std::move(*db), std::move(changed));
}

Result<std::vector<KeyRow>> KeyAdmin::List(const std::string& tenant) {
  platform::MutexLock lock(&mu_);
  return ListKeys(*db_, KeyScope{tenant});
}

Result<KeyAdmin::Issued> KeyAdmin::Create(const NewKey& key) {
  Issued issued;
  {
    platform::MutexLock lock(&mu_);
    sqlite::DB& db = *db_;  // the transaction's steps run under mu_ too
    Error err = sqlite::WithTransaction(db, [&]() -> Error {
      Result<CreatedKey> created = CreateKey(db, key);
      if (!created) return created.error();
      Result<std::optional<KeyRow>> row = GetKey(db, created->ID, KeyScope{key.TenantID});
      if (!row) return row.error();
      if (!row->has_value()) return Error::New("create key: the new row cannot be read back");
      issued = Issued{std::move(**row), std::move(created->Key)};
      return Error();
    });
    if (!err.ok()) return err;
  }
  if (changed_) changed_();
  return issued;
}

Result<std::optional<KeyRow>> KeyAdmin::SetEnabled(std::int64_t id, bool enabled, const std::string& tenant) {
  std::optional<KeyRow> after;
  {
    platform::MutexLock lock(&mu_);
    sqlite::DB& db = *db_;  // the transaction's steps run under mu_ too
    Error err = sqlite::WithTransaction(db, [&]() -> Error {
      Result<bool> changed = SetKeyEnabled(db, id, enabled, KeyScope{tenant});
      if (!changed) return changed.error();
      if (!*changed) return Error();
      Result<std::optional<KeyRow>> row = GetKey(db, id, KeyScope{tenant});
      if (!row) return row.error();
      after = std::move(*row);
      return Error();
    });
    if (!err.ok()) return err;
  }
  if (after && changed_) changed_();
  return after;
}

Result<bool> KeyAdmin::Delete(std::int64_t id, const std::string& tenant) {
  Result<bool> removed = false;
  {
    platform::MutexLock lock(&mu_);
    removed = DeleteKey(*db_, id, KeyScope{tenant});
  }
  if (removed && *removed && changed_) changed_();
  return removed;
}

Error KeyAdmin::Close() {
  platform::MutexLock lock(&mu_);
  return db_->Close();
}

}  // namespace orvane::auth
