/*
 * Sends Pelora requests and, when an API answer complains about a token, renews the stored tokens
 * and tries once more. _make_request and refresh_token call each other: the first asks for a
 * renewal, and the second posts to the token endpoint through the first. A renewal writes the new
 * credential text to the integration store, while the service's own `credentials` member stays as
 * constructed, so the repeated call takes its token from the returned JSON. A failed renewal
 * leaves as HttpError, except for an expired refresh token and a failing store, which keep their
 * own error types.
 */
#include "vaxo_server_plugins/pelora/services/base.h"

#include <exception>
#include <stdexcept>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/pelora/constants.h"

namespace vaxo_server_plugins::pelora::services {

using vaxo_core::Json;

namespace {

bool is_error_status(int status) { return status >= 400 && status <= 599; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The "message" of an error answer's JSON object ("" when it has none). Throws
// vaxo_http::JsonDecodeError for a body that is not JSON and vaxo_http::HttpError for one that
// is not an object.
std::string error_message(const vaxo_http::Response& response) {
  const Json body = response.json();
  if (!body.is_object())
    throw vaxo_http::HttpError("Error answer of status " + std::to_string(response.status) + " is not a JSON object");
  const Json& message = vaxo_core::member_or_null(body, "message");
  if (message.is_null()) return "";
  // A message that is not text is used in its JSON form: {"message":{"token":"bad"}} gives
  // {"token":"bad"}, which still counts as a token error.
  return message.is_string() ? message.get<std::string>() : message.dump();
}

// The stored credential text as an object. Fixed messages: the text holds secrets.
Json stored_credential(const vaxo_core::ThirdPartyIntegrationAuth& integration) {
  Json stored = vaxo_json::parse_or_discarded(integration.auth_string);
  // Text that cannot be parsed fails this test too, so both cases end in the same fixed message.
  if (!stored.is_object()) throw std::runtime_error("the stored credential text is not a JSON object");
  return stored;
}

}  // namespace

std::string PeloraServiceBase::base_url() const { return pelora_base_url(*config); }

std::string PeloraServiceBase::api_version() const { return pelora_api_version(*config); }

bool PeloraServiceBase::is_oauth_endpoint(std::string_view endpoint) {
  return endpoint.find("oauth") != std::string_view::npos;
}

bool PeloraServiceBase::is_token_related_error(std::string_view error_message) {
  const std::string text = lower(error_message);
  return text.find("token") != std::string::npos || text.find("bearer") != std::string::npos;
}

bool PeloraServiceBase::_is_expired_refresh_token_message(std::string_view error_message) const {
  // The indicator has to be lower case, because the message is lower-cased before the search: "JWT
  // Expired" is found as "jwt expired".
  return lower(error_message).find(EXPIRED_REFRESH_INDICATOR_MESSAGE) != std::string::npos;
}

Json PeloraServiceBase::_make_request(const std::string& method, const std::string& endpoint,
                                      const std::optional<vaxo_http::Params>& data,
                                      const RequestOptions& options) const {
  const bool oauth = is_oauth_endpoint(endpoint);
  vaxo_http::Request request;
  request.method = method;
  // With base B and version v1, "/users/me" goes to B/v1/users/me, while "/oauth/x" goes to
  // B/oauth/x.
  request.url = oauth ? base_url() + endpoint : base_url() + "/" + api_version() + endpoint;
  // The credential's headers go in first, so that a caller's header of the same name replaces
  // them.
  if (!oauth) request.headers = credentials.get_headers();
  for (const auto& [name, value] : options.headers) request.headers.set(name, value);
  if (options.auth) request.basic_auth(options.auth->first, options.auth->second);
  request.timeout = std::chrono::seconds(DEFAULT_TIMEOUT);
  if (data) request.body = vaxo_http::Body::form(*data);

  const vaxo_http::Client http;
  const vaxo_http::Response response = http.request(request);
  // A status outside 400-599 counts as success, and its body must then be JSON or the call throws.
  if (!is_error_status(response.status)) return response.json();

  const std::string message = error_message(response);
  // raise_for_status throws for an error status, so what follows runs just for an API call whose
  // message speaks of a token. The `oauth` test also ends the recursion: refresh_token posts
  // through this method, and a refused token request must not start another renewal.
  if (oauth || !is_token_related_error(message)) response.raise_for_status();

  const std::optional<Json> renewed = refresh_token();
  // Points into `renewed`, which therefore has to live until the token is copied into the header
  // below.
  const Json* access_token = renewed ? &vaxo_core::member_or_null(*renewed, "access_token") : nullptr;
  if (!access_token || !access_token->is_string() || access_token->get_ref<const std::string&>().empty())
    throw vaxo_http::HttpError(without_client_secret(
        "Failed to automatically refresh integration token. Errors: " +
            vaxo_http::quoted_outside_text(message, response.secrets.get()),
        *config));

  // The caller's extra headers of the first attempt are not repeated.
  vaxo_http::Request again = request;
  // The renewal does not change `credentials`, so its headers are taken again and the new token is
  // then set over their Authorization value.
  again.headers = credentials.get_headers();
  again.headers.set("Authorization", vaxo_http::bearer_auth(access_token->get<std::string>()));
  if (options.auth) again.basic_auth(options.auth->first, options.auth->second);
  const vaxo_http::Response repeated = http.request(again);
  // No second renewal: if the new token is refused as well, the caller gets that error.
  if (is_error_status(repeated.status)) repeated.raise_for_status();
  return repeated.json();
}

std::optional<Json> PeloraServiceBase::refresh_token() const {
  try {
    // The runtime_errors thrown in this block are caught by the last handler below, which puts
    // "Failed to refresh integration token: " in front of their text.
    if (!credentials.integration) throw std::runtime_error("the credential carries no integration record");
    const vaxo_core::ThirdPartyIntegrationAuth& integration = *credentials.integration;
    const Json stored = stored_credential(integration);
    const Json& tenant = vaxo_core::member_or_null(stored, "tenant");
    if (!tenant.is_string()) throw std::runtime_error("the stored credential text has no tenant");
    const Json& stored_refresh = vaxo_core::member_or_null(stored, "refresh_token");

    vaxo_http::Params form = {{"grant_type", "refresh_token"}};
    // Without a stored refresh token the request is still sent, and the token endpoint decides
    // what to answer.
    if (stored_refresh.is_string()) form.emplace_back("refresh_token", stored_refresh.get<std::string>());
    RequestOptions options;
    options.headers.add(kTenantHeader, tenant.get<std::string>());
    options.headers.add("Content-Type", "application/x-www-form-urlencoded");
    options.auth = std::pair{config->get_string(kClientIdSetting), config->get_string(kClientSecretSetting)};

    Json answer = _make_request("POST", kTokenPath, form, options);
    if (!answer.is_object()) throw std::runtime_error("the token answer is not a JSON object");
    const Json& access_token = vaxo_core::member_or_null(answer, "access_token");
    // Without a new access token that every later call can carry in its Authorization header,
    // the stored credential stays as it is.
    if (!access_token.is_string() || access_token.get_ref<const std::string&>().empty() ||
        !vaxo_http::sendable_field_value(access_token.get_ref<const std::string&>())) {
      // _make_request turns an empty result into its own HttpError, quoting the message of the
      // first call.
      return std::nullopt;
    }

    // Split before the store is touched: a scope that is not text throws here and leaves the
    // stored credential as it was.
    std::vector<std::string> scopes = split_scopes(answer);
    // A server may leave the refresh token out of its answer (RFC 6749 section 6): the stored
    // one stays valid and is kept.
    if (!answer.contains("refresh_token") && stored_refresh.is_string()) answer["refresh_token"] = stored_refresh;
    // The next renewal reads the tenant from the stored text and fails without it, so it is
    // carried over.
    answer["tenant"] = tenant;
    third_party_integration_service->update_integration_auth(integration, vaxo_core::python_json_dumps(answer),
                                                             scopes);
    return answer;
  } catch (const vaxo_http::HttpStatusError& e) {
    // The exception's own text is the fallback for a body without a textual "message".
    std::string read = e.what();
    if (const Json body = vaxo_json::parse_or_discarded(e.body()); body.is_object()) {
      const Json& member = vaxo_core::member_or_null(body, "message");
      if (member.is_string()) read = member.get<std::string>();
    }
    // The text for callers and logs: cut, and free of the refresh token and client credentials
    // in whatever encoding the endpoint quoted them.
    const std::string message = vaxo_http::quoted_outside_text(read, e.secrets());
    // Tested on the full text, not on `message`, because cutting could have removed the indicator.
    // Dereferencing the integration below relies on the check at the top of the try, which comes
    // before the token request.
    if (_is_expired_refresh_token_message(read)) {
      const vaxo_core::ThirdPartyIntegrationAuth& integration = *credentials.integration;
      third_party_integration_service->delete_integration(integration.client_id, integration.user_id,
                                                          integration.connector, integration.user_identifier);
      std::throw_with_nested(
          vaxo_core::ExpiredTokenError(without_client_secret("Refresh token has expired: " + message, *config)));
    }
    std::throw_with_nested(
        vaxo_http::HttpError(without_client_secret("Failed to refresh integration token: " + message, *config)));
  } catch (const vaxo_http::JsonDecodeError&) {
    // The parser's message quotes the text read, which may hold tokens.
    throw vaxo_http::HttpError("Failed to refresh integration token: the token endpoint's answer is not JSON");
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // the store failed, not the token endpoint
  } catch (const std::exception& e) {
    std::throw_with_nested(vaxo_http::HttpError(
        without_client_secret(std::string("Failed to refresh integration token: ") + e.what(), *config)));
  }
}

std::vector<std::string> split_scopes(const Json& token_answer) {
  const Json& scope = vaxo_core::member_or_null(token_answer, "scope");
  if (scope.is_null()) return {""};
  if (!scope.is_string()) throw std::invalid_argument("the token answer's scope is not text");
  std::vector<std::string> out;
  const std::string& text = scope.get_ref<const std::string&>();
  std::size_t start = 0;
  // Each round takes the piece from `start` to the next comma. For "read,write" the comma is at 4,
  // giving "read", then `start` is 5, no comma is left and "write" ends the list. "a,,b" gives
  // "a", "", "b", and an empty text gives one empty piece, as an absent scope does.
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace vaxo_server_plugins::pelora::services
