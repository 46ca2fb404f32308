// How a selected key row becomes a KeyRow, a StoredKey or a KeyRecord, and
// the selects both stores share, written once for the row types of both
// stores (sqlite::Stmt, and PgRow over pg::Rows), so the two read every column
// alike and fail with the same words. A Row offers Text(col) (nullopt for
// NULL), RequiredText(col), Int64(col) and IsNull(col), failing with its
// library's texts ("column <name> is NULL").
//
// Private to the auth package. Plain functions; no state.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/auth/key_db.h"
#include "internal/auth/key_store.h"
#include "internal/platform/error.h"
#include "internal/sqlite/sqlite.h"

namespace orvane::auth {

// The statements both stores run word for word. Their columns are in the
// order StoredKeyFrom and kKeyRecordColumns read them.
inline constexpr const char* kSelectEnabledKeys =
    "SELECT id, key_hash, app_id, tenant_id, name, allowed_models, allowed_priorities, is_admin, "
    "expires_at, rpm_limit, tpm_limit, max_concurrent FROM api_keys WHERE enabled = 1";
inline constexpr const char* kCountEnabledKeys = "SELECT count(*) FROM api_keys WHERE enabled = 1";
inline constexpr const char* kExportKeys =
    "SELECT id, app_id, tenant_id, name, key_hash, allowed_models, allowed_priorities, is_admin, enabled, "
    "created_at, expires_at, rpm_limit, tpm_limit, max_concurrent FROM api_keys ORDER BY id";

// What both stores insert for a new key besides the caller's fields: a fresh
// key (GenerateKey), the digest stored for it (HashKey), and the allow-lists
// as the JSON texts stored. Fails with the generator's or the encoder's text.
// Defined in key_db.cc.
struct KeyInsert {
  std::string Key;
  std::string KeyHash;
  std::string AllowedModels;
  std::string AllowedPriorities;
};
platform::Result<KeyInsert> PrepareKeyInsert(const NewKey& key);

// A limit that is NULL, or not an integer (a row edited by hand), is no limit.
template <class Row>
std::optional<std::int64_t> KeyLimitFrom(const Row& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  platform::Result<std::int64_t> v = row.Int64(col);
  if (!v) return std::nullopt;
  return *v;
}

// rpm_limit, tpm_limit and max_concurrent from `first` on.
template <class Row>
KeyLimits KeyLimitsFrom(const Row& row, int first) {
  return KeyLimits{KeyLimitFrom(row, first), KeyLimitFrom(row, first + 1), KeyLimitFrom(row, first + 2)};
}

// The columns id, app_id, tenant_id, name, allowed_models,
// allowed_priorities, is_admin, enabled, expires_at, "enabled = 1",
// rpm_limit, tpm_limit, max_concurrent.
template <class Row>
platform::Result<KeyRow> KeyRowFrom(const Row& row) {
  platform::Result<std::int64_t> id = row.Int64(0);
  if (!id) return id.error();
  platform::Result<std::int64_t> enabled = row.Int64(9);
  return KeyRow{*id,           row.Text(1).value_or(""), row.Text(2).value_or(""), row.Text(3).value_or(""),
                row.Text(4),   row.Text(5),              row.Text(6),              row.Text(7),
                row.Text(8),   enabled.value_or(0) == 1, KeyLimitsFrom(row, 10)};
}

// The columns id, key_hash, app_id, tenant_id, name, allowed_models,
// allowed_priorities, is_admin, expires_at, rpm_limit, tpm_limit,
// max_concurrent. Text columns other than expires_at must not be NULL: a
// NULL list is not an empty list. Fails with "api key <id>: ...".
template <class Row>
platform::Result<StoredKey> StoredKeyFrom(const Row& row) {
  const std::string id = row.Text(0).value_or("?");
  auto fail = [&](const platform::Error& err) { return err.Wrap("api key " + id); };
  std::string text[6];
  for (int col = 1; col <= 6; ++col) {
    platform::Result<std::string> v = row.RequiredText(col);
    if (!v) return fail(v.error());
    text[col - 1] = std::move(*v);
  }
  platform::Result<std::int64_t> isAdmin = row.Int64(7);
  if (!isAdmin) return fail(isAdmin.error());
  StoredKey key;
  if (platform::Result<std::int64_t> rowID = row.Int64(0)) key.ID = *rowID;
  key.KeyHash = std::move(text[0]);
  key.AppID = std::move(text[1]);
  key.TenantID = std::move(text[2]);
  key.Name = std::move(text[3]);
  key.AllowedModels = std::move(text[4]);
  key.AllowedPriorities = std::move(text[5]);
  key.IsAdmin = *isAdmin == 1;
  key.ExpiresAt = row.Text(8);
  key.Limits = KeyLimitsFrom(row, 9);
  return key;
}

// The columns of kExportKeys, which are kKeyRecordColumns, every value in its
// text form.
template <class Row>
platform::Result<KeyRecord> KeyRecordFrom(const Row& row) {
  platform::Result<std::int64_t> id = row.Int64(0);
  if (!id) return id.error();
  KeyRecord record{*id, {}};
  record.Values.reserve(std::size(kKeyRecordColumns));
  for (int col = 0; col < static_cast<int>(std::size(kKeyRecordColumns)); ++col) record.Values.push_back(row.Text(col));
  return record;
}

// Steps `stmt` to its end and reads every row with `from` (one of the
// readers above); the first failure, unwrapped, ends it.
template <class T, class From>
platform::Result<std::vector<T>> ReadAllRows(sqlite::Stmt& stmt, From from) {
  std::vector<T> out;
  while (true) {
    platform::Result<bool> more = stmt.Step();
    if (!more) return more.error();
    if (!*more) return out;
    platform::Result<T> row = from(stmt);
    if (!row) return row.error();
    out.push_back(std::move(*row));
  }
}

}  // namespace orvane::auth
