#pragma once
// Makes one ACI.dev plug-in per application configured in the operator's ACI.dev project.
//
//   AcidevPluginFactory factory(services.config);
//   for (const auto& cls : factory.generate_plugins()) plugins.push_back(cls.make(services));
//
// A plug-in "class" is a descriptor: the application's plug-in name (lower case), its ACI.dev
// name, and a class name "Acidev" + title case + "Plugin" for display.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/config_service.h"
#include "vaxo_core/host.h"
#include "vaxo_server_plugins/acidev/client.h"
#include "vaxo_server_plugins/acidev/plugin.h"

namespace vaxo_server_plugins::acidev {

struct AcidevPluginClass {
  std::string class_name;  // "Acidev" + title case of app_name + "Plugin"
  std::string name;        // app_name in lower case
  std::string app_name;    // as ACI.dev gives it
  std::string version = "1.0.0";
  std::string description = "ACI Dev Plugin";

  // An instance with the host's services, routes set up and tools loading.
  std::shared_ptr<AcidevServerPlugin> make(const vaxo_core::HostServices& services) const;

  // The descriptor of application `app_name`.
  static AcidevPluginClass for_app(const std::string& app_name);
};

class AcidevPluginFactory {
 public:
  // Reads ACIDEV_API_KEY and ACIDEV_BASE_URL from `config` (a new ConfigService when none).
  explicit AcidevPluginFactory(std::shared_ptr<const vaxo_core::ConfigService> config = nullptr);

  // One descriptor per configured application, in ACI.dev's order. Without an API key nothing
  // is asked and nothing answered; a failed listing (unreachable, refused, unreadable) answers
  // nothing and logs one warning. One request, bounded by 30 s.
  std::vector<AcidevPluginClass> generate_plugins() const;

  std::shared_ptr<const vaxo_core::ConfigService> config_service;
  std::unique_ptr<ACI> aci;  // null without an API key

 private:
  bool has_api_key_ = false;
};

// Whether `name` is a plain lower-case identifier: one or more of a-z, 0-9, "_" and "-".
bool is_plain_plugin_name(std::string_view name);
// Whether `name` is the first path segment of one of the host's own routes (kHostRouteNames).
bool is_host_route_name(std::string_view name);

// The ACI.dev plug-ins to mount next to plug-ins already named `taken`. An application is
// skipped with a warning when its plug-in name is not plain (is_plain_plugin_name: "", "..",
// "a/b", "has space", a line break, "openapi.json"), is a route of the host
// (is_host_route_name), or is taken (a built-in, or an earlier application differing only in
// case). Each made plug-in's name is added to `taken`.
std::vector<std::shared_ptr<AcidevServerPlugin>> make_acidev_plugins(const vaxo_core::HostServices& services,
                                                                     std::set<std::string>& taken);

}  // namespace vaxo_server_plugins::acidev
