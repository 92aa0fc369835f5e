#include "vaxo_server_plugins/common/exception.h"

#include <typeinfo>

#include "vaxo_server_plugins/utils/request.h"
#include "vaxo_web/app.h"

namespace vaxo_server_plugins::common {

std::string_view error_code(VaxoOAuth2ErrorEnum error) {
  switch (error) {
    case VaxoOAuth2ErrorEnum::INVALID_REQUEST:
      return "invalid_request";
    case VaxoOAuth2ErrorEnum::INTEGRATION_ERROR:
      return "integration_error";
    case VaxoOAuth2ErrorEnum::CANCELLED_ERROR:
      return "cancelled_error";
    case VaxoOAuth2ErrorEnum::USER_DUPLICATE_ERROR:
      return "duplicate_user_error";
  }
  return "integration_error";
}

std::string to_string(VaxoOAuth2ErrorEnum error) {
  switch (error) {
    case VaxoOAuth2ErrorEnum::INVALID_REQUEST:
      return "VaxoOAuth2ErrorEnum.INVALID_REQUEST";
    case VaxoOAuth2ErrorEnum::INTEGRATION_ERROR:
      return "VaxoOAuth2ErrorEnum.INTEGRATION_ERROR";
    case VaxoOAuth2ErrorEnum::CANCELLED_ERROR:
      return "VaxoOAuth2ErrorEnum.CANCELLED_ERROR";
    case VaxoOAuth2ErrorEnum::USER_DUPLICATE_ERROR:
      return "VaxoOAuth2ErrorEnum.USER_DUPLICATE_ERROR";
  }
  return "VaxoOAuth2ErrorEnum.INTEGRATION_ERROR";
}

VaxoOAuth2ErrorEnum oauth2_error_for_text(std::string_view provider_error) {
  return provider_error == "access_denied" ? VaxoOAuth2ErrorEnum::CANCELLED_ERROR
                                           : VaxoOAuth2ErrorEnum::INTEGRATION_ERROR;
}

VaxoOAuth2ErrorEnum oauth2_error_for_exception(const std::exception& error) {
  // Kinds match exactly: a kind derived from UserAlreadyExistsException is a key of its own.
  return typeid(error) == typeid(vaxo_core::UserAlreadyExistsException) ? VaxoOAuth2ErrorEnum::USER_DUPLICATE_ERROR
                                                                        : VaxoOAuth2ErrorEnum::INTEGRATION_ERROR;
}

OAuth2CallbackException::OAuth2CallbackException(VaxoOAuth2ErrorEnum error, std::string callback_url)
    : VaxoException("OAuth2 callback error: " + to_string(error), 302),
      error_(error_code(error)),
      callback_url_(std::move(callback_url)) {}

InvalidOAuth2StateException::InvalidOAuth2StateException()
    : VaxoException(std::string(error_code(VaxoOAuth2ErrorEnum::INVALID_REQUEST)), 400) {}

IntegrationExistsException::IntegrationExistsException(const std::string& plugin_name, const std::string& user_id)
    : VaxoException("Integration conflict: Account " + user_id + " is already exists on " + plugin_name +
                        " integration. To reintegrate, please remove old integration first.",
                    409) {}

IntegrationDoesNotExistException::IntegrationDoesNotExistException(const std::string& plugin_name,
                                                                   const std::string& user_id)
    : VaxoException("Integration does not exist: No " + user_id + " account found on " + plugin_name +
                        ". Please integrate first.",
                    404) {}

std::string oauth2_error_redirect_url(const OAuth2CallbackException& error) {
  return utils::append_query_param(error.callback_url(), "error", error.error());
}

void register_integration_error_handlers(vaxo_web::App& app) {
  app.add_exception_handler<OAuth2CallbackException>(
      [](vaxo_web::Request&, const OAuth2CallbackException& e) -> vaxo_web::Response {
        if (!utils::is_absolute_http_url(e.callback_url()))
          return vaxo_web::error_response(400, std::string(error_code(VaxoOAuth2ErrorEnum::INVALID_REQUEST)));
        try {
          return vaxo_web::Response::redirect(oauth2_error_redirect_url(e), e.status_code());
        } catch (const std::exception&) {
          return vaxo_web::error_response(400, std::string(error_code(VaxoOAuth2ErrorEnum::INVALID_REQUEST)));
        }
      });
}

}  // namespace vaxo_server_plugins::common
