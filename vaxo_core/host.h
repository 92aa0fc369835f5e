#pragma once
// The bundle of host services that the server, the workers and the admin commands share.
#include <filesystem>
#include <memory>

#include "vaxo_core/auth.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/database.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/integration.h"

namespace vaxo_core {

class MadeFiles;

struct HostServices {
  std::shared_ptr<ConfigService> config;
  std::filesystem::path data_dir;
  std::shared_ptr<CacheService> cache;
  std::shared_ptr<EncryptionManager> encryption_manager;
  std::shared_ptr<Database> database;
  std::shared_ptr<ThirdPartyIntegrationService> third_party_integration_service;
  std::shared_ptr<ClientAwareService> client_aware_service;
  std::shared_ptr<UserService> user_service;
  std::shared_ptr<TokenService> token_service;
  std::shared_ptr<VerifyTokenService> verify_token_service;  // the token service
};

// The data folder: VAXO_DATA_DIR, else "./var".
std::filesystem::path default_data_dir(const ConfigService& config);

// Builds every service: creates the data folder when missing, opens the store (SQLite file
// `<data_dir>/vaxo.db`, or VAXO_DATABASE_URL), the encryption key and the token secret
// (settings, else files kept in the data folder), each checked against the store's check value
// or made for a new store (store_keys.h), the cache (VAXO_REDIS_URL or in-process), and the
// token lifetime VAXO_TOKEN_LIFETIME_SECONDS (default 30 days). A failure throws one exception
// whose message names the setting, file or service at fault, never a secret. With `made`, the
// folders, the data folder's store and the key files made here are held and noted there, for a
// command that takes them back when it fails (made_files.h); a failure here first takes the
// check values it recorded for them out of the store again.
HostServices make_host_services(std::shared_ptr<ConfigService> config, const std::filesystem::path& data_dir,
                                MadeFiles* made = nullptr);

}  // namespace vaxo_core
