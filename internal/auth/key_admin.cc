/*
 * Narrows a requested key to what its creator holds, and passes key writes to a store while
 * announcing the ones that took effect. LimitToCreator has to run on a request before Create if
 * the creator's limits are to count, because Create hands the key to the store as given.
 * SetEnabled and Delete wrap the tenant in a KeyScope, and the change callback runs only after the
 * store has returned success with a row affected.
 */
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
  // An unrestricted creator leaves the request as it is, so an empty wanted list stays empty and
  // goes on meaning no restriction.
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
  // Has to come before the comparison below: a request without a tenant would otherwise be refused
  // as another tenant's.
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
    // With an own limit of 60, an absent request becomes 60, 30 stays 30 and 61 is refused.
    // Without an own limit the request stands, even when it is absent.
    if (!own) continue;
    if (!wanted) {
      wanted = own;
    } else if (*wanted > *own) {
      return Error::New(std::string(name) + ": the creating key's own limit is " + std::to_string(*own));
    }
  }
  return Error();
}

KeyAdmin::KeyAdmin(std::unique_ptr<KeyStore> store, std::function<void()> changed)
    : changed_(std::move(changed)), store_(std::move(store)) {}

Result<std::unique_ptr<KeyAdmin>> NewKeyAdmin(const std::string& location, std::function<void()> changed) {
  Result<std::unique_ptr<KeyStore>> store = OpenKeyStore(location, "open key db", "open key db");
  if (!store) return store.error();
  return std::make_unique<KeyAdmin>(std::move(*store), std::move(changed));
}

Result<std::vector<KeyRow>> KeyAdmin::List(const std::string& tenant) { return store_->List(KeyScope{tenant}); }

Result<KeyAdmin::Issued> KeyAdmin::Create(const NewKey& key) {
  Result<Issued> issued = store_->Create(key);
  if (issued && changed_) changed_();
  return issued;
}

Result<std::optional<KeyRow>> KeyAdmin::SetEnabled(std::int64_t id, bool enabled, const std::string& tenant) {
  Result<std::optional<KeyRow>> after = store_->SetEnabled(id, enabled, KeyScope{tenant});
  // Success alone is not enough here: an empty optional means that no row matched, so there is no
  // change to announce.
  if (after && after->has_value() && changed_) changed_();
  return after;
}

Result<bool> KeyAdmin::Delete(std::int64_t id, const std::string& tenant) {
  Result<bool> removed = store_->Delete(id, KeyScope{tenant});
  if (removed && *removed && changed_) changed_();
  return removed;
}

Error KeyAdmin::Close() { return store_->Close(); }

}  // namespace orvane::auth
