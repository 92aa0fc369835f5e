/*
 * Sends authorised requests to a Google REST API and turns the answers into JSON or a
 * GoogleApiError. get and post go through call, which builds the URL and body and hands the
 * request to exchange; exchange adds the token and handles refreshes, and call then judges the
 * status. The credential is shared and is changed by a refresh even though these methods are
 * const, so later calls, and other holders of the same credential, see the new token.
 * build_google_api_client assembles a client from a stored credential and its settings.
 */
#include "vaxo_server_plugins/google/client/api.h"

#include <stdexcept>

#include "vaxo_core/datetime.h"
#include "vaxo_json/parse.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/constants.h"
#include "vaxo_core/config_service.h"

namespace vaxo_server_plugins::google {
namespace {

// Nulls are dropped by query_params before they get here. An object, or a list inside a list,
// reaches the throw.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  throw std::invalid_argument("Google API parameters must be text, numbers, booleans or lists of them");
}

}  // namespace

GoogleApiError GoogleApiError::from_response(const vaxo_http::Response& response) {
  const Json body = vaxo_json::parse_or_discarded(response.body);
  // The contains test must come first: operator[] on a const JSON object requires the key to
  // exist. The pointer refers into body, which lives to the end of the function.
  const Json* error = body.is_object() && body.contains("error") ? &body["error"] : nullptr;
  auto retry_after = vaxo_http::retry_after_of(response.status, response.headers);
  // Text taken from Google's answer passes through here before it enters the error, together with
  // the secrets recorded for this response, so that none of them is repeated in a message.
  auto quoted = [&](std::string text) { return vaxo_http::quoted_outside_text(std::move(text), response.secrets.get()); };
  if (error != nullptr && error->is_object()) {
    std::string message;
    std::string reason;
    if (auto it = error->find("message"); it != error->end() && it->is_string()) message = it->get<std::string>();
    if (auto it = error->find("status"); it != error->end() && it->is_string()) reason = quoted(it->get<std::string>());
    // An error object without a usable message falls through to the fixed text at the end.
    if (!message.empty()) return GoogleApiError(response.status, quoted(message), std::move(reason), std::move(retry_after));
  } else if (error != nullptr && error->is_string()) {
    // The token endpoint's form: error "invalid_grant" with error_description "Expired" gives the
    // reason "invalid_grant" and the message "invalid_grant: Expired". The message is a copy, so
    // moving the reason afterwards does not affect it.
    std::string reason = quoted(error->get<std::string>());
    std::string message = reason;
    if (auto it = body.find("error_description"); it != body.end() && it->is_string()) {
      message += ": " + quoted(it->get<std::string>());
    }
    return GoogleApiError(response.status, message, std::move(reason), std::move(retry_after));
  }
  return GoogleApiError(response.status, "Google answered " + std::to_string(response.status), {}, std::move(retry_after));
}

std::string path_segment(std::string_view value) { return vaxo_http::path_segment(value); }

// Parameters keep the order of the JSON object. For example, {"role": ["a", null, "b"],
// "pageToken": null, "full": true} gives role=a, role=b, full=true. An empty list adds nothing.
vaxo_http::Params query_params(const Json& params) {
  if (params.is_null()) return {};
  if (!params.is_object()) throw std::invalid_argument("Google API parameters must be an object");
  vaxo_http::Params out;
  out.reserve(params.size());
  for (const auto& [name, value] : params.items()) {
    if (value.is_null()) continue;
    if (value.is_array()) {
      for (const auto& item : value) {
        if (!item.is_null()) out.emplace_back(name, text_of(item));
      }
      continue;
    }
    out.emplace_back(name, text_of(value));
  }
  return out;
}

GoogleApiClient::GoogleApiClient(std::shared_ptr<GoogleAccessCredential> credential, std::string base_url,
                                 std::chrono::milliseconds timeout, vaxo_http::Client http)
    : credential_(std::move(credential)), base_url_(std::move(base_url)), timeout_(timeout), http_(std::move(http)) {
  // The member is tested, not the parameter, which has already been moved from. The other methods
  // dereference it without a check.
  if (!credential_) throw std::invalid_argument("GoogleApiClient needs a credential");
}

Json GoogleApiClient::get(std::string_view path, const Json& params) const { return call("GET", path, params); }

Json GoogleApiClient::post(std::string_view path, const Json& params, const Json& body) const {
  return call("POST", path, params, body);
}

vaxo_http::Response GoogleApiClient::exchange(vaxo_http::Request request, const vaxo_http::ChunkHandler* on_chunk) const {
  // Allows at most one refresh per exchange. A token renewed up front that still gets a 401 is not
  // renewed again, and that response goes back to the caller.
  bool refreshed = false;
  if (credential_->needs_refresh(vaxo_core::now_sys()) && credential_->can_refresh()) {
    credential_->refresh(http_);
    refreshed = true;
  }
  // The token is read inside the lambda so that the repeat after a refresh carries the new one.
  // The request is kept, not moved, because it may be sent twice.
  auto send_once = [&] {
    request.bearer_auth(credential_->token());
    return on_chunk != nullptr ? http_.stream(request, *on_chunk) : http_.request(request);
  };
  vaxo_http::Response response = send_once();
  // A credential that cannot refresh skips both refresh steps, so its token is sent even when
  // expired and the 401 is returned. A refresh that fails throws from here.
  if (response.status == 401 && !refreshed && credential_->can_refresh()) {
    credential_->refresh(http_);
    response = send_once();
  }
  return response;
}

Json GoogleApiClient::call(std::string_view method, std::string_view path, const Json& params,
                           const std::optional<Json>& body) const {
  vaxo_http::Request request;
  request.method = std::string(method);
  request.url = vaxo_http::build_url(base_url_, path, query_params(params));
  request.timeout = timeout_;
  request.header("Accept", "application/json");
  if (body) request.body = vaxo_http::Body::json(*body);
  const vaxo_http::Response response = exchange(std::move(request));
  if (!response.ok()) throw GoogleApiError::from_response(response);
  // An empty successful body becomes JSON null. It must be caught before parsing, since empty text
  // is not valid JSON and would end in the 502 below.
  if (response.body.empty()) return nullptr;
  Json answer = vaxo_json::parse_or_discarded(response.body);
  if (answer.is_discarded()) throw GoogleApiError(502, "Google answered with a body that is not JSON");
  return answer;
}

GoogleApiClient build_google_api_client(std::string_view name, std::string_view version,
                                        const auth::GoogleCredentials& credentials) {
  // Made before the settings are read, so a credential error comes ahead of one for an unknown API
  // name.
  auto credential = credentials.get_credentials();
  const auto& config = credentials.config();
  // The pointer is null for a service account built from a plain map; default settings then supply
  // the base URL and time-out.
  const GoogleSettings settings = config ? GoogleSettings::from_config(*config) : GoogleSettings{};
  std::string base_url = google_api_base_url(settings, name, version);
  return GoogleApiClient(std::move(credential), std::move(base_url), settings.api_timeout);
}

}  // namespace vaxo_server_plugins::google
