#pragma once
// Makes the MCP servers of the plug-ins: one stateless server per plug-in (its HTTP
// application serves MCP at "/mcp"), all sharing one authentication provider. With
// GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET set, that provider is a VaxoOAuthProxy around a
// VaxoTokenVerifier and a central OAuth server carries the proxy's routes; otherwise the
// servers have no authentication of their own (the route tools still check the API key).
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/encryption.h"
#include "vaxo_mcp/mcp.h"
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_oauth_proxy.h"

namespace vaxo_server_plugins::handler::mcp {

// A map that keeps insertion order (a later put of the same key replaces in place).
template <class V>
class OrderedMap {
 public:
  V* find(const std::string& key) {
    for (auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  const V* find(const std::string& key) const { return const_cast<OrderedMap*>(this)->find(key); }
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  // Throws std::out_of_range for a missing key.
  const V& at(const std::string& key) const {
    if (const V* v = find(key)) return *v;
    throw std::out_of_range("No entry for " + key);
  }
  void put(const std::string& key, V value) {
    if (V* v = find(key)) *v = std::move(value);
    else items_.emplace_back(key, std::move(value));
  }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, V>> items_;
};

using McpServerMap = OrderedMap<std::shared_ptr<vaxo_mcp::McpServer>>;
using McpAppMap = OrderedMap<std::shared_ptr<vaxo_mcp::McpHttpApp>>;

inline constexpr const char* GOOGLE_AUTHORIZATION_ENDPOINT = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* GOOGLE_TOKEN_ENDPOINT = "https://oauth2.googleapis.com/token";
inline constexpr const char* DEFAULT_VAXO_API_URL = "https://api.vaxo.ai";

class McpGenerator {
 public:
  // Reads GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET and VAXO_API_URL once, and
  // VAXO_MCP_REGISTRATIONS_PER_MINUTE and VAXO_MCP_MAX_REGISTRATIONS from `config` (null: the
  // environment). `cache_service`
  // and `encryption` keep the OAuth proxy's state (defaults: the proxy's own).
  explicit McpGenerator(std::shared_ptr<vaxo_core::CacheService> cache_service = nullptr,
                        std::shared_ptr<const vaxo_core::EncryptionManager> encryption = nullptr,
                        const vaxo_core::ConfigService* config = nullptr);

  // Options of the plug-in servers' HTTP applications (listening address, allow-lists).
  vaxo_mcp::HttpAppOptions http_options;

  std::shared_ptr<McpServerMap> mcps = std::make_shared<McpServerMap>();
  std::shared_ptr<McpAppMap> mcp_apps = std::make_shared<McpAppMap>();
  std::shared_ptr<vaxo_mcp::McpServer> oauth_mcp;
  std::shared_ptr<vaxo_mcp::McpHttpApp> oauth_app;
  std::shared_ptr<vaxo_core::CacheService> cache_service;
  // Null: Google sign-in off (the framework's "not set").
  std::shared_ptr<auth::VaxoOAuthProxy> google_auth_provider;

  // The scopes asked of Google: "openid", e-mail, profile.
  static std::vector<std::string> required_scopes();
  // Whether the environment turns the MCP Google sign-in on (GOOGLE_CLIENT_ID and
  // GOOGLE_CLIENT_SECRET both set and not empty).
  static bool google_sign_in_configured();

  // One server per plug-in name ("vaxo_" + name), stored under the bare name; with Google
  // sign-in also the central OAuth server. Throws std::invalid_argument for an empty name.
  std::tuple<std::shared_ptr<McpServerMap>, std::shared_ptr<McpAppMap>, std::shared_ptr<vaxo_mcp::McpHttpApp>>
  generate_fastmcp(const std::vector<std::string>& plugin_names, const std::string& mcp_name = "vaxo");

  std::pair<std::shared_ptr<vaxo_mcp::McpServer>, std::shared_ptr<vaxo_mcp::McpHttpApp>> _create_centralized_oauth_app(
      const std::string& mcp_name);

  // Runs every application's lifespan while it lives: the central OAuth application first,
  // then the plug-in applications in order; stopped in reverse order.
  class Lifespan {
   public:
    explicit Lifespan(const McpGenerator& generator);
    ~Lifespan();
    Lifespan(const Lifespan&) = delete;
    Lifespan& operator=(const Lifespan&) = delete;

   private:
    std::vector<std::shared_ptr<vaxo_mcp::McpHttpApp>> started_;
  };
  std::unique_ptr<Lifespan> lifespan() const { return std::make_unique<Lifespan>(*this); }

 private:
  std::shared_ptr<const vaxo_core::EncryptionManager> encryption_;
};

}  // namespace vaxo_server_plugins::handler::mcp
