#pragma once
// ServiceAccountGoogleCredentials: the platform's Google service account, acting for the
// configured subject through domain-wide delegation. It reads the key and the subject at every
// use, either from the host's configuration service (GOOGLE_SERVICE_ACCOUNT_CREDENTIAL, the key
// file's text, and GOOGLE_SERVICE_ACCOUNT_SUBJECT, both trimmed) or from a plain map (the key as
// a parsed object and the subject, taken unchanged).
//
// JSON form: {"type": "ServiceAccountGoogleCredentials", "scopes": [...], "config_data": {...}}
// where "config_data" holds the two trimmed settings as text, or the plain map itself. It holds
// the private key: whoever stores it encrypts it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_server_plugins/google/auth/auth.h"

namespace vaxo_server_plugins::google::auth {

// What keeps GOOGLE_SERVICE_ACCOUNT_CREDENTIAL (trimmed, as get_credentials reads it) from
// giving a credential, naming the setting and quoting none of it: "GOOGLE_SERVICE_ACCOUNT_CREDENTIAL
// is not set", "... does not parse as JSON", or the setting followed by what
// google::service_account_key_fault says ("... is missing 'private_key'"); none for a usable key.
std::optional<std::string> service_account_key_problem(const vaxo_core::ConfigService& config);

class ServiceAccountGoogleCredentials : public GoogleCredentials {
 public:
  static constexpr std::string_view TYPE_NAME = "ServiceAccountGoogleCredentials";

  // The configuration service, or a plain map (a JSON object) of setting name to value.
  using Config = std::variant<std::shared_ptr<const vaxo_core::ConfigService>, nlohmann::ordered_json>;

  // Stores both; reads and validates nothing.
  ServiceAccountGoogleCredentials(Config config, std::vector<std::string> scopes);

  const std::vector<std::string>& scopes() const noexcept { return scopes_; }
  const Config& source() const noexcept { return source_; }

  // A new ServiceAccountCredential made at every call from the key, the scopes and the subject
  // (read now). Throws vaxo_core::ConfigurationError("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL does not
  // parse as JSON") for a key setting that is empty or not JSON (the message quotes none of it),
  // and ServiceAccountKey::from_json's error for a key without the needed members.
  std::shared_ptr<GoogleAccessCredential> get_credentials() const override;

  // No token is held before get_credentials: "" and no headers.
  std::string get_token() const override { return {}; }
  std::map<std::string, std::string> to_headers() const override { return {}; }
  std::string to_json() const override;

  // A new credential from the text's "scopes" and `config`. Throws vaxo_core::ValueError for text
  // that is not JSON (quoting none of it), std::out_of_range naming 'scopes' when it is absent.
  static std::unique_ptr<ServiceAccountGoogleCredentials> from_json(std::string_view json_str, Config config);

 private:
  Config source_;
  std::vector<std::string> scopes_;
};

}  // namespace vaxo_server_plugins::google::auth
