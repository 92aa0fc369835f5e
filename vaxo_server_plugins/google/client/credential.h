#pragma once
// The access credentials a Google API call carries, and Google's OAuth 2.0 token endpoint.
//
// A GoogleAccessCredential holds the current access token and, when known, its expiry; it can
// obtain a new token itself: the user kind with the refresh-token grant (RFC 6749 section 6),
// the service-account kind with a JWT bearer grant (RFC 7523) signed RS256 with the key's
// private key. A credential belongs to one request or job; a refreshed token stays in that
// object and is never written back anywhere. Tokens, the client secret and the private key
// never appear in an error message or a log line.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_http/url.h"

namespace vaxo_http {
class Client;
}

namespace vaxo_server_plugins::google {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// What Google's token endpoint answered to a grant.
struct TokenGrant {
  std::string access_token;
  std::optional<std::string> refresh_token;  // absent when Google sent none
  std::optional<TimePoint> expiry;           // now + "expires_in" when Google sent it
  std::string scope;                         // "scope" as sent, "" when absent
};

// POSTs the form to `token_uri` with a 10 s time-out. Throws GoogleApiError with Google's status
// and "error: error_description" for a refusal (e.g. 400 invalid_grant), GoogleApiError 502 for
// a 2xx answer without "access_token" or that is not JSON, and vaxo_http::HttpError for a
// transport failure or time-out.
TokenGrant request_token(const vaxo_http::Client& http, const std::string& token_uri, const vaxo_http::Params& form);

// The authorization-code grant (web-server flow).
TokenGrant exchange_authorization_code(const vaxo_http::Client& http, const std::string& token_uri,
                                       const std::string& client_id, const std::string& client_secret,
                                       const std::string& code, const std::string& redirect_uri);

// The refresh-token grant.
TokenGrant refresh_access_token(const vaxo_http::Client& http, const std::string& token_uri,
                                const std::string& client_id, const std::string& client_secret,
                                const std::string& refresh_token);

class GoogleAccessCredential {
 public:
  virtual ~GoogleAccessCredential() = default;

  // The current access token ("" before the first refresh of a service-account credential).
  const std::string& token() const noexcept { return token_; }
  const std::optional<TimePoint>& expiry() const noexcept { return expiry_; }
  // True when there is no token yet, or its known expiry is at or before `now`.
  bool needs_refresh(TimePoint now) const noexcept;
  // Whether refresh() can obtain a token at all (a user credential needs a refresh token).
  virtual bool can_refresh() const noexcept = 0;
  // Obtains a new access token (and expiry) from Google. Throws as request_token does.
  virtual void refresh(const vaxo_http::Client& http) = 0;

 protected:
  std::string token_;
  std::optional<TimePoint> expiry_;
};

// A user's OAuth 2.0 credential: access token, refresh token, token URI, client id and secret.
class OAuthUserCredential : public GoogleAccessCredential {
 public:
  OAuthUserCredential(std::string token, std::optional<std::string> refresh_token, std::string token_uri,
                      std::string client_id, std::string client_secret, std::optional<TimePoint> expiry = std::nullopt);

  const std::optional<std::string>& refresh_token() const noexcept { return refresh_token_; }
  const std::string& token_uri() const noexcept { return token_uri_; }
  const std::string& client_id() const noexcept { return client_id_; }
  bool can_refresh() const noexcept override;
  // The refresh-token grant; a new refresh token from Google replaces the old one, otherwise the
  // old one is kept. Throws std::logic_error without a refresh token.
  void refresh(const vaxo_http::Client& http) override;

 private:
  std::optional<std::string> refresh_token_;
  std::string token_uri_;
  std::string client_id_;
  std::string client_secret_;
};

// The members of Google's JSON key file that the JWT grant uses.
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;     // PEM; a secret
  std::string private_key_id;  // "" when absent; sent as the JWT header's "kid"
  std::string token_uri;

  // Reads a parsed key file. Throws vaxo_core::ConfigurationError("Service account key " and
  // what service_account_key_fault says); the message never quotes the key.
  static ServiceAccountKey from_json(const nlohmann::ordered_json& key);
};

// What makes a parsed key file unusable for the JWT grant, in words that quote none of it: "is
// not a JSON object", "is missing '<member>'" (client_email, private_key or token_uri missing,
// empty or not text), "has no usable private key" (no PEM RSA private key: the key is read as
// the signing reads it) or "has a 'token_uri' that is not an http:// or https:// URL"; none for a
// usable key.
std::optional<std::string> service_account_key_fault(const nlohmann::ordered_json& key);

// The platform's service account, acting for `subject` by domain-wide delegation ("" acts as
// the service account itself). The first call obtains its token.
class ServiceAccountCredential : public GoogleAccessCredential {
 public:
  ServiceAccountCredential(ServiceAccountKey key, std::vector<std::string> scopes, std::string subject);

  const std::string& service_account_email() const noexcept { return key_.client_email; }
  const std::vector<std::string>& scopes() const noexcept { return scopes_; }
  const std::string& subject() const noexcept { return subject_; }
  bool can_refresh() const noexcept override { return true; }
  // The signed assertion: header {"alg": "RS256", "typ": "JWT"[, "kid"]}, claims "iss" (the
  // account's e-mail), "scope" (the scopes joined by spaces), "aud" (the key's token_uri),
  // "iat" (now), "exp" (now + 3600) and "sub" (only for a non-empty subject). Throws
  // vaxo_core::ConfigurationError("Service account key has no usable private key") when the PEM
  // does not read as an RSA key.
  std::string make_assertion(std::chrono::sys_seconds now) const;
  // The JWT bearer grant at the key's token_uri.
  void refresh(const vaxo_http::Client& http) override;

 private:
  ServiceAccountKey key_;
  std::vector<std::string> scopes_;
  std::string subject_;
};

}  // namespace vaxo_server_plugins::google
