#pragma once
// Verification of Google OAuth access tokens through Google's tokeninfo and userinfo endpoints.
//
// A token is accepted only when tokeninfo knows it, it was issued to our client (its "aud" or
// "azp" equals the configured client id), it has not expired, and it carries the e-mail
// scope. The access token's claims hold "sub", "email", "email_verified", the profile fields
// that userinfo gives and the whole userinfo answer under "google_user_data". Accepted tokens
// are remembered for a short while (at most `cache_seconds`, never past their expiry), so a
// burst of MCP calls with one token does not cost a Google round trip each. When Google cannot
// be asked (no answer in time, a 408, 429 or 5xx, an answer that is not a JSON object, or
// userinfo out of reach while only it could give the e-mail address) verify_token throws
// vaxo_core::ServiceUnavailableError: the token is not known to be bad, and is not refused.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vaxo_mcp/auth.h"

namespace vaxo_mcp {

inline constexpr std::string_view kGoogleEmailScope = "https://www.googleapis.com/auth/userinfo.email";
inline constexpr std::string_view kGoogleProfileScope = "https://www.googleapis.com/auth/userinfo.profile";

struct GoogleTokenVerifierOptions {
  std::vector<std::string> required_scopes;
  std::chrono::seconds timeout{10};
  // Our OAuth client id. Default: the setting GOOGLE_CLIENT_ID. Without one no token passes.
  std::string client_id;
  // Default: GOOGLE_TOKENINFO_URL, else "https://oauth2.googleapis.com/tokeninfo".
  std::string tokeninfo_url;
  // Default: GOOGLE_USERINFO_URL, else "https://openidconnect.googleapis.com/v1/userinfo".
  std::string userinfo_url;
  std::chrono::seconds cache_seconds{60};
};

class GoogleTokenVerifier : public TokenVerifier {
 public:
  explicit GoogleTokenVerifier(std::vector<std::string> required_scopes = {}, int timeout_seconds = 10);
  explicit GoogleTokenVerifier(GoogleTokenVerifierOptions options);

  AccessTokenPtr verify_token(const std::string& token) override;

  const GoogleTokenVerifierOptions& options() const { return options_; }

 private:
  AccessTokenPtr verify_uncached(const std::string& token);

  GoogleTokenVerifierOptions options_;
  struct Cached {
    AccessToken token;
    std::int64_t until;
  };
  std::mutex cache_mutex_;
  std::unordered_map<std::string, Cached> cache_;  // by SHA-256 of the token
};

}  // namespace vaxo_mcp
