/*
 * Builds the protected-resource document and the URLs around it, and registers the route that
 * serves it. The resource URL comes from the request alone, while the metadata URL prefers the
 * provider's configured base and falls back to the request's origin.
 */
#include "vaxo_mcp/metadata.h"

namespace vaxo_mcp {

Json protected_resource_metadata(const std::string& resource, const std::vector<std::string>& authorization_servers,
                                 const std::vector<std::string>& scopes_supported,
                                 const std::vector<std::string>& bearer_methods_supported) {
  Json d = Json::object();
  d["resource"] = resource;
  d["authorization_servers"] = authorization_servers;
  d["scopes_supported"] = scopes_supported;
  d["bearer_methods_supported"] = bearer_methods_supported;
  return d;
}

std::string request_origin(const vaxo_web::Request& request) {
  std::string base = request.base_url();  // scheme://host + root_path + "/"
  base.pop_back();
  base.erase(base.size() - request.root_path.size());
  return base;
}

std::string public_base(const std::string& base_url, const vaxo_web::Request& request) {
  std::string b = base_url;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b.empty() ? request_origin(request) : b;
}

std::string resource_url(const vaxo_web::Request& request, const std::string& mcp_path) {
  std::string base = request.base_url();
  base.pop_back();
  return base + mcp_path;
}

std::string resource_metadata_url(const AuthProvider& provider, const vaxo_web::Request& request,
                                  const std::string& mcp_path) {
  // The well-known part goes between origin and path: mount "/app" and path "/mcp" end in
  // "/.well-known/oauth-protected-resource/app/mcp".
  return public_base(provider.base_url, request) + std::string(kProtectedResourceWellKnown) + request.root_path +
         mcp_path;
}

void add_protected_resource_route(vaxo_web::App& app, const std::string& mcp_path,
                                  std::shared_ptr<AuthProvider> provider) {
  vaxo_web::RouteOptions o;
  o.include_in_schema = false;
  o.name = "oauth_protected_resource";
  // The handler runs after this function has returned, so it holds its own copy of the path and a
  // share of the provider.
  app.get(
      std::string(kProtectedResourceWellKnown) + mcp_path,
      [mcp_path, provider](vaxo_web::Request& request) {
        auto r = vaxo_web::Response::json(protected_resource_metadata(
            resource_url(request, mcp_path), provider->authorization_servers(request), provider->scopes_supported()));
        r.set_header("Cache-Control", "public, max-age=3600");
        return r;
      },
      o);
}

}  // namespace vaxo_mcp
