#pragma once
// OAuth2 states of one connector plug-in, and the lookup of a caller's named integration.
//
// A state is the URL-safe base64 (padded) of the one-line JSON text of the state record: the
// caller's members in order, then "state_code", a random code. The host cache keeps the
// caller's callback URL under "<connector>-cache-state-<JSON text>" for `state_ttl` seconds.
// Redeeming reads and removes that entry in one atomic step, so a state serves one return.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "vaxo_core/auth.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/integration.h"
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::common::helper {

class IntegrationHelper {
 public:
  static constexpr std::size_t DEFAULT_TOKEN_LENGTH = 64;
  static constexpr long long DEFAULT_STATE_TTL = 300;

  IntegrationHelper(std::string connector_name, std::shared_ptr<vaxo_core::CacheService> cache,
                    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
                    std::shared_ptr<vaxo_core::VerifyTokenService> token_service,
                    std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                    std::size_t token_length = DEFAULT_TOKEN_LENGTH, long long state_ttl = DEFAULT_STATE_TTL);

  // `args`: a JSON object of texts (e.g. {"client_id": ..., "user_id": ...}). Returns the state;
  // writes one cache entry. Cache errors propagate.
  std::string create_state_hash(const vaxo_core::Json& args, const std::string& callback_url) const;

  // The state record (every member, "state_code" included, in order) and the callback URL
  // stored with it; consumes the state. Throws InvalidOAuth2StateException for a state that is
  // undecodable, never issued, expired, already used, or on any cache error.
  std::pair<vaxo_core::Json, std::string> get_state_data(const std::string& state) const;

  // The integration record; IntegrationDoesNotExistException(connector, user_identifier) when
  // the store has none.
  vaxo_core::ThirdPartyIntegrationAuth get_integration_by_name(const std::string& user_identifier,
                                                               const std::string& client_id,
                                                               const std::string& user_id) const;

  // Whether the user holds a stored integration of this connector. Store errors propagate.
  bool has_integration(const std::string& client_id, const std::string& user_id) const;

  // Makes `user_identifier` the user's selected integration of this connector;
  // IntegrationDoesNotExistException(connector, user_identifier) when the store has none.
  void select_integration(const std::string& user_identifier, const std::string& client_id,
                          const std::string& user_id) const;

  // The steps, public for tests.
  std::string get_cache_state_prefix() const { return connector_name + "-cache-state"; }
  std::string state_key(const std::string& state_json) const { return get_cache_state_prefix() + "-" + state_json; }
  static vaxo_core::Json decode_state(const std::string& state);
  std::string validate_state(const vaxo_core::Json& record) const;

  const std::string connector_name;
  const std::shared_ptr<vaxo_core::CacheService> cache;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const std::shared_ptr<vaxo_core::VerifyTokenService> token_service;
  const std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  const std::size_t token_length;
  const long long state_ttl;
};

}  // namespace vaxo_server_plugins::common::helper
