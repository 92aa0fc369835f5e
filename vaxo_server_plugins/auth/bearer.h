#pragma once
// A bearer-token credential: "Authorization: Bearer <token>".
#include <memory>

#include "vaxo_server_plugins/auth/scheme.h"

namespace vaxo_server_plugins::auth {

class BearerTokenAuthentication : public AuthenticationScheme {
 public:
  static constexpr std::string_view TYPE_NAME = "BearerTokenAuthentication";

  explicit BearerTokenAuthentication(std::string token) : token_(std::move(token)) {}

  std::string get_token() const override { return token_; }
  std::map<std::string, std::string> to_headers() const override;
  // {"type": "BearerTokenAuthentication", "token": "..."}
  std::string to_json() const override;

  // A credential made from the text's "token" member ("type" is not looked at). Throws
  // std::out_of_range naming 'token' when the member is missing.
  static std::unique_ptr<BearerTokenAuthentication> from_json(std::string_view json_str);

 private:
  std::string token_;
};

}  // namespace vaxo_server_plugins::auth
