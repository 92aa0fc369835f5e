#pragma once
// The OAuth authorization server through which MCP clients sign in with Google: the
// framework's OAuthProxy, with the required scopes given to clients that register without a
// scope and always asked of Google, platform credentials accepted before the proxy's own
// tokens, and the colon-joined key middleware in front of everything.
#include <memory>
#include <string>
#include <vector>

#include "vaxo_mcp/mcp.h"
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_token_verifier.h"

namespace vaxo_server_plugins::handler::mcp::auth {

class VaxoOAuthProxy : public vaxo_mcp::OAuthProxy {
 public:
  // `options.token_verifier` is set to `token_verifier`.
  VaxoOAuthProxy(std::shared_ptr<VaxoTokenVerifier> token_verifier, bool allow_extra_client_scopes,
                 vaxo_mcp::OAuthProxyOptions options);
  VaxoOAuthProxy(std::shared_ptr<VaxoTokenVerifier> token_verifier, vaxo_mcp::OAuthProxyOptions options)
      : VaxoOAuthProxy(std::move(token_verifier), true, std::move(options)) {}

  void register_client(vaxo_mcp::OAuthClientInformationFull& client_info) override;
  std::string _build_upstream_authorize_url(const std::string& txn_id, const Json& transaction) override;
  vaxo_mcp::AccessTokenPtr verify_token(const std::string& token) override;
  std::vector<vaxo_web::Middleware> get_middleware() override;

  const std::shared_ptr<VaxoTokenVerifier>& vaxo_token_verifier() const { return _vaxo_token_verifier; }
  bool allow_extra_client_scopes() const { return _allow_extra_client_scopes; }
  const std::vector<std::string>& required_scope_order() const { return _required_scope_order; }

 private:
  std::shared_ptr<VaxoTokenVerifier> _vaxo_token_verifier;
  bool _allow_extra_client_scopes;
  std::vector<std::string> _required_scope_order;
};

}  // namespace vaxo_server_plugins::handler::mcp::auth
