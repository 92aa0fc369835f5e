#pragma once
// Integration errors and the OAuth2 error codes that a failed authorization return reports
// back to the caller's callback URL.
#include <exception>
#include <string>
#include <string_view>

#include "vaxo_core/exceptions.h"

namespace vaxo_web {
class App;
}

namespace vaxo_server_plugins::common {

enum class VaxoOAuth2ErrorEnum {
  INVALID_REQUEST,
  INTEGRATION_ERROR,
  CANCELLED_ERROR,
  USER_DUPLICATE_ERROR,
};

// The error code of a member: "invalid_request", "integration_error", "cancelled_error",
// "duplicate_user_error".
std::string_view error_code(VaxoOAuth2ErrorEnum error);
// The member's qualified name, e.g. "VaxoOAuth2ErrorEnum.CANCELLED_ERROR".
std::string to_string(VaxoOAuth2ErrorEnum error);

// The code for an error text that an OAuth2 provider sent back: CANCELLED_ERROR for exactly
// "access_denied", INTEGRATION_ERROR for anything else.
VaxoOAuth2ErrorEnum oauth2_error_for_text(std::string_view provider_error);
// The code for a failure while completing an authorization: USER_DUPLICATE_ERROR when it is
// exactly vaxo_core::UserAlreadyExistsException (not a kind derived from it), else
// INTEGRATION_ERROR.
VaxoOAuth2ErrorEnum oauth2_error_for_exception(const std::exception& error);

// The OAuth2 return failed after its state was read: the browser goes back to `callback_url`
// with the error code.
class OAuth2CallbackException : public vaxo_core::VaxoException {
 public:
  OAuth2CallbackException(VaxoOAuth2ErrorEnum error, std::string callback_url);
  // The error code text, e.g. "cancelled_error".
  const std::string& error() const noexcept { return error_; }
  const std::string& callback_url() const noexcept { return callback_url_; }

 private:
  std::string error_;
  std::string callback_url_;
};

// The OAuth2 return carried no usable state (missing, undecodable, expired or already used).
class InvalidOAuth2StateException : public vaxo_core::VaxoException {
 public:
  InvalidOAuth2StateException();
};

// The user already has an integration with that identifier for the connector.
class IntegrationExistsException : public vaxo_core::VaxoException {
 public:
  IntegrationExistsException(const std::string& plugin_name, const std::string& user_id);
};

// No stored integration of the user matches; "DEFAULT" names the user's default one.
class IntegrationDoesNotExistException : public vaxo_core::VaxoException {
 public:
  explicit IntegrationDoesNotExistException(const std::string& plugin_name, const std::string& user_id = "DEFAULT");
};

// The URL to send the browser to for an OAuth2CallbackException: its callback URL with the
// query parameter "error" set to the error code.
std::string oauth2_error_redirect_url(const OAuth2CallbackException& error);

// Registers the answer to OAuth2CallbackException on the HTTP application: a redirect (the
// error's status, 302) to oauth2_error_redirect_url. A callback URL that is not an absolute
// http or https URL (only possible when a plug-in raised the error with a URL of its own) is
// answered with 400 {"detail": "invalid_request"} instead of a redirect.
void register_integration_error_handlers(vaxo_web::App& app);

}  // namespace vaxo_server_plugins::common
