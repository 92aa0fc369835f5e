// Construction, tool listing and tool execution of the ACI.dev plug-in, and the user linked
// ids that tie a caller to an ACI.dev linked account.
#include "vaxo_server_plugins/acidev/plugin.h"

#include <set>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_json/object_builder.h"
#include "vaxo_server_plugins/acidev/constants.h"
#include "vaxo_server_plugins/common/exception.h"

namespace vaxo_server_plugins::acidev {

namespace {

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The part after the last "__", in lower case.
std::string tool_key(const std::string& function_name) {
  const auto at = function_name.rfind("__");
  return lowered(at == std::string::npos ? function_name : function_name.substr(at + 2));
}

}  // namespace

std::string random_capitals(std::size_t count) {
  // Rejection sampling keeps each letter uniform: 234 = 9 * 26.
  std::string out;
  while (out.size() < count) {
    for (unsigned char byte : vaxo_core::random_bytes(count * 2)) {
      if (byte >= 234) continue;
      out.push_back(static_cast<char>('A' + byte % 26));
      if (out.size() == count) break;
    }
  }
  return out;
}

AcidevServerPlugin::AcidevServerPlugin(const vaxo_core::HostServices& services, std::string name,
                                       std::optional<std::string> app_name)
    : config(services.config),
      cache(services.cache),
      client_aware_service(services.client_aware_service),
      verify_token_service(services.verify_token_service),
      third_party_integration_service(services.third_party_integration_service),
      get_user_service(services.user_service),
      header_helper(services.client_aware_service, services.verify_token_service),
      name_(std::move(name)),
      app_name_(std::move(app_name)) {
  integration_helper = std::make_shared<common::helper::IntegrationHelper>(
      name_, cache, third_party_integration_service, verify_token_service, client_aware_service);
  std::string url = base_url;
  if (url.empty()) url = config->get_string(kAcidevBaseUrlSetting);
  if (url.empty()) url = DEFAULT_ACIDEV_URL;
  aci = std::make_unique<ACI>(config->get_string(kAcidevApiKeySetting), url);
  base_url = aci->base_url();
}

// The background load reads `aci`: it must end before the members go.
AcidevServerPlugin::~AcidevServerPlugin() { join_loading(); }

std::optional<std::string> AcidevServerPlugin::app_filter() const {
  if (app_name_ && !app_name_->empty()) return app_name_;
  return std::nullopt;
}

Json AcidevServerPlugin::_fetch_tools() {
  const Json definitions = aci->search_functions(app_filter());
  if (!definitions.is_array()) throw std::runtime_error("ACI.dev answered a function search that is not a list");
  vaxo_json::ObjectBuilder tools(definitions.size());
  for (const auto& definition : definitions) {
    // Each of the three keys must be there: a definition without one ends the whole fetch.
    if (!definition.is_object()) throw std::runtime_error("ACI.dev answered a function definition that is not an object");
    for (const char* key : {"name", "description", "input_schema"}) {
      if (!definition.contains(key))
        throw std::runtime_error(std::string("ACI.dev answered a function definition without \"") + key + "\"");
    }
    const std::string function_name = definition.at("name").get<std::string>();
    Json entry = Json::object();
    entry["name"] = function_name;
    entry["description"] = definition.at("description");
    entry["input_schema"] = definition.at("input_schema");
    tools.set(tool_key(function_name), std::move(entry));
  }
  return tools.take();
}

Json AcidevServerPlugin::execute_tool(const std::string& tool_name, const Json& arguments,
                                      const ExposedDefaultHeaders* headers) {
  if (headers == nullptr) throw vaxo_core::UnauthorizedException();
  const std::string user_linked_id = _get_user_linked_id(*headers);
  const Json result = aci->execute_function(tool_name, arguments, user_linked_id);
  if (result.value("success", false)) return result.contains("data") ? result.at("data") : Json(nullptr);
  const Json error = result.contains("error") ? result.at("error") : Json(nullptr);
  return "Failed to execute tool, error: " + (error.is_string() ? error.get<std::string>() : error.dump());
}

// ---------------------------------------------------------------------------------------
// User linked ids.

std::string AcidevServerPlugin::_generate_user_linked_id(const ExposedDefaultHeaders& headers) {
  try {
    auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
    const auto user = get_user_service->get_user(headers.x_api_key, user_id);
    if (!user) throw vaxo_core::NotFoundException("User not found");
    std::string suffix = random_capitals();
    const auto records = third_party_integration_service->get_integrations(client.id, user_id, name());
    std::set<std::string> taken;
    for (const auto& r : records) taken.insert(r.user_identifier);
    while (taken.count(user->identifier + "-" + suffix)) suffix = random_capitals();
    return user->identifier + "-" + suffix + "-" + user_id.substr(0, 8);
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // the store failed: no refusal of the caller's
  } catch (const std::exception& e) {
    std::throw_with_nested(vaxo_core::UnauthorizedException(std::string("Error generating user linked id: ") + e.what()));
  }
}

std::string AcidevServerPlugin::_construct_user_linked_id(const std::string& user_identifier,
                                                          const std::string& user_id) {
  return user_identifier + "-" + user_id.substr(0, 8);
}

std::string AcidevServerPlugin::_get_user_identifier(const std::string& user_linked_id) {
  const auto at = user_linked_id.rfind('-');
  return at == std::string::npos ? user_linked_id : user_linked_id.substr(0, at);
}

std::optional<std::string> AcidevServerPlugin::_get_acidev_linked_account_id(const std::string& user_linked_id) {
  const Json accounts = aci->list_linked_accounts(user_linked_id, app_filter());
  if (!accounts.is_array() || accounts.empty()) return std::nullopt;
  const Json& id = accounts.front().at("id");
  return id.is_string() ? id.get<std::string>() : id.dump();
}

std::string AcidevServerPlugin::_get_user_linked_id(const ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto record = third_party_integration_service->get_specific_or_default_integration(client.id, user_id, name(),
                                                                                           headers.x_vaxo_integration);
  if (!record) throw common::IntegrationDoesNotExistException(name());
  const std::string user_linked_id = _construct_user_linked_id(record->user_identifier, user_id);
  const auto account = _get_acidev_linked_account_id(user_linked_id);
  if (account && !account->empty()) return user_linked_id;
  third_party_integration_service->delete_integration(client.id, user_id, name(), record->user_identifier);
  throw common::IntegrationDoesNotExistException(name(), record->user_identifier);
}

}  // namespace vaxo_server_plugins::acidev
