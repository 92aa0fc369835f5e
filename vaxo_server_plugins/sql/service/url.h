#pragma once
// Database URLs of the SQL plug-in: the URL of a configuration, the URL to connect with
// (credentials percent-encoded) and the key text that identifies a configuration.
#include <optional>
#include <string>

#include "vaxo_server_plugins/sql/config.h"

namespace vaxo_server_plugins::sql::service {

// Percent-encoding and decoding of URL credentials (also used by the connection code).
std::string percent_decode(std::string_view text);

class SqlUrlService {
 public:
  SqlUrlService() = delete;

  // Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex); "" for none.
  static std::string encode_credentials(const std::optional<std::string>& credential);
  // The URL with its user name and password percent-encoded (decoded first, so an encoded
  // credential keeps its encoding); unchanged when it carries neither or cannot be read.
  static std::string encode_url_credentials(const std::string& url);
  // The URL of a configuration: its `url` (credentials encoded), else built from the fields.
  static std::string build_url_from_config(const SqlConfig& configuration);
  // The URL to connect with: encode_url_credentials(url).
  static std::string build_safe_url(const std::string& url) { return encode_url_credentials(url); }
  // {"driver", "host", "port", "username", "database"}; every value null when the URL or its
  // port cannot be read. The password is never read.
  static Json parse_url_for_hash(const std::string& url);
  // The configuration's `identifier`, else "driver:host:port:username:database" ("None" for an
  // absent part). Never contains the password.
  static std::string build_configuration_hash(const SqlConfig& configuration);
};

}  // namespace vaxo_server_plugins::sql::service
