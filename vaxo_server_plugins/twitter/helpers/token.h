#pragma once
// X's OAuth2 token endpoint and the stored credential of an X integration.
//
// The credential (the integration's auth_string) is the JSON text of X's token answer without
// "scope", followed by "expires_at": the host's local wall-clock time when the answer was read
// plus "expires_in" seconds, ISO 8601 without zone, ".ffffff" only when the microseconds are
// not zero. The scopes are stored beside it.
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/config_service.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/json.h"
#include "vaxo_http/url.h"

namespace vaxo_server_plugins::twitter::helpers {

using vaxo_core::Json;

// The host's local wall-clock time now, as a naive date-time.
vaxo_core::DateTime local_now();

// Whether the credential's "expires_at" is strictly earlier than the local time now. Throws
// for a missing or malformed "expires_at".
bool credential_expired(const Json& credential);

// POSTs `fields` form-encoded to the token endpoint with HTTP Basic authentication
// (TWITTER_CLIENT_ID / TWITTER_CLIENT_SECRET) and a 10-second time-out. A status other than 200
// throws UnauthorizedException("Failed to exchange code for token: " + body), the body cut to a
// few hundred bytes and free of the request's secrets; an answer that is not JSON, not a JSON
// object, lacks a non-empty text "access_token" that can be sent in a header
// (vaxo_http::sendable_field_value) or a whole "expires_in", or has a "refresh_token" that is not
// a text (null and "" are left out: no refresh token) throws TwitterException (502, X's
// unreadable answer), and nothing is stored from it. Answers the token answer with "expires_at"
// appended.
Json request_token(const vaxo_core::ConfigService& config, const vaxo_http::Params& fields);

// Splits the answer's "scope" off (at every single space) and answers (credential text,
// scopes). Throws TwitterException (502) when "scope" is missing or not a text.
std::pair<std::string, std::vector<std::string>> to_credential(Json token_data);

std::vector<std::string> split_scopes(const std::string& scope);

}  // namespace vaxo_server_plugins::twitter::helpers
