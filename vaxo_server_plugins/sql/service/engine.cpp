#include "vaxo_server_plugins/sql/service/engine.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "vaxo_core/database.h"
#include "vaxo_server_plugins/sql/config.h"
#include "vaxo_server_plugins/sql/service/url.h"

namespace vaxo_server_plugins::sql::service {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kPostgresDrivers{"psycopg2", "psycopg", "pg8000", "asyncpg", "psycopg2cffi"};
constexpr std::array<std::string_view, 7> kMysqlDrivers{"pymysql",       "mysqldb", "mysqlconnector", "mariadbconnector",
                                                        "asyncmy",       "aiomysql", "cymysql"};
constexpr std::array<std::string_view, 2> kSqliteDrivers{"pysqlite", "aiosqlite"};

// Connection options a URL may carry: none of them names a local file or socket.
constexpr std::array<std::string_view, 10> kPostgresOptions{
    "sslmode",   "connect_timeout",     "application_name",   "client_encoding", "target_session_attrs",
    "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count", "gssencmode"};
constexpr std::array<std::string_view, 4> kMysqlOptions{"charset", "connect_timeout", "read_timeout",
                                                        "write_timeout"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& list) {
  std::string out;
  for (auto item : list) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// libpq's conninfo quoting: 'value' with "\" and "'" escaped.
std::string pg_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// SOCI's MySQL back end reads 'value' up to the next quote and knows no escape: a value that
// holds a quote cannot be passed safely and is refused.
std::string mysql_quote(std::string_view what, std::string_view value) {
  if (value.find('\'') != std::string_view::npos)
    throw ArgumentError("The " + std::string(what) + " of a MySQL connection may not contain a single quote (')");
  return "'" + std::string(value) + "'";
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::pair<std::string, std::string>> query_options(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    std::string item = query.substr(start, end - start);
    if (!item.empty()) {
      std::replace(item.begin(), item.end(), '+', ' ');
      const std::size_t eq = item.find('=');
      std::string key = percent_decode(item.substr(0, eq));
      std::string value = eq == std::string::npos ? std::string() : percent_decode(item.substr(eq + 1));
      out.emplace_back(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  return out;
}

// The sqlite file for a URL path, inside VAXO_SQLITE_ROOT; ":memory:" for an in-memory one.
std::string sqlite_file(const std::string& path) {
  const char* root_setting = std::getenv("VAXO_SQLITE_ROOT");
  if (root_setting == nullptr || *root_setting == '\0')
    throw ArgumentError("SQLite databases are not enabled on this server");
  // "sqlite:///name.db": the path after the authority's "/" is the file.
  std::string file = path.empty() ? std::string() : percent_decode(path.substr(1));
  if (file.empty() || file == ":memory:") return ":memory:";
  if (file.find('"') != std::string::npos || file.find('\0') != std::string::npos)
    throw ArgumentError("SQLite database path is not allowed");
  std::error_code ec;
  const fs::path root = fs::canonical(root_setting, ec);
  if (ec) throw ArgumentError("SQLite database folder is not available");
  fs::path candidate = fs::path(file).is_absolute() ? fs::path(file) : root / file;
  // Resolves symbolic links of every part that exists, so a link cannot lead outside.
  const fs::path resolved = fs::weakly_canonical(candidate, ec);
  if (ec) throw ArgumentError("SQLite database path is not allowed");
  const auto [root_end, _] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (root_end != root.end() || resolved == root)
    throw ArgumentError("SQLite database path must lie inside the configured SQLite folder");
  return resolved.string();
}

std::string soci_error_text(const std::exception& e) {
  if (const auto* soci_error = dynamic_cast<const soci::soci_error*>(&e)) return soci_error->get_error_message();
  return e.what();
}

}  // namespace

std::chrono::seconds connect_timeout() {
  const char* setting = std::getenv("VAXO_SQL_CONNECT_TIMEOUT");
  if (setting != nullptr && is_digits(setting) && std::string_view(setting).size() < 7) {
    const long value = std::strtol(setting, nullptr, 10);
    if (value > 0) return std::chrono::seconds(value);
  }
  return std::chrono::seconds(10);
}

std::string scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (const std::string& form : {secret, SqlUrlService::encode_credentials(secret)}) {
    if (form.empty()) continue;
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 3))
      text.replace(at, form.size(), "***");
  }
  return text;
}

ConnectionTarget resolve_connection(const std::string& url) {
  UrlParts parts;
  std::optional<std::uint16_t> port;
  try {
    parts = read_url(url);
    port = parts.port();
  } catch (const std::invalid_argument& e) {
    throw ArgumentError(std::string("Could not parse the database URL: ") + e.what());
  }
  if (parts.scheme.empty()) throw ArgumentError("Could not parse the database URL: no dialect given");

  const std::size_t plus = parts.scheme.find('+');
  const std::string dialect = parts.scheme.substr(0, plus);
  const std::string driver = plus == std::string::npos ? std::string() : parts.scheme.substr(plus + 1);

  ConnectionTarget target;
  if (dialect == "postgresql") {
    target.backend = Backend::postgresql;
    if (!driver.empty() && !contains(kPostgresDrivers, driver))
      throw ArgumentError("Unsupported database driver: " + parts.scheme);
  } else if (dialect == "mysql" || dialect == "mariadb") {
    target.backend = Backend::mysql;
    if (!driver.empty() && !contains(kMysqlDrivers, driver))
      throw ArgumentError("Unsupported database driver: " + parts.scheme);
  } else if (dialect == "sqlite") {
    target.backend = Backend::sqlite;
    if (!driver.empty() && !contains(kSqliteDrivers, driver))
      throw ArgumentError("Unsupported database driver: " + parts.scheme);
  } else {
    throw ArgumentError("Unsupported database dialect: " + dialect);
  }

  const std::string timeout = std::to_string(connect_timeout().count());
  const auto options = query_options(parts.query);

  if (target.backend == Backend::sqlite) {
    if (parts.hostname || port.value_or(0) != 0)
      throw ArgumentError("SQLite database URLs take no host: use sqlite:///file");
    if (!options.empty()) throw ArgumentError("Connection option \"" + options.front().first + "\" is not allowed");
    target.connection_string = "db=\"" + sqlite_file(parts.path) + "\" timeout=" + timeout;
    return target;
  }

  const std::string host = parts.hostname ? percent_decode(*parts.hostname) : std::string();
  if (host.empty()) throw ArgumentError("Database URL must include a hostname");
  if (host.find('/') != std::string::npos || host.find('\\') != std::string::npos)
    throw ArgumentError("Local socket connections are not allowed: the host must be a host name or address");
  const std::string user = parts.username ? percent_decode(*parts.username) : std::string();
  target.password = parts.password ? percent_decode(*parts.password) : std::string();
  std::string database = percent_decode(parts.path.substr(std::min(parts.path.find_first_not_of('/'), parts.path.size())));

  std::string effective_timeout = timeout;
  std::string extra;
  for (const auto& [key, value] : options) {
    const bool allowed =
        target.backend == Backend::postgresql ? contains(kPostgresOptions, key) : contains(kMysqlOptions, key);
    if (!allowed) {
      throw ArgumentError("Connection option \"" + key + "\" is not allowed. Allowed options: " +
                          (target.backend == Backend::postgresql ? joined(kPostgresOptions) : joined(kMysqlOptions)));
    }
    if (key == "connect_timeout") {
      // The server's limit stays the upper bound.
      if (!is_digits(value) || value.size() > 6) throw ArgumentError("Connection option \"connect_timeout\" must be a number of seconds");
      if (std::stol(value) > 0 && std::stol(value) < connect_timeout().count()) effective_timeout = value;
      continue;
    }
    extra += " " + key + "=" + (target.backend == Backend::postgresql ? pg_quote(value) : mysql_quote(key, value));
  }

  std::string cs;
  if (target.backend == Backend::postgresql) {
    cs = "host=" + pg_quote(host);
    if (port) cs += " port=" + std::to_string(*port);
    if (!database.empty()) cs += " dbname=" + pg_quote(database);
    if (!user.empty()) cs += " user=" + pg_quote(user);
    if (!target.password.empty()) cs += " password=" + pg_quote(target.password);
    // libpq waits at least 2 seconds per attempt.
    cs += " connect_timeout=" + effective_timeout;
  } else {
    cs = "host=" + mysql_quote("host", host == "localhost" ? std::string("127.0.0.1") : host);
    if (port) cs += " port=" + std::to_string(*port);
    if (!database.empty()) cs += " db=" + mysql_quote("database name", database);
    if (!user.empty()) cs += " user=" + mysql_quote("user name", user);
    if (!target.password.empty()) cs += " password=" + mysql_quote("password", target.password);
    cs += " connect_timeout=" + effective_timeout;
  }
  target.connection_string = cs + extra;
  return target;
}

std::unique_ptr<soci::session> open_session(const std::string& url) {
  ConnectionTarget target = resolve_connection(url);
  auto session = std::make_unique<soci::session>();
  try {
    switch (target.backend) {
      case Backend::postgresql:
        session->open(soci::postgresql, target.connection_string);
        vaxo_core::log_postgres_notices(*session);
        break;
      case Backend::mysql:
        session->open(soci::mysql, target.connection_string);
        break;
      case Backend::sqlite:
        session->open(soci::sqlite3, target.connection_string);
        break;
    }
  } catch (const std::exception& e) {
    std::string text = scrub(soci_error_text(e), target.password);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    throw OperationalError(text);
  }
  return session;
}

}  // namespace vaxo_server_plugins::sql::service
