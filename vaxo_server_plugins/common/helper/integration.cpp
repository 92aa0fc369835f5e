#include "vaxo_server_plugins/common/helper/integration.h"

#include "vaxo_json/object_builder.h"
#include "vaxo_json/parse.h"

#include <exception>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_server_plugins/common/exception.h"

namespace vaxo_server_plugins::common::helper {
namespace {

const std::shared_ptr<spdlog::logger>& integration_logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.common.helper.integration");
  return l;
}

}  // namespace

IntegrationHelper::IntegrationHelper(
    std::string connector_name, std::shared_ptr<vaxo_core::CacheService> cache,
    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
    std::shared_ptr<vaxo_core::VerifyTokenService> token_service,
    std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service, std::size_t token_length,
    long long state_ttl)
    : connector_name(std::move(connector_name)),
      cache(std::move(cache)),
      third_party_integration_service(std::move(third_party_integration_service)),
      token_service(std::move(token_service)),
      client_aware_service(std::move(client_aware_service)),
      token_length(token_length),
      state_ttl(state_ttl) {}

std::string IntegrationHelper::create_state_hash(const vaxo_core::Json& args, const std::string& callback_url) const {
  std::string state_code = vaxo_core::random_token(token_length);
  vaxo_json::ObjectBuilder members(args.is_object() ? args.size() + 1 : 1);
  if (args.is_object())
    for (auto it = args.begin(); it != args.end(); ++it) members.set(it.key(), it.value());
  members.set("state_code", state_code);  // keeps the place of a caller member of that name
  const vaxo_core::Json record = members.take();
  std::string json_text = vaxo_core::python_json_dumps(record);
  std::string state = vaxo_core::base64url_encode(json_text, /*padding=*/true);
  cache->set(state_key(json_text), callback_url, state_ttl);
  return state;
}

vaxo_core::Json IntegrationHelper::decode_state(const std::string& state) {
  // Padding is required, and the strict reading takes the URL-safe alphabet only.
  if (state.empty() || state.size() % 4 != 0) throw std::invalid_argument("state is not padded base64url");
  std::string text = vaxo_core::base64url_decode(state);
  auto record = vaxo_json::parse(text);  // throws on bad JSON and on bytes that are not UTF-8
  if (!record.is_object()) throw std::invalid_argument("state is not a JSON object");
  return record;
}

std::string IntegrationHelper::validate_state(const vaxo_core::Json& record) const {
  std::string key = state_key(vaxo_core::python_json_dumps(record));
  // One atomic read-and-remove: of two returns with the same state at most one finds it.
  auto value = cache->get_and_delete(key);
  if (!value || value->empty()) throw InvalidOAuth2StateException();
  return std::move(*value);
}

std::pair<vaxo_core::Json, std::string> IntegrationHelper::get_state_data(const std::string& state) const {
  try {
    auto record = decode_state(state);
    auto callback_url = validate_state(record);
    return {std::move(record), std::move(callback_url)};
  } catch (const InvalidOAuth2StateException&) {
    throw;
  } catch (const std::exception& e) {
    integration_logger()->debug("OAuth2 state refused: {}", e.what());
    std::throw_with_nested(InvalidOAuth2StateException());
  }
}

vaxo_core::ThirdPartyIntegrationAuth IntegrationHelper::get_integration_by_name(const std::string& user_identifier,
                                                                                const std::string& client_id,
                                                                                const std::string& user_id) const {
  std::optional<vaxo_core::ThirdPartyIntegrationAuth> record;
  try {
    record = third_party_integration_service->get_integration(client_id, user_id, connector_name, user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(connector_name, user_identifier));
  }
  if (!record) throw IntegrationDoesNotExistException(connector_name, user_identifier);
  return std::move(*record);
}

bool IntegrationHelper::has_integration(const std::string& client_id, const std::string& user_id) const {
  return third_party_integration_service->has_integration(client_id, user_id, connector_name);
}

void IntegrationHelper::select_integration(const std::string& user_identifier, const std::string& client_id,
                                           const std::string& user_id) const {
  try {
    third_party_integration_service->set_selected_integration(client_id, user_id, connector_name, user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(connector_name, user_identifier));
  }
}

}  // namespace vaxo_server_plugins::common::helper
