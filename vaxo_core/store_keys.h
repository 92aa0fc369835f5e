#pragma once
// The keys a store's data depends on: the encryption key of its saved credentials and the
// secret that signs its users' tokens. The store keeps a check value of each (table
// vaxo_key_checks), never the key: an HMAC-SHA256 under the key of a fixed label and a random
// salt, from which the key cannot be read back. A process that starts on the store with a key
// that is missing or is not the one the store was written with refuses to start (the error
// says which setting or file, and what to do), instead of making a new key and answering
// "Cannot decrypt" or 401 for everything saved before. A new store gets new keys as before.
//
// A store from before these checks has none yet: it gets them on its first start, with the
// keys it is started with, once they are confirmed (the encryption key must decrypt a saved
// integration, when there is one; a store holding users refuses a token secret to be made).
// Processes that start at once on one PostgreSQL store agree: the first check value written
// stays (INSERT ... ON CONFLICT DO NOTHING) and the others are compared with it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo_core {

class ConfigService;
class Database;
class MadeFiles;

// One kind of key: its check's name in the store, its setting, its file in the data folder.
struct StoreKeyKind {
  std::string_view check_name;   // "encryption_key"
  std::string_view setting;      // "VAXO_ENCRYPTION_KEY"
  std::string_view file_name;    // "encryption.key"
  std::string_view description;  // "encryption key"
  std::size_t generated_size;    // bytes of a key made for a new store
};
inline constexpr StoreKeyKind kEncryptionKey{"encryption_key", "VAXO_ENCRYPTION_KEY", "encryption.key",
                                             "encryption key", 32};
inline constexpr StoreKeyKind kTokenSecret{"token_secret", "VAXO_TOKEN_SECRET", "token.secret", "token secret", 32};
// The bytes VAXO_TOKEN_SECRET may give (in base64, as token.secret holds them).
inline constexpr std::size_t kTokenSecretMinSize = 32;
inline constexpr std::size_t kTokenSecretMaxSize = 4096;

// A key as the process finds it: from its setting, else from its file in the data folder, or
// not at all (key empty).
struct FoundKey {
  std::optional<std::string> key;
  bool from_setting = false;
  std::filesystem::path file;  // <data folder>/<file name>

  // "VAXO_ENCRYPTION_KEY" or "the key file <path>", for messages.
  std::string origin(const StoreKeyKind& kind) const;
};

// The encryption key of VAXO_ENCRYPTION_KEY, else of `<data_dir>/encryption.key`; the token
// secret of VAXO_TOKEN_SECRET (at least 32 characters), else of `<data_dir>/token.secret`.
// Nothing is made here. A malformed setting or file is a ConfigurationError naming it.
FoundKey find_encryption_key(const ConfigService& config, const std::filesystem::path& data_dir);
FoundKey find_token_secret(const ConfigService& config, const std::filesystem::path& data_dir);

// The check value of `key` ("v1:" salt ":" HMAC, base64url); a fresh random salt when `salt` is
// empty.
std::string key_check_value(std::string_view key, std::string_view salt = {});
// Whether `check` is the check value of `key` (compared in constant time).
bool key_matches_check(std::string_view key, std::string_view check);

// The check value the store keeps for `kind`, if any.
std::optional<std::string> stored_key_check(Database& db, const StoreKeyKind& kind);
// Records `check` unless the store has one already; gives the one the store keeps afterwards.
std::string record_key_check(Database& db, const StoreKeyKind& kind, const std::string& check);
// Replaces the store's check value of `kind` (rotating the token secret).
void replace_key_check(Database& db, const StoreKeyKind& kind, const std::string& check);

// What a store holds that was written with a key: whether there is any, and, when the key can
// be tried on it, whether a key opens it (nullptr: it cannot be tried).
struct KeyedData {
  bool present = false;
  std::function<bool(const std::string& key)> opens;
  std::string what;  // "saved integrations", for messages
};
// The store's integrations (the first one's credential is tried), and its users (whose tokens
// cannot be tried: none is kept).
KeyedData integrations_of(Database& db);
KeyedData users_of(Database& db);

// The key of `kind` to use on `db`. A key found is compared with the store's check value, or,
// when the store has none, confirmed on `data` and recorded. No key found: the key file is read
// again (a process starting beside this one may have made it since); with a check value, or
// with `data` present, and still no key, it is a ConfigurationError (the store's data needs its
// key); else one is made into `found.file` (mode 0600) and recorded. A key file made here for
// `made` has its check value noted there before it is recorded, so that taking the file back
// takes the check value out first. Every refusal is a ConfigurationError naming the setting or
// file and what to do, never a key.
std::string settle_store_key(Database& db, const StoreKeyKind& kind, const FoundKey& found, const KeyedData& data,
                             MadeFiles* made = nullptr);

}  // namespace vaxo_core
