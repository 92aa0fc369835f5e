#include "vaxo_core/store_keys.h"

#include <soci/soci.h>

#include "vaxo_core/crypto.h"
#include "vaxo_core/database.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/made_files.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/text.h"
#include "vaxo_core/store_util.h"

namespace vaxo_core {

namespace fs = std::filesystem;

namespace {

// The label the check value authenticates under the key; a new form gets a new version.
constexpr std::string_view kCheckLabel = "vaxo store key check v1:";
constexpr std::string_view kCheckVersion = "v1:";
constexpr std::size_t kSaltBytes = 16;

// What to do about a refused key of `kind`.
std::string remedy(const StoreKeyKind& kind, const FoundKey& found) {
  std::string text;
  if (kind.check_name == kTokenSecret.check_name && found.from_setting) {
    // A secret an earlier version took as plain text reads as other bytes now.
    text = std::string(kind.setting) + " is read as base64, the form " + std::string(kind.file_name) +
           " holds (a secret given as plain text to an earlier version is given as its base64: "
           "printf %s \"$OLD\" | base64 -w0); ";
  }
  text += "give the store's " + std::string(kind.description) + " (set " + std::string(kind.setting) +
          " to it, or put its file " + found.file.string() + " back)";
  if (kind.check_name == kTokenSecret.check_name) {
    text += ", or run `vaxo admin rotate-token-secret` to sign with a new secret (every user token made before "
            "is then refused)";
  }
  return text;
}

ConfigurationError not_the_stores(const StoreKeyKind& kind, const FoundKey& found, const Database& db) {
  return ConfigurationError("The " + std::string(kind.description) + " of " + found.origin(kind) +
                            " is not the one the store " + db.description() + " was written with: " +
                            remedy(kind, found));
}

}  // namespace

std::string FoundKey::origin(const StoreKeyKind& kind) const {
  return from_setting ? std::string(kind.setting) : "the key file " + file.string();
}

FoundKey find_encryption_key(const ConfigService& config, const std::filesystem::path& data_dir) {
  FoundKey found;
  found.file = data_dir / kEncryptionKey.file_name;
  found.key = EncryptionManager::key_from_setting(config);
  found.from_setting = found.key.has_value();
  if (!found.key)
    found.key = read_secret_file(data_dir, std::string(kEncryptionKey.file_name), EncryptionManager::kKeySize);
  return found;
}

FoundKey find_token_secret(const ConfigService& config, const std::filesystem::path& data_dir) {
  FoundKey found;
  found.file = data_dir / kTokenSecret.file_name;
  // The setting takes what the file holds (base64), so the file's text can be copied into it.
  found.key = key_setting_bytes(kTokenSecret.setting, config.get_string(std::string(kTokenSecret.setting)),
                                kTokenSecretMinSize, kTokenSecretMaxSize);
  if (found.key) {
    found.from_setting = true;
    return found;
  }
  found.key = read_secret_file(data_dir, std::string(kTokenSecret.file_name), kTokenSecret.generated_size);
  return found;
}

std::string key_check_value(std::string_view key, std::string_view salt) {
  const std::string fresh = salt.empty() ? random_bytes(kSaltBytes) : std::string(salt);
  std::string label(kCheckLabel);
  label += fresh;
  return std::string(kCheckVersion) + base64url_encode(fresh) + ":" + base64url_encode(hmac_sha256(key, label));
}

bool key_matches_check(std::string_view key, std::string_view check) {
  if (check.substr(0, kCheckVersion.size()) != kCheckVersion) return false;
  const std::string_view rest = check.substr(kCheckVersion.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string salt;
  try {
    salt = base64url_decode(rest.substr(0, colon));
  } catch (const std::invalid_argument&) {
    return false;
  }
  return constant_time_equals(key_check_value(key, salt), check);
}

std::optional<std::string> stored_key_check(Database& db, const StoreKeyKind& kind) {
  std::optional<std::string> found;
  db.read([&](soci::session& sql) {
    for_each_row(sql, "SELECT check_value FROM vaxo_key_checks WHERE name = :n", {std::string(kind.check_name)},
                 [&](const soci::row& row) { found = row.get<std::string>(0); });
  });
  return found;
}

std::string record_key_check(Database& db, const StoreKeyKind& kind, const std::string& check) {
  db.run([&](soci::session& sql) {
    const std::string name(kind.check_name);
    const std::string now = stored_time(now_sys());
    // The first process to record one wins; the others compare with it.
    sql << "INSERT INTO vaxo_key_checks (name, check_value, created_at) VALUES (:n, :v, :t) "
           "ON CONFLICT (name) DO NOTHING",
        soci::use(name), soci::use(check), soci::use(now);
  });
  const auto kept = stored_key_check(db, kind);
  if (!kept) throw ServiceUnavailableError("The store " + db.description() + " kept no key check");
  return *kept;
}

void replace_key_check(Database& db, const StoreKeyKind& kind, const std::string& check) {
  db.run([&](soci::session& sql) {
    const std::string name(kind.check_name);
    const std::string now = stored_time(now_sys());
    sql << "INSERT INTO vaxo_key_checks (name, check_value, created_at) VALUES (:n, :v, :t) "
           "ON CONFLICT (name) DO UPDATE SET check_value = excluded.check_value, created_at = excluded.created_at",
        soci::use(name), soci::use(check), soci::use(now);
  });
}

KeyedData integrations_of(Database& db) {
  // The credential written last: it was written with the key the store was in use with.
  std::optional<std::string> cipher;
  db.read([&](soci::session& sql) {
    for_each_row(sql, "SELECT auth_string FROM vaxo_integrations ORDER BY updated_at DESC, id LIMIT 1", {},
                 [&](const soci::row& row) { cipher = row.get<std::string>(0); });
  });
  KeyedData data;
  data.what = "saved integrations";
  data.present = cipher.has_value();
  if (cipher) {
    data.opens = [cipher = *cipher](const std::string& key) {
      try {
        EncryptionManager::from_key(key).decrypt(cipher);
        return true;
      } catch (const DecryptionError&) {
        return false;
      }
    };
  }
  return data;
}

KeyedData users_of(Database& db) {
  KeyedData data;
  data.what = "users, whose tokens were signed with one";
  db.read([&](soci::session& sql) {
    for_each_row(sql, "SELECT id FROM vaxo_users LIMIT 1", {}, [&](const soci::row&) { data.present = true; });
  });
  return data;
}

std::string settle_store_key(Database& db, const StoreKeyKind& kind, const FoundKey& found, const KeyedData& data,
                             MadeFiles* made) {
  const fs::path folder = found.file.parent_path();
  const std::string file_name(kind.file_name);
  std::optional<std::string> key = found.key;
  for (int attempt = 0;; ++attempt) {
    const auto stored = stored_key_check(db, kind);
    if (!key && (stored || data.present)) {
      // A process starting beside this one in the same folder may have made the key file (and
      // recorded its check value) since it was looked for.
      key = read_secret_file(folder, file_name, kind.generated_size);
      // Its maker took it back, and its check value before it: look again.
      if (!key && stored && attempt < 3 && !stored_key_check(db, kind)) continue;
    }
    if (key) {
      if (stored) {
        if (!key_matches_check(*key, *stored)) throw not_the_stores(kind, found, db);
        return *key;
      }
      // A store from before the checks: its data tells whether this is its key.
      if (data.present && data.opens && !data.opens(*key)) {
        throw ConfigurationError("The " + std::string(kind.description) + " of " + found.origin(kind) +
                                 " does not open the " + data.what + " of the store " + db.description() + ": " +
                                 remedy(kind, found));
      }
    } else {
      if (stored || data.present) {
        throw ConfigurationError("No " + std::string(kind.description) + " for the store " + db.description() +
                                 ": neither " + std::string(kind.setting) + " nor the key file " +
                                 found.file.string() + " gives one, and the store " +
                                 (stored ? "was written with one" : "holds " + data.what) +
                                 "; a new one is not made, as it would not open what the store holds: " +
                                 remedy(kind, found));
      }
      // A new store: a new key, as a concurrent starter in the same folder may have made already.
      key = load_or_create_secret_file(folder, file_name, kind.generated_size, made, kind.description);
    }
    const std::string check = key_check_value(*key);
    if (made != nullptr && made->holds(found.file)) {
      // Noted before it is written: a command taking its key file back takes the check out first.
      made->note_check(found.file, [name = std::string(kind.check_name), check](Database& store) {
        Database::Lease lease(store);
        lease.session() << "DELETE FROM vaxo_key_checks WHERE name = :n AND check_value = :v", soci::use(name),
            soci::use(check);
      });
    }
    const std::string kept = record_key_check(db, kind, check);
    if (!key_matches_check(*key, kept)) throw not_the_stores(kind, found, db);  // another process was first
    return *key;
  }
}

}  // namespace vaxo_core
