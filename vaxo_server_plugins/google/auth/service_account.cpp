/*
 * Builds Google service-account credentials from one of two sources, a configuration service or a
 * plain JSON map held in the same variant. service_of decides which branch get_credentials and
 * to_json take, and the source is consulted again on each of those calls instead of being parsed
 * once. from_json restores only the scopes from the text; the key and subject come from the Config
 * its caller passes. service_account_key_problem examines the same setting beforehand and returns
 * a message where get_credentials would throw.
 */
#include "vaxo_server_plugins/google/auth/service_account.h"

#include <stdexcept>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/json.h"
#include "vaxo_core/text.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/google/constants.h"

namespace vaxo_server_plugins::google::auth {
namespace {

using vaxo_core::Json;

// Null tells the callers to use the plain map. A variant holding a null pointer gives null too,
// and std::get<Json> would then throw std::bad_variant_access, so a Config that holds a pointer
// needs a non-null one before get_credentials or to_json is called.
const vaxo_core::ConfigService* service_of(const ServiceAccountGoogleCredentials::Config& config) {
  const auto* service = std::get_if<std::shared_ptr<const vaxo_core::ConfigService>>(&config);
  return service != nullptr ? service->get() : nullptr;
}

// The result is an owned copy because trim works on a temporary string that ends with this
// statement.
std::string trimmed_setting(const vaxo_core::ConfigService& config, const char* key) {
  return std::string(vaxo_core::trim(config.get_string(key, "")));
}

}  // namespace

// The checks run from coarse to fine and the first failure is returned. An empty setting gets its
// own message here, while get_credentials reports it as text that does not parse.
std::optional<std::string> service_account_key_problem(const vaxo_core::ConfigService& config) {
  const std::string setting(kGoogleServiceAccountCredentialSetting);
  const std::string text = trimmed_setting(config, kGoogleServiceAccountCredentialSetting);
  if (text.empty()) return setting + " is not set";
  const Json key = vaxo_json::parse_or_discarded(text);
  if (key.is_discarded()) return setting + " does not parse as JSON";
  if (auto fault = service_account_key_fault(key)) return setting + " " + *fault;
  return std::nullopt;
}

// The base class is initialised first and copies the service pointer out of config before source_
// takes it by move. For a plain map the base gets a null pointer, so config() is null for this
// kind.
ServiceAccountGoogleCredentials::ServiceAccountGoogleCredentials(Config config, std::vector<std::string> scopes)
    : GoogleCredentials(service_of(config) != nullptr ? std::get<0>(config) : nullptr),
      source_(std::move(config)),
      scopes_(std::move(scopes)) {}

std::shared_ptr<GoogleAccessCredential> ServiceAccountGoogleCredentials::get_credentials() const {
  Json key;
  std::string subject;
  if (const auto* service = service_of(source_)) {
    key = vaxo_json::parse_or_discarded(trimmed_setting(*service, kGoogleServiceAccountCredentialSetting));
    if (key.is_discarded()) {
      throw vaxo_core::ConfigurationError(std::string(kGoogleServiceAccountCredentialSetting) +
                                          " does not parse as JSON");
    }
    subject = trimmed_setting(*service, kGoogleServiceAccountSubjectSetting);
  } else {
    const Json& map = std::get<Json>(source_);
    const Json& key_entry = vaxo_core::member_or_null(map, kGoogleServiceAccountCredentialSetting);
    // A missing key becomes an empty object, which leaves it to ServiceAccountKey::from_json to
    // report what is lacking.
    key = key_entry.is_null() ? Json::object() : key_entry;
    const Json& subject_entry = vaxo_core::member_or_null(map, kGoogleServiceAccountSubjectSetting);
    // A subject that is not text is passed over and leaves the subject empty, as an absent one
    // does.
    if (subject_entry.is_string()) subject = subject_entry.get<std::string>();
  }
  return std::make_shared<ServiceAccountCredential>(ServiceAccountKey::from_json(key), scopes_, std::move(subject));
}

std::string ServiceAccountGoogleCredentials::to_json() const {
  // The two branches give "config_data" different shapes: the service branch writes the key as one
  // text value, while the map branch copies the map as it is, with the key still an object.
  Json config_data;
  if (const auto* service = service_of(source_)) {
    config_data = Json::object();
    config_data[kGoogleServiceAccountCredentialSetting] =
        trimmed_setting(*service, kGoogleServiceAccountCredentialSetting);
    config_data[kGoogleServiceAccountSubjectSetting] = trimmed_setting(*service, kGoogleServiceAccountSubjectSetting);
  } else {
    config_data = std::get<Json>(source_);
  }
  Json out = vaxo_core::object_with_capacity(3);
  out["type"] = TYPE_NAME;
  out["scopes"] = scopes_;
  out["config_data"] = std::move(config_data);
  return vaxo_core::python_json_dumps(out);
}

std::unique_ptr<ServiceAccountGoogleCredentials> ServiceAccountGoogleCredentials::from_json(std::string_view json_str,
                                                                                            Config config) {
  // "type" and "config_data" are not looked at. An empty scopes list is accepted, but one element
  // that is not text refuses the whole list.
  const Json object = vaxo_json::parse_or_discarded(json_str);
  if (object.is_discarded()) throw vaxo_core::ValueError("Google credentials JSON does not parse");
  if (!object.is_object()) throw std::invalid_argument("Google credentials JSON must be an object");
  auto it = object.find("scopes");
  if (it == object.end()) throw std::out_of_range("'scopes'");
  if (!it->is_array()) throw std::invalid_argument("Google credentials scopes must be a list of text");
  std::vector<std::string> scopes;
  for (const auto& scope : *it) {
    if (!scope.is_string()) throw std::invalid_argument("Google credentials scopes must be a list of text");
    scopes.push_back(scope.get<std::string>());
  }
  return std::make_unique<ServiceAccountGoogleCredentials>(std::move(config), std::move(scopes));
}

}  // namespace vaxo_server_plugins::google::auth
