/*
 * Turns the claims of a signed-in identity into the two headers that platform calls need. Minting
 * checks configuration and claims first, then finds or creates the user, and only then asks for a
 * token, so a rejected identity creates neither. The token step goes through the encrypted cache
 * when it can and otherwise issues a new token. The e-mail helpers are also used by the token
 * verifier, which keeps the domain rule the same in both places.
 */
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_token_mapper.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "vaxo_server_plugins/handler/mcp/environment.h"
#include "vaxo_web/http_types.h"

namespace vaxo_server_plugins::handler::mcp::auth {

namespace {

std::string trim_lower(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return vaxo_web::to_lower(s.substr(first, last - first + 1));
}

// Strings count only as "true" or "1" after trimming and lowercasing, so " TRUE " passes and "yes"
// does not. Any non-zero number passes; null, arrays and objects do not.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string s = trim_lower(v.get_ref<const std::string&>());
    return s == "true" || s == "1";
  }
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

}  // namespace

std::string email_domain(std::string_view email) {
  const auto at = email.rfind('@');
  return std::string(at == std::string_view::npos ? email : email.substr(at + 1));
}

bool email_in_domain(std::string_view email, std::string_view rule) {
  std::string want = trim_lower(rule);
  while (!want.empty() && want.front() == '@') want.erase(0, 1);
  const std::string address = trim_lower(email);
  // The "@" test is needed because email_domain returns a text without "@" whole, so a bare
  // "example.com" would otherwise match its own rule. An empty rule matches nothing.
  if (want.empty() || address.find('@') == std::string::npos) return false;
  return email_domain(address) == want;
}

VaxoTokenMapper::VaxoTokenMapper(std::shared_ptr<vaxo_core::CacheService> cache,
                                 std::shared_ptr<vaxo_core::UserService> user_service,
                                 std::shared_ptr<vaxo_core::TokenService> token_service,
                                 std::shared_ptr<const vaxo_core::EncryptionManager> encryption_manager)
    : cache_service(std::move(cache)),
      user_service_(std::move(user_service)),
      token_service_(std::move(token_service)),
      encryption_manager_(std::move(encryption_manager)) {}

Json VaxoTokenMapper::mint_headers(const vaxo_mcp::AccessToken& access_token) const {
  // Static, because the reference below may bind to it. Claims that are not an object are read as
  // empty and end in the missing e-mail error.
  static const Json kNoClaims = Json::object();
  const Json& claims = access_token.claims.is_object() ? access_token.claims : kNoClaims;
  const std::string client_key = env_or_empty("VAXO_API_KEY");
  std::string allowed = env_or_empty("ALLOWED_EMAIL_DOMAIN");
  if (allowed.empty()) allowed = DEFAULT_ALLOWED_EMAIL_DOMAIN;
  if (client_key.empty()) throw std::invalid_argument("VAXO_API_KEY is not configured");

  std::string email;
  if (auto it = claims.find("email"); it != claims.end() && it->is_string()) email = it->get<std::string>();
  if (email.empty()) throw std::invalid_argument("Email not found in token claims.");
  // A token that does not say the address is verified is treated as unverified.
  auto verified = claims.find("email_verified");
  if (verified == claims.end() || !truthy(*verified)) throw std::invalid_argument("Email not verified.");
  if (!email_in_domain(email, allowed))
    throw std::invalid_argument("Email domain not allowed. Only " + allowed + " allowed.");
  if (!user_service_ || !token_service_) throw std::runtime_error("User and token services are not configured");

  // The address is passed on exactly as the claim spells it; lowercasing happens only inside the
  // domain comparison.
  std::optional<vaxo_core::UserModel> user = user_service_->get_user_by_identifier(client_key, email);
  if (!user) user = user_service_->create_user(client_key, email);
  const std::string token = _get_or_create_token(*user);

  Json out = Json::object();
  out[API_KEY_HEADER] = client_key;
  out[AUTHORIZATION_HEADER] = std::string(BEARER_TOKEN_PREFIX) + token;
  return out;
}

std::string VaxoTokenMapper::_get_or_create_token(const vaxo_core::UserModel& user) const {
  // Both parts are required: without an encryption manager the token is not cached at all, so it
  // never reaches the cache unencrypted.
  const bool caching = cache_service && encryption_manager_;
  const std::string key = _build_cache_key(user);
  if (caching) {
    // An empty cached value counts as a miss and is overwritten by the set below.
    if (auto cached = cache_service->get(key); cached && !cached->empty()) {
      try {
        return encryption_manager_->decrypt(*cached);
      } catch (const std::exception&) {
        // Unreadable (another key, or tampered): drop it and issue a new token below.
        cache_service->delete_(key);
      }
    }
  }
  vaxo_core::TokenComplete record = token_service_->create_token(user);
  if (caching) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Rounds down to whole seconds, so 90.7 seconds left are stored as 90 and the entry goes
    // before the token does. With 0.4 seconds left the result is 0, which the next line raises to
    // 1.
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(record.expires_at - now).count();
    if (seconds < 1) seconds = 1;
    cache_service->set(key, encryption_manager_->encrypt(record.token), seconds);
  }
  return record.token;
}

std::string VaxoTokenMapper::_build_cache_key(const vaxo_core::UserModel& user) {
  return std::string(CACHE_PREFIX) + "::" + user.id;
}

}  // namespace vaxo_server_plugins::handler::mcp::auth
