#pragma once
// Maps a verified Google identity to platform headers: every Google-signed-in user acts under
// the platform client whose API key is VAXO_API_KEY, as the client's user identified by the
// e-mail address (created on first use). The user's platform token is kept encrypted in the
// host cache under "google-mapper-cache::<user id>" for its remaining lifetime.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vaxo_core/auth.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/encryption.h"
#include "vaxo_mcp/auth.h"

namespace vaxo_server_plugins::handler::mcp::auth {

using Json = nlohmann::ordered_json;

// The e-mail domain Google-signed-in users must have when ALLOWED_EMAIL_DOMAIN is unset.
inline constexpr const char* DEFAULT_ALLOWED_EMAIL_DOMAIN = "@vaxo.ai";

// The domain part of an e-mail address (after its last "@"), or the whole text without "@".
std::string email_domain(std::string_view email);
// Whether `email` belongs to the domain `rule` ("@example.com" or "example.com"): the part
// after the address's last "@" equals the rule without its leading "@", ignoring case and
// surrounding blanks.
bool email_in_domain(std::string_view email, std::string_view rule);

class VaxoTokenMapper {
 public:
  static constexpr const char* API_KEY_HEADER = "X-Api-Key";
  static constexpr const char* AUTHORIZATION_HEADER = "Authorization";
  static constexpr const char* CACHE_PREFIX = "google-mapper-cache";
  static constexpr const char* BEARER_TOKEN_PREFIX = "Bearer ";

  // `cache_service` may be null (a new platform token at every mint).
  VaxoTokenMapper(std::shared_ptr<vaxo_core::CacheService> cache_service,
                  std::shared_ptr<vaxo_core::UserService> user_service,
                  std::shared_ptr<vaxo_core::TokenService> token_service,
                  std::shared_ptr<const vaxo_core::EncryptionManager> encryption_manager);

  // {"X-Api-Key": VAXO_API_KEY, "Authorization": "Bearer <platform token>"}. Throws
  // std::invalid_argument: "VAXO_API_KEY is not configured", "Email not found in token
  // claims.", "Email not verified.", "Email domain not allowed. Only <domain> allowed.".
  Json mint_headers(const vaxo_mcp::AccessToken& access_token) const;

  std::string _get_or_create_token(const vaxo_core::UserModel& user) const;
  static std::string _build_cache_key(const vaxo_core::UserModel& user);

  const std::shared_ptr<vaxo_core::CacheService> cache_service;

 private:
  std::shared_ptr<vaxo_core::UserService> user_service_;
  std::shared_ptr<vaxo_core::TokenService> token_service_;
  std::shared_ptr<const vaxo_core::EncryptionManager> encryption_manager_;
};

}  // namespace vaxo_server_plugins::handler::mcp::auth
