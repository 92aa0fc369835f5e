/*
 * Builds one MCP server and HTTP application per plug-in name, plus a central OAuth application
 * when Google sign-in is configured. The constructor settles the sign-in question once by creating
 * google_auth_provider or leaving it unset; generate_fastmcp then hands that one provider to each
 * server it creates and fills the shared mcps and mcp_apps maps. A Lifespan starts the
 * applications found at its construction, so it has to be created after generate_fastmcp.
 */
#include "vaxo_server_plugins/handler/mcp/mcp_generator.h"

#include <cstdlib>
#include <stdexcept>

#include "vaxo_server_plugins/handler/mcp/environment.h"

namespace vaxo_server_plugins::handler::mcp {

std::vector<std::string> McpGenerator::required_scopes() {
  return {"openid", std::string(vaxo_mcp::kGoogleEmailScope), std::string(vaxo_mcp::kGoogleProfileScope)};
}

// Both variables must be non-empty; an id without a secret counts as not configured.
bool McpGenerator::google_sign_in_configured() {
  return !env_or_empty("GOOGLE_CLIENT_ID").empty() && !env_or_empty("GOOGLE_CLIENT_SECRET").empty();
}

McpGenerator::McpGenerator(std::shared_ptr<vaxo_core::CacheService> cache,
                           std::shared_ptr<const vaxo_core::EncryptionManager> encryption,
                           const vaxo_core::ConfigService* config)
    : cache_service(std::move(cache)), encryption_(std::move(encryption)) {
  // Returning here leaves google_auth_provider unassigned, which makes generate_fastmcp skip the
  // OAuth application.
  if (!google_sign_in_configured()) return;
  const std::string client_id = env_or_empty("GOOGLE_CLIENT_ID");
  const std::string client_secret = env_or_empty("GOOGLE_CLIENT_SECRET");
  std::string base_url = env_or_empty("VAXO_API_URL");
  if (base_url.empty()) base_url = DEFAULT_VAXO_API_URL;
  const auto scopes = required_scopes();

  auth::VaxoTokenVerifierOptions verifier_options;
  verifier_options.required_scopes = scopes;
  auto verifier = std::make_shared<auth::VaxoTokenVerifier>(std::move(verifier_options));

  vaxo_mcp::OAuthProxyOptions o;
  o.upstream_authorization_endpoint = GOOGLE_AUTHORIZATION_ENDPOINT;
  // Google's token endpoint unless a setting names another (a proxy, a test double).
  o.upstream_token_endpoint = env_or_empty("GOOGLE_TOKEN_URL");
  if (o.upstream_token_endpoint.empty()) o.upstream_token_endpoint = GOOGLE_TOKEN_ENDPOINT;
  o.upstream_client_id = client_id;
  o.upstream_client_secret = client_secret;
  o.base_url = base_url;
  o.valid_scopes = scopes;
  o.cache = cache_service;
  o.encryption = encryption_;
  // The fallback is a named local because settings may refer to it until the last get_int call.
  // Each limit passes its current value in o as the default, so an absent setting keeps the
  // option's own limit.
  const vaxo_core::ConfigService environment;
  const vaxo_core::ConfigService& settings = config ? *config : environment;
  o.registrations_per_minute = settings.get_int("VAXO_MCP_REGISTRATIONS_PER_MINUTE", o.registrations_per_minute);
  o.max_registrations = settings.get_int("VAXO_MCP_MAX_REGISTRATIONS", o.max_registrations);
  google_auth_provider = std::make_shared<auth::VaxoOAuthProxy>(std::move(verifier), std::move(o));
}

std::tuple<std::shared_ptr<McpServerMap>, std::shared_ptr<McpAppMap>, std::shared_ptr<vaxo_mcp::McpHttpApp>>
McpGenerator::generate_fastmcp(const std::vector<std::string>& plugin_names, const std::string& mcp_name) {
  if (google_auth_provider) std::tie(oauth_mcp, oauth_app) = _create_centralized_oauth_app(mcp_name);
  for (const auto& name : plugin_names) {
    if (name.empty()) throw std::invalid_argument("Plugin class " + name + " does not have a 'name' attribute.");
    // The server name carries the prefix while the map keys stay bare: "vaxo" and "search" give
    // server "vaxo_search" under key "search".
    auto server = std::make_shared<vaxo_mcp::McpServer>(mcp_name + "_" + name, google_auth_provider);
    mcps->put(name, server);
    mcp_apps->put(name, server->http_app("/mcp", http_options));
  }
  return {mcps, mcp_apps, oauth_app};
}

std::pair<std::shared_ptr<vaxo_mcp::McpServer>, std::shared_ptr<vaxo_mcp::McpHttpApp>>
McpGenerator::_create_centralized_oauth_app(const std::string& mcp_name) {
  auto server = std::make_shared<vaxo_mcp::McpServer>(mcp_name + "_oauth", google_auth_provider);
  auto app = server->http_app("", true);
  return {server, app};
}

// A constructor that throws gets no destructor call, so the catch block undoes the partial start
// itself. If the third application fails, the second and then the first are shut down before the
// exception continues.
McpGenerator::Lifespan::Lifespan(const McpGenerator& generator) {
  std::vector<std::shared_ptr<vaxo_mcp::McpHttpApp>> apps;
  if (generator.oauth_app) apps.push_back(generator.oauth_app);
  for (const auto& [name, app] : *generator.mcp_apps) apps.push_back(app);
  try {
    for (auto& app : apps) {
      app->startup();
      started_.push_back(app);
    }
  } catch (...) {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) (*it)->shutdown();
    throw;
  }
}

McpGenerator::Lifespan::~Lifespan() {
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    // The try sits inside the loop so that one failing shutdown neither escapes the destructor,
    // which would terminate the process, nor keeps the remaining applications from being shut
    // down.
    try {
      (*it)->shutdown();
    } catch (...) {
    }
  }
}

}  // namespace vaxo_server_plugins::handler::mcp
