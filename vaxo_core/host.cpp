#include "vaxo_core/host.h"

#include "vaxo_core/crypto.h"
#include "vaxo_core/data_files.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/made_files.h"
#include "vaxo_core/store_keys.h"
#include "vaxo_core/text.h"

namespace vaxo_core {

namespace fs = std::filesystem;

fs::path default_data_dir(const ConfigService& config) {
  std::string dir(trim(config.get_string("VAXO_DATA_DIR")));
  return dir.empty() ? fs::path("./var") : fs::path(dir);
}

namespace {

// The hold on the data folder's store file, made when missing (as new_store_check allows); its
// folder is made again when a command beside this one took back the folder it had made
// (made_files.h) in the meantime.
std::shared_ptr<const StoreFileHold> hold_data_folder_store(const fs::path& data_dir, MadeFiles* made) {
  constexpr int kAttempts = 4;
  const auto check = new_store_check(data_dir);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto held = hold_store_file((data_dir / "vaxo.db").string(), made, [&check] { check(true); })) return held;
    std::error_code ec;
    if (fs::is_directory(data_dir, ec)) break;  // SQLite's own open says why not
    create_private_directory(data_dir, made);
  }
  return nullptr;
}

}  // namespace

HostServices make_host_services(std::shared_ptr<ConfigService> config, const fs::path& data_dir, MadeFiles* made) {
  HostServices h;
  h.config = std::move(config);
  h.data_dir = data_dir;
  configure_logging(*h.config);
  try {
    create_private_directory(data_dir, made);
  } catch (const ConfigurationError& e) {
    throw ConfigurationError(std::string(e.what()) + " (VAXO_DATA_DIR)");
  }
  if (data_dir.empty()) throw ConfigurationError("Cannot create the data folder " + data_dir.string() + " (VAXO_DATA_DIR)");
  // Settings are checked before anything is written or connected.
  auto lifetime = h.config->get_int("VAXO_TOKEN_LIFETIME_SECONDS", 30LL * 24 * 3600);
  if (lifetime <= 0) throw ConfigurationError("Setting VAXO_TOKEN_LIFETIME_SECONDS must be positive");
  // What a killed command left aside of the store and key files goes before they are looked for.
  remove_abandoned_aside_files(data_dir);
  const FoundKey encryption_key = find_encryption_key(*h.config, data_dir);
  const FoundKey token_secret = find_token_secret(*h.config, data_dir);
  // The data folder's store, made here (for `made`) when missing; the store opened on it next
  // shares this hold.
  std::shared_ptr<const StoreFileHold> store_file;
  if (trim(h.config->get_string("VAXO_DATABASE_URL")).empty()) store_file = hold_data_folder_store(data_dir, made);
  h.database = Database::open(*h.config, data_dir);
  try {
    // The keys the store was written with, or new ones for a new store (store_keys.h).
    h.encryption_manager = std::make_shared<EncryptionManager>(EncryptionManager::from_key(
        settle_store_key(*h.database, kEncryptionKey, encryption_key, integrations_of(*h.database), made)));
    const std::string secret = settle_store_key(*h.database, kTokenSecret, token_secret, users_of(*h.database), made);
    h.cache = make_cache_service(*h.config);
    h.third_party_integration_service =
        std::make_shared<ThirdPartyIntegrationService>(h.database, h.encryption_manager);
    h.client_aware_service = std::make_shared<ClientAwareService>(h.database);
    h.user_service = std::make_shared<UserService>(h.database, h.client_aware_service);
    h.token_service = std::make_shared<TokenService>(secret, std::chrono::seconds(lifetime), h.client_aware_service);
  } catch (...) {
    if (made != nullptr) made->withdraw_checks(*h.database);
    throw;
  }
  h.verify_token_service = h.token_service;
  return h;
}

}  // namespace vaxo_core
