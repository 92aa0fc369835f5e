#pragma once
// OAuth 2.0 protected-resource metadata (RFC 9728) and the bearer challenge that points to it.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_mcp/auth.h"
#include "vaxo_web/app.h"

namespace vaxo_mcp {

inline constexpr std::string_view kProtectedResourceWellKnown = "/.well-known/oauth-protected-resource";

// {"resource", "authorization_servers", "scopes_supported", "bearer_methods_supported"}
Json protected_resource_metadata(const std::string& resource, const std::vector<std::string>& authorization_servers,
                                 const std::vector<std::string>& scopes_supported,
                                 const std::vector<std::string>& bearer_methods_supported = {"header"});

// "scheme://host" of the request (no root path).
std::string request_origin(const vaxo_web::Request& request);
// `base_url` without trailing "/", or the request's origin when empty.
std::string public_base(const std::string& base_url, const vaxo_web::Request& request);

// URL of the protected resource served at `mcp_path` of the application handling `request`:
// the request's base URL (with the mount prefix) + mcp_path.
std::string resource_url(const vaxo_web::Request& request, const std::string& mcp_path);
// URL of its metadata document: public base + "/.well-known/oauth-protected-resource" +
// mount prefix + mcp_path.
std::string resource_metadata_url(const AuthProvider& provider, const vaxo_web::Request& request,
                                  const std::string& mcp_path);

// Registers GET "/.well-known/oauth-protected-resource" + mcp_path on `app`, answering the
// document for `provider` (left out of the API description).
void add_protected_resource_route(vaxo_web::App& app, const std::string& mcp_path,
                                  std::shared_ptr<AuthProvider> provider);

}  // namespace vaxo_mcp
