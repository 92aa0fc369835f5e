#pragma once
// Basic authentication for Cursor API using API key: "Authorization: Basic base64(key + ":")".
#include <memory>
#include <string>
#include <string_view>

#include "vaxo_server_plugins/auth/scheme.h"

namespace vaxo_server_plugins::cursor_analytics::auth {

class BasicAuthAuthentication : public ::vaxo_server_plugins::auth::AuthenticationScheme {
 public:
  static constexpr std::string_view TYPE_NAME = "BasicAuthAuthentication";

  explicit BasicAuthAuthentication(std::string api_key) : api_key_(std::move(api_key)) {}

  const std::string& get_api_key() const { return api_key_; }
  // The key itself.
  std::string get_token() const override { return api_key_; }
  // {"Authorization": "Basic " + base64(UTF-8 key + ":")}: the key as user name, no password.
  std::map<std::string, std::string> to_headers() const override;
  // {"type": "BasicAuthAuthentication", "api_key": "..."}, one line, non-ASCII as \u escapes.
  std::string to_json() const override;

  // A credential from the text's "api_key" ("type" is not read). Throws the JSON reader's error
  // for text that is not JSON, std::invalid_argument for JSON that is not an object, and
  // std::out_of_range naming 'api_key' when it is missing.
  static std::unique_ptr<BasicAuthAuthentication> from_json(std::string_view json_str);

 private:
  std::string api_key_;
};

}  // namespace vaxo_server_plugins::cursor_analytics::auth
