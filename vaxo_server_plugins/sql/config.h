#pragma once
// The connection configuration of the SQL plug-in: one complete URL, or host, port, database,
// user name, password and driver given one by one. Also the URL reader that the plug-in uses
// wherever it takes a database URL apart.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::sql {

using vaxo_model::Json;

// Whether `c` is an ASCII digit, whatever the locale.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A URL taken apart: scheme (lower case), user information, host, port text, path, query and
// fragment. The port is read only when asked for.
struct UrlParts {
  std::string scheme;                     // empty when the URL has none
  bool has_authority = false;             // "//" followed
  std::optional<std::string> username;    // raw (still percent-encoded); absent without "@"
  std::optional<std::string> password;    // raw; absent without ":" in the user information
  std::optional<std::string> hostname;    // lower case, no brackets; absent when empty
  bool ipv6 = false;                      // the host was written in brackets
  std::string port_text;
  std::string path;
  std::string query;
  std::string fragment;

  // Absent when the port text is empty; throws std::invalid_argument when it is not a number
  // from 0 to 65535.
  std::optional<std::uint16_t> port() const;
};

// How a SQLite database is given: the field form with an empty host (a URL always needs a host
// name, and a SQLite database has none). Ends the messages that refuse a SQLite URL.
extern const char* const kSqliteFieldForm;

// Reads a URL. Throws std::invalid_argument ("Invalid IPv6 URL") for unbalanced or malformed
// brackets in the authority.
UrlParts read_url(std::string_view url);

// Named connection parameters: the caller's object, its keys in the caller's order.
struct ExtraConfig {
  Json entries = Json::object();
};

}  // namespace vaxo_server_plugins::sql

namespace vaxo_model {
// A map from text to any value, as a record field (the caller's key order is kept).
template <>
struct Codec<vaxo_server_plugins::sql::ExtraConfig> {
  static constexpr bool supported = true;
  static TypePtr type() {
    static const TypePtr t = TypeDesc::map_of(Codec<Json>::type());
    return t;
  }
  static bool parse(const Json& in, vaxo_server_plugins::sql::ExtraConfig& out, ParseContext& ctx) {
    if (!in.is_object()) {
      ctx.add("dict_type", "Input should be a valid dictionary");
      return false;
    }
    out.entries = in;
    return true;
  }
  static void dump(const vaxo_server_plugins::sql::ExtraConfig& v, Json& out, const DumpOptions&) { out = v.entries; }
};
}  // namespace vaxo_model

namespace vaxo_server_plugins::sql {

// Configuration for SQL database connection.
struct SqlConfig : vaxo_model::Record {
  std::optional<std::string> url;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> database;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> driver;
  std::optional<std::string> identifier;
  std::optional<ExtraConfig> extra_config;  // written in the caller's order

  // The record check: a URL with a scheme and a host name, or all six connection fields.
  // Throws vaxo_model::ValueError with the check's message.
  void validate_after();

  // Makes a record from the user's configuration map (keys naming no field are ignored).
  // Throws vaxo_model::ValidationError.
  static SqlConfig from_configuration(const Json& configuration);

  VAXO_RECORD_DECL(
      SqlConfig, vaxo_model::Record,
      "Configuration for SQL database connection.\n\nEither provide a complete `url` or all individual connection "
      "parameters.",
      VAXO_FIELD(url,
                 "The full URL to the database. Must include the protocol and hostname. If this field is set, the "
                 "other fields will be ignored."),
      VAXO_FIELD(host, "The hostname of the database. Must be set if `url` is not set."),
      VAXO_FIELD(port, "The port of the database. Must be set if `url` is not set."),
      VAXO_FIELD(database, "The name of the database. Must be set if `url` is not set."),
      VAXO_FIELD(username, "The username of the database. Must be set if `url` is not set."),
      VAXO_FIELD(password, "The password of the database. Must be set if `url` is not set."),
      VAXO_FIELD(driver,
                 "The driver to use for connecting to the database. Must be set if `url` is not set. The driver is "
                 "the dialect part of a database URL, optionally followed by \"+\" and a driver name (for example "
                 "postgresql, postgresql+psycopg2, mysql+pymysql or mariadb); see the dialects of SQLAlchemy's "
                 "engine URLs: https://docs.sqlalchemy.org/en/20/core/engines.html#database-urls"),
      VAXO_FIELD(identifier,
                 "Custom identifier of the integration. If provided, it will be used to identify the integration in "
                 "the database."),
      VAXO_FIELD(extra_config, "Extra configuration for the database. Includes parameters like sslmode, etc."));
};

}  // namespace vaxo_server_plugins::sql
