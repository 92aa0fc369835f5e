/*
 * Makes plug-ins in two stages: the factory turns the application listing into descriptors, then
 * make_acidev_plugins filters these by name and makes an instance of each one left. A failed
 * listing ends as an empty result, but an exception thrown while a plug-in is made passes to the
 * caller.
 */
#include "vaxo_server_plugins/acidev/factory.h"

#include <exception>

#include "vaxo_core/logging.h"
#include "vaxo_model/types.h"
#include "vaxo_server_plugins/acidev/constants.h"

namespace vaxo_server_plugins::acidev {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.acidev.factory");
  return l;
}

// Changes ASCII letters alone, whatever the locale: "GitHub" becomes "github", while the bytes of
// an accented letter stay and later fail is_plain_plugin_name.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

bool is_plain_plugin_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_host_route_name(std::string_view name) {
  for (const char* route : kHostRouteNames)
    if (name == route) return true;
  return false;
}

AcidevPluginClass AcidevPluginClass::for_app(const std::string& app_name) {
  AcidevPluginClass cls;
  cls.class_name = "Acidev" + vaxo_model::title_case(app_name) + "Plugin";
  cls.name = lower(app_name);
  cls.app_name = app_name;
  return cls;
}

std::shared_ptr<AcidevServerPlugin> AcidevPluginClass::make(const vaxo_core::HostServices& services) const {
  auto plugin = std::make_shared<AcidevServerPlugin>(services, name, app_name);
  plugin->setup();
  return plugin;
}

AcidevPluginFactory::AcidevPluginFactory(std::shared_ptr<const vaxo_core::ConfigService> config)
    : config_service(config ? std::move(config) : std::make_shared<vaxo_core::ConfigService>()) {
  // Read through config_service, because `config` is null or has been moved from by now.
  const std::string api_key = config_service->get_string(kAcidevApiKeySetting);
  std::string base_url = config_service->get_string(kAcidevBaseUrlSetting);
  if (base_url.empty()) base_url = AcidevServerPlugin::DEFAULT_ACIDEV_URL;
  has_api_key_ = !api_key.empty();
  // `aci` is set exactly when has_api_key_ is true; generate_plugins relies on this when it tests
  // the flag and then dereferences `aci`.
  if (has_api_key_) aci = std::make_unique<ACI>(api_key, base_url);
}

std::vector<AcidevPluginClass> AcidevPluginFactory::generate_plugins() const {
  if (!has_api_key_) return {};
  try {
    std::vector<AcidevPluginClass> classes;
    for (const auto& app_name : aci->list_app_configurations()) classes.push_back(AcidevPluginClass::for_app(app_name));
    return classes;
  } catch (const std::exception& e) {
    logger()->warn("Could not list the ACI.dev applications; no ACI.dev plug-in is mounted: {}", e.what());
    return {};
  }
}

std::vector<std::shared_ptr<AcidevServerPlugin>> make_acidev_plugins(const vaxo_core::HostServices& services,
                                                                     std::set<std::string>& taken) {
  std::vector<std::shared_ptr<AcidevServerPlugin>> plugins;
  // The descriptors are returned by value with their own strings, so the loop needs nothing from
  // the temporary factory.
  for (const auto& cls : AcidevPluginFactory(services.config).generate_plugins()) {
    // The name becomes a path segment of routes and of an MCP endpoint, and a log field: it is
    // quoted as JSON in the warnings, so a line break in it cannot start a line of its own.
    if (!is_plain_plugin_name(cls.name)) {
      logger()->warn("Skipping ACI.dev application {}: a plug-in name may hold only lower-case letters, digits, "
                     "'_' and '-'",
                     Json(cls.app_name).dump());
      continue;
    }
    // The names can be logged unquoted from here on: a plain lower-cased name means app_name
    // itself holds only ASCII letters, digits, "_" and "-".
    if (is_host_route_name(cls.name)) {
      logger()->warn("Skipping ACI.dev application {}: the plug-in name {} is a route of the host", cls.app_name,
                     cls.name);
      continue;
    }
    // Tests and reserves the name in one step, and comes last so that an application skipped above
    // reserves nothing. With "GitHub" listed before "github", the first is mounted and the second
    // skipped.
    if (!taken.insert(cls.name).second) {
      logger()->warn("Skipping ACI.dev application {}: the plug-in name {} is taken", cls.app_name, cls.name);
      continue;
    }
    plugins.push_back(cls.make(services));
  }
  return plugins;
}

}  // namespace vaxo_server_plugins::acidev
