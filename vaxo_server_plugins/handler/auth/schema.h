#pragma once
// Authentication Schema.
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::handler::auth {

// Basic authentication schema.
class AuthenticationSchema {
 public:
  virtual ~AuthenticationSchema() = default;
  // Whether the request carrying `headers` may proceed.
  virtual bool is_authenticated(const HttpHeaders& headers, bool only_whitelisted = false) = 0;
  // Returns when the request may proceed; throws otherwise.
  virtual void verify_authenticated(const HttpHeaders& headers, bool only_whitelisted = false) = 0;
};

}  // namespace vaxo_server_plugins::handler::auth
