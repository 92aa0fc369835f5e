#pragma once
// The small Google REST client shared by every Google plug-in. An API is a base URL (see
// google_api_base_url in constants.h); a call names a path below it, its query parameters and
// an optional JSON body.
//
//   GoogleApiClient api(credentials.get_credentials(), settings.oauth2_api_base_url, settings.api_timeout);
//   Json me = api.get("/userinfo");
//   Json page = api.get("/groups", {{"userKey", email}, {"pageToken", nullptr}});
//
// A call drops parameters whose value is null, writes booleans as "true"/"false", sends
// "Authorization: Bearer <token>" and answers Google's decoded JSON (null for an empty body).
// When the credential's known expiry has passed (or it has no token yet) it refreshes first;
// on a 401 it refreshes once and repeats the call once; a second 401 is reported. The refreshed
// token stays in the credential object and is not written back.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vaxo_core/exceptions.h"
#include "vaxo_http/client.h"
#include "vaxo_server_plugins/google/client/credential.h"

namespace vaxo_server_plugins::google {
namespace auth {
class GoogleCredentials;
}

using Json = nlohmann::ordered_json;

// Google's refusal of a call: Google's HTTP status and its error message ("error.message" of an
// API answer, "error: error_description" of the token endpoint, or "Google answered <status>"
// when the body carries none). `reason` is Google's error code ("error.status" or the token
// endpoint's "error", e.g. "UNAUTHENTICATED", "invalid_grant"), "" when absent. As a host
// error it answers by the one rule of vaxo_http/errors.h (a 404 passed on, a 401 as 403, a
// 500 as 502...), with a 429's Retry-After.
class GoogleApiError : public vaxo_http::OutsideServiceError {
 public:
  GoogleApiError(int status, const std::string& message, std::string reason = {},
                 std::optional<std::string> retry_after = std::nullopt)
      : vaxo_http::OutsideServiceError(status, message, std::move(retry_after)), reason_(std::move(reason)) {}
  // Google's status (status_code() is the caller's).
  int status() const noexcept { return outside_status(); }
  const std::string& reason() const noexcept { return reason_; }

  // The error of a non-2xx answer of the API or the token endpoint. Google's message is cut to
  // a few hundred bytes (it may quote a caller's id) and carries none of the request's secrets
  // (the access token, an assertion, the client secret or refresh token of a grant), whatever
  // encoding Google quoted them in.
  static GoogleApiError from_response(const vaxo_http::Response& response);

 private:
  std::string reason_;
};

// A value for one URL path segment, percent-encoded (every byte but A-Z a-z 0-9 - . _ ~).
// Throws vaxo_core::ValueError for "", "." and "..".
std::string path_segment(std::string_view value);

// Query parameters from a JSON object: null members dropped, booleans "true"/"false", numbers
// as JSON writes them, text unchanged, an array as one parameter per element. Throws
// std::invalid_argument for a non-object or a nested object value.
vaxo_http::Params query_params(const Json& params);

class GoogleApiClient {
 public:
  GoogleApiClient(std::shared_ptr<GoogleAccessCredential> credential, std::string base_url,
                  std::chrono::milliseconds timeout, vaxo_http::Client http = {});

  Json get(std::string_view path, const Json& params = Json::object()) const;
  Json post(std::string_view path, const Json& params, const Json& body) const;
  // Any method; `path` is appended to the base URL as given (build it with path_segment).
  // Throws GoogleApiError for a non-2xx answer (also from a refresh), vaxo_http::HttpError for a
  // transport failure or time-out (messages carry no query string).
  Json call(std::string_view method, std::string_view path, const Json& params,
            const std::optional<Json>& body = std::nullopt) const;
  // One exchange of `request` (its URL absolute, e.g. an upload or download address) with
  // "Authorization: Bearer <token>" set here and the refresh rules of call(). With `on_chunk` a
  // 2xx body is streamed to it (vaxo_http::Client::stream). Answers the response whatever its
  // status; throws vaxo_http::HttpError for a transport failure, GoogleApiError for a refusal
  // of the refresh.
  vaxo_http::Response exchange(vaxo_http::Request request, const vaxo_http::ChunkHandler* on_chunk = nullptr) const;

  const std::string& base_url() const noexcept { return base_url_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  GoogleAccessCredential& credential() const noexcept { return *credential_; }

 private:
  std::shared_ptr<GoogleAccessCredential> credential_;
  std::string base_url_;
  std::chrono::milliseconds timeout_;
  vaxo_http::Client http_;
};

// The client of the Google API `name`, version `version` (see google_api_base_url), authorised
// with `credentials.get_credentials()` (called once), with the base URL and time-out of the
// settings of the credential's configuration service (Google's defaults when it has none, as a
// service-account credential read from a plain map). Throws what get_credentials throws, then
// std::invalid_argument for an API it does not know.
GoogleApiClient build_google_api_client(std::string_view name, std::string_view version,
                                        const auth::GoogleCredentials& credentials);

}  // namespace vaxo_server_plugins::google
