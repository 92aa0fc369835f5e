/*
 * Adapts the framework's OAuth proxy by overriding four of its hooks, each of which adjusts the
 * input or tries one step first and then passes control to the base class. Registration and the
 * upstream authorize URL both draw on the scope order copied from the verifier at construction.
 * Token checks ask the verifier's platform-only path before the proxy's own. Without a verifier
 * the scope list is empty, and those steps fall through to the base behaviour.
 */
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_oauth_proxy.h"

#include "vaxo_server_plugins/handler/mcp/auth/api_key_auth_middleware.h"

namespace vaxo_server_plugins::handler::mcp::auth {

namespace {
// The base class is constructed before any member, so the verifier has to enter the options inside
// the base initializer. It is taken by reference and copied, which leaves the caller's pointer
// intact for the later move into the member.
vaxo_mcp::OAuthProxyOptions with_verifier(vaxo_mcp::OAuthProxyOptions options,
                                          const std::shared_ptr<VaxoTokenVerifier>& verifier) {
  options.token_verifier = verifier;
  return options;
}
}  // namespace

VaxoOAuthProxy::VaxoOAuthProxy(std::shared_ptr<VaxoTokenVerifier> token_verifier, bool allow_extra_client_scopes,
                               vaxo_mcp::OAuthProxyOptions options)
    : vaxo_mcp::OAuthProxy(with_verifier(std::move(options), token_verifier)),
      _vaxo_token_verifier(std::move(token_verifier)),
      _allow_extra_client_scopes(allow_extra_client_scopes),
      _required_scope_order(_vaxo_token_verifier ? _vaxo_token_verifier->required_scopes
                                                 : std::vector<std::string>{}) {
  if (_allow_extra_client_scopes && client_registration_options) {
    // Default scopes that were configured explicitly are kept; only an empty list is filled.
    if (client_registration_options->default_scopes.empty())
      client_registration_options->default_scopes = _required_scope_order;
    client_registration_options->valid_scopes.reset();
  }
}

void VaxoOAuthProxy::register_client(vaxo_mcp::OAuthClientInformationFull& client_info) {
  if ((!client_info.scope || client_info.scope->empty()) && !_required_scope_order.empty())
    client_info.scope = vaxo_mcp::join_scopes(_required_scope_order);
  vaxo_mcp::OAuthProxy::register_client(client_info);
}

std::string VaxoOAuthProxy::_build_upstream_authorize_url(const std::string& txn_id, const Json& transaction) {
  if (!_allow_extra_client_scopes || _required_scope_order.empty())
    return vaxo_mcp::OAuthProxy::_build_upstream_authorize_url(txn_id, transaction);
  // Works on a copy, so the caller's transaction keeps the scopes the client asked for. The list
  // is replaced, not merged: extra client scopes do not go into the upstream URL.
  Json changed = transaction;
  changed["scopes"] = _required_scope_order;
  return vaxo_mcp::OAuthProxy::_build_upstream_authorize_url(txn_id, changed);
}

vaxo_mcp::AccessTokenPtr VaxoOAuthProxy::verify_token(const std::string& token) {
  if (_vaxo_token_verifier) {
    // Null means only that the platform check did not accept the request, so the proxy goes on. An
    // exception from the check leaves here without trying the proxy.
    if (auto record = _vaxo_token_verifier->verify_vaxo_only(token)) return record;
  }
  return vaxo_mcp::OAuthProxy::verify_token(token);
}

std::vector<vaxo_web::Middleware> VaxoOAuthProxy::get_middleware() {
  std::vector<vaxo_web::Middleware> out;
  out.push_back(ApiKeyToAuthorizationMiddleware::middleware());
  for (auto& m : vaxo_mcp::OAuthProxy::get_middleware()) out.push_back(std::move(m));
  return out;
}

}  // namespace vaxo_server_plugins::handler::mcp::auth
