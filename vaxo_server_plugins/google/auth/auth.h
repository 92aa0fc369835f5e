#pragma once
// GoogleCredentials: the credential through which a Google route, service or job acts for a
// user's connected Google account. It holds the access token, the refresh token and the
// access token's expiry (held in the zone TIMEZONE, "Asia/Jakarta"), and the host's
// configuration service, from which GOOGLE_TOKEN_URI, GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET
// are read at every use.
//
// The Google credentials JSON, written by to_json on one line (", " and ": ", non-ASCII as
// \uXXXX) and read back by from_json:
//   {"type": "GoogleCredentials", "token": ..., "refresh_token": ..., "expiry":
//    "2025-03-01T17:00:00+07:00", "config_data": {"GOOGLE_TOKEN_URI": ..., "GOOGLE_CLIENT_ID": ...,
//    "GOOGLE_CLIENT_SECRET": ...}}
// The text carries the tokens and the client secret: whoever stores it encrypts it.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/google/client/credential.h"

namespace date {
class time_zone;
}
namespace vaxo_core {
class ConfigService;
}

namespace vaxo_server_plugins::google::auth {

class GoogleCredentials : public vaxo_server_plugins::auth::AuthenticationScheme {
 public:
  static constexpr std::string_view TIMEZONE = "Asia/Jakarta";
  static constexpr std::string_view TYPE_NAME = "GoogleCredentials";

  // `expiry`: ISO 8601 date and time ("2025-03-01T10:00:00", optional fraction, optional "Z" or
  // "+hh:mm"); without an offset it is UTC. Throws vaxo_core::ValueError("expiry is required")
  // for nullopt and vaxo_core::ValueError("Invalid isoformat string for expiry") for other text
  // (neither message quotes the text), std::runtime_error when the zone database lacks TIMEZONE.
  GoogleCredentials(std::string token, std::optional<std::string> refresh_token,
                    std::optional<std::string_view> expiry, std::shared_ptr<const vaxo_core::ConfigService> config);

  const std::string& token() const noexcept { return token_; }
  const std::optional<std::string>& refresh_token() const noexcept { return refresh_token_; }
  // The expiry instant; expiry_text() writes it in TIMEZONE.
  TimePoint expiry() const noexcept { return expiry_; }
  // "YYYY-MM-DDTHH:MM:SS[.ffffff]+07:00": the fraction only when it is not zero.
  std::string expiry_text() const;
  const std::shared_ptr<const vaxo_core::ConfigService>& config() const noexcept { return config_; }

  // A new user credential of the Google REST client, made at every call from the token, the
  // refresh token, GOOGLE_TOKEN_URI, GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET (read now, in this
  // order) and the expiry, so that the client refreshes an expired token before the call.
  virtual std::shared_ptr<GoogleAccessCredential> get_credentials() const;

  // AuthenticationScheme: the access token; {"Authorization": "Bearer <token>"}.
  std::string get_token() const override { return token_; }
  std::map<std::string, std::string> to_headers() const override;
  // The user kind's JSON text (above).
  std::string to_json() const override;

  // A new credential of the kind the text's "type" names: "ServiceAccountGoogleCredentials"
  // gives that kind (ServiceAccountGoogleCredentials::from_json), anything else (or no "type")
  // the user kind from "token", "refresh_token" and "expiry"; "config_data" is never read.
  // Throws vaxo_core::ValueError("Google credentials JSON does not parse") for text that is not
  // JSON (the message quotes none of it), std::invalid_argument for a top level that is no object,
  // std::out_of_range naming the missing key.
  static std::unique_ptr<GoogleCredentials> from_json(std::string_view json_str,
                                                      std::shared_ptr<const vaxo_core::ConfigService> config);

 protected:
  // For the service-account kind: no token, refresh token or expiry.
  explicit GoogleCredentials(std::shared_ptr<const vaxo_core::ConfigService> config);

 private:
  std::string token_;
  std::optional<std::string> refresh_token_;
  TimePoint expiry_{};
  const date::time_zone* zone_ = nullptr;
  std::shared_ptr<const vaxo_core::ConfigService> config_;
};

// Parses ISO 8601 date-time text as above into an instant. Throws vaxo_core::ValueError with
// `what` in a fixed message for anything else.
TimePoint parse_iso_datetime(std::string_view text, std::string_view what = "expiry");

}  // namespace vaxo_server_plugins::google::auth
