#pragma once
// Verifies the bearer token of an MCP request. Platform credentials (a client API key in
// "X-Api-Key" and a user token as "Authorization: Bearer", or both joined by ":" in
// "X-Api-Key") are read from the headers of the request being served and checked first; any
// other token is verified as a Google access token, and its e-mail must belong to the allowed
// domain (ALLOWED_EMAIL_DOMAIN, read once; white space only turns the rule off).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/auth.h"
#include "vaxo_mcp/mcp.h"
#include "vaxo_server_plugins/handler/auth/schema.h"
#include "vaxo_server_plugins/handler/mcp/header_manager.h"

namespace vaxo_server_plugins::handler::mcp::auth {

struct VaxoTokenVerifierOptions {
  std::vector<std::string> required_scopes;
  int google_timeout_seconds = 10;
  std::shared_ptr<handler::auth::AuthenticationSchema> authentication_schema;
  std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service;
  // The Google verifier; default: the framework's GoogleTokenVerifier with the scopes and
  // time-out above.
  std::shared_ptr<vaxo_mcp::TokenVerifier> google_verifier;
};

class VaxoTokenVerifier : public vaxo_mcp::TokenVerifier {
 public:
  static constexpr const char* STATE_HEADER_KEY = VAXO_HEADERS_STATE_KEY;

  explicit VaxoTokenVerifier(VaxoTokenVerifierOptions options = {});

  // The platform record, else the Google record (null when Google refuses). Throws
  // std::invalid_argument("Email domain not allowed. Please log in using allowlisted email.")
  // for a Google account outside the allowed domain, vaxo_core::ServiceUnavailableError when
  // the store or Google cannot be asked now.
  vaxo_mcp::AccessTokenPtr verify_token(const std::string& token) override;

  void set_authentication_schema(std::shared_ptr<handler::auth::AuthenticationSchema> authentication_schema);
  void set_verify_token_service(std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service);

  // The platform check alone: a record, or null. Never asks Google, never throws for refused
  // credentials; throws vaxo_core::ServiceUnavailableError when the store cannot check them.
  vaxo_mcp::AccessTokenPtr verify_vaxo_only(const std::string& token);

  std::pair<vaxo_web::Request*, Json> _prepare_headers() const;
  static vaxo_web::Request* _get_active_request() noexcept;
  static Json _extract_headers(const vaxo_web::Request* request) { return headers_of_request(request); }
  vaxo_mcp::AccessTokenPtr _verify_vaxo_token(const std::string& token, const Json& headers) const;
  bool _is_allowed_email(const vaxo_mcp::AccessToken& token) const;

  const std::optional<std::string>& allowed_email_domain() const { return _allowed_email_domain; }

 private:
  std::shared_ptr<vaxo_mcp::TokenVerifier> _google_verifier;
  // Read by concurrent verifications; replaced only while the host is being set up.
  std::shared_ptr<handler::auth::AuthenticationSchema> _authentication_schema;
  std::shared_ptr<vaxo_core::VerifyTokenService> _user_token_verifier;
  std::optional<std::string> _allowed_email_domain;
};

}  // namespace vaxo_server_plugins::handler::mcp::auth
