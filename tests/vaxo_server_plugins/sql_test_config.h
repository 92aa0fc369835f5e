#pragma once
// Saved-configuration fields for the databases that scripts/test starts, and for a SQLite file.
#include <optional>
#include <string>

#include "support/services.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/sql/config.h"

namespace sql_test {

// The configuration fields of a test server URL.
inline vaxo_core::Json fields_of(const std::string& url, const std::string& driver) {
  const auto parts = vaxo_server_plugins::sql::read_url(url);
  return vaxo_core::Json{{"host", *parts.hostname},   {"port", *parts.port()},
                         {"database", parts.path.substr(1)}, {"username", *parts.username},
                         {"password", *parts.password}, {"driver", driver}};
}

// A configuration for "postgresql", "mysql" or "sqlite" (a file under VAXO_SQLITE_ROOT);
// nothing when that server is not running.
inline std::optional<vaxo_core::Json> configuration_for(const std::string& backend) {
  if (backend == "postgresql") {
    if (!vaxo_test::postgres_url()) return std::nullopt;
    return fields_of(*vaxo_test::postgres_url(), "postgresql+psycopg2");
  }
  if (backend == "mysql") {
    if (!vaxo_test::mysql_url()) return std::nullopt;
    return fields_of(*vaxo_test::mysql_url(), "mysql+pymysql");
  }
  return vaxo_core::Json{{"host", ""},     {"port", 0},         {"database", "data.db"},
                         {"username", ""}, {"password", ""}, {"driver", "sqlite"}};
}

}  // namespace sql_test
