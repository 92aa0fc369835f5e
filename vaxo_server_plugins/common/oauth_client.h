#pragma once
// What an OAuth2 plug-in needs before it sends a user to its provider or exchanges a code there:
// its client's id and secret, and the platform's public URL, the base of its redirect URI. Every
// such plug-in checks them here, so that an unset client answers 503 naming its settings rather
// than an authorization link that cannot work.
//
//   require_oauth_client({"GITHUB_CLIENT_ID", id, "GITHUB_CLIENT_SECRET", secret, api_url}, "a GitHub account");
#include <string_view>

namespace vaxo_server_plugins::common {

// The platform's public URL: the base of every OAuth2 redirect URI.
inline constexpr std::string_view kRedirectBaseSetting = "VAXO_API_URL";

struct OAuthClientSettings {
  std::string_view id_setting;  // the setting's name, for the message
  std::string_view id;          // its value
  std::string_view secret_setting;
  std::string_view secret;
  std::string_view redirect_base;  // the value of kRedirectBaseSetting
};

// Throws vaxo_core::ServiceUnavailableError (503) "<id setting> and <secret setting> must be set
// to connect <account>" when the id or the secret is empty, else "VAXO_API_URL must be set to
// connect <account>" when the redirect base is.
void require_oauth_client(const OAuthClientSettings& settings, std::string_view account);

}  // namespace vaxo_server_plugins::common
