#include "vaxo_server_plugins/sql/service/engine.h"

// The SQLite API in namespace sqlite_api, as SOCI's back end declares it (see sqlite_file.cpp).
#include <soci/sqlite3/soci-sqlite3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "vaxo_core/setting_values.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/sql/config.h"
#include "vaxo_server_plugins/sql/service/connection.h"
#include "vaxo_server_plugins/sql/service/sqlite_file.h"
#include "vaxo_server_plugins/sql/service/url.h"

namespace vaxo_server_plugins::sql::service {
namespace {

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

// A host name as DNS writes it (labels of letters, digits, "-" and "_"; an IPv4 address has
// this form too), or an IPv6 address given in brackets.
bool valid_host(const std::string& host, bool ipv6) {
  if (ipv6) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
  }
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Pragmas a connection may not set: the first ones change the whole process (SQLite keeps the
// temporary and data folders and the heap limits in globals that every other caller's
// connection then uses), the others let a statement corrupt the file (an editable schema, a
// schema version written by hand).
constexpr std::array<std::string_view, 6> kPragmasNeverSet = {"temp_store_directory", "data_store_directory",
                                                              "soft_heap_limit",      "hard_heap_limit",
                                                              "writable_schema",      "schema_version"};

// The journal mode SQLite takes for `value`: the first of its modes, in its own order, that
// the value begins (any case), so "o" is "off" and "" is "delete"; "" when none is.
std::string_view sqlite_journal_mode(std::string_view value) {
  constexpr std::string_view kModes[] = {"delete", "persist", "off", "truncate", "memory", "wal"};
  for (std::string_view mode : kModes)
    if (value.size() <= mode.size() && equals_ignoring_case(mode.substr(0, value.size()), value)) return mode;
  return {};
}

// A pragma setting that leaves the file unprotected against a crash mid-write: no rollback
// journal, or one in memory only, or fewer syncs than NORMAL. SQLite reads a synchronous level
// from many spellings ("no", "false", "00", "0.5", "8" are all OFF, an unknown word is
// NORMAL); only the names of the safe levels and their numbers are taken.
bool unsafe_pragma_value(std::string_view pragma, std::string_view value) {
  if (equals_ignoring_case(pragma, "journal_mode")) {
    const std::string_view mode = sqlite_journal_mode(value);
    return mode == "off" || mode == "memory";
  }
  if (equals_ignoring_case(pragma, "synchronous")) {
    for (std::string_view safe : {"normal", "full", "extra", "1", "2", "3"})
      if (equals_ignoring_case(value, safe)) return false;
    return true;
  }
  return false;
}

// What SQLite statements of the plug-in may do. They may not open other database files:
// ATTACH (and VACUUM INTO, which attaches its target) is refused unless it names a private
// temporary or in-memory database (plain VACUUM attaches one); a file name given as an
// expression reaches the check as null. And they may not set the pragmas above. Both are
// refused as "not authorized".
int refuse_unsafe_statements(void*, int action, const char* first, const char* second, const char*, const char*) {
  if (action == SQLITE_ATTACH) {
    if (first != nullptr && (*first == '\0' || std::strcmp(first, ":memory:") == 0)) return SQLITE_OK;
    return SQLITE_DENY;
  }
  if (action == SQLITE_PRAGMA && first != nullptr && second != nullptr) {
    for (std::string_view pragma : kPragmasNeverSet)
      if (equals_ignoring_case(first, pragma)) return SQLITE_DENY;
    if (unsafe_pragma_value(first, second)) return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// What every SQLite connection of the plug-in is opened with.
void guard_sqlite(sqlite_api::sqlite3* connection) {
  sqlite_api::sqlite3_set_authorizer(connection, refuse_unsafe_statements, nullptr);
  // fts3_tokenizer() with two arguments takes a raw pointer from SQL.
  sqlite_api::sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
}

}  // namespace

std::chrono::seconds connect_timeout() {
  return std::chrono::seconds(
      vaxo_core::environment_whole_number(kConnectTimeoutSetting, kDefaultConnectTimeoutSeconds, 1, kMaxSqlSeconds));
}

std::chrono::seconds statement_timeout() {
  return std::chrono::seconds(vaxo_core::environment_whole_number(
      kStatementTimeoutSetting, kDefaultStatementTimeoutSeconds, 1, kMaxSqlSeconds));
}

std::size_t max_result_bytes() {
  return static_cast<std::size_t>(vaxo_core::environment_whole_number(
      kMaxResultBytesSetting, kDefaultMaxResultBytes, 1, kMaxSqlResultBytes));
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

namespace {

[[noreturn]] void unreadable_url(const std::invalid_argument& e) {
  throw ArgumentError(std::string("Could not parse the database URL: ") + e.what());
}

ConnectionTarget resolve_read(const UrlParts& parts, const DatabaseOwner* owner) {
  std::optional<std::uint16_t> port;
  try {
    port = parts.port();
  } catch (const std::invalid_argument& e) {
    unreadable_url(e);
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

  const long connect_seconds = connect_timeout().count();
  const std::string timeout = std::to_string(connect_seconds);
  const auto options = query_options(parts.query);

  if (target.backend == Backend::sqlite) {
    if (parts.hostname || port.value_or(0) != 0)
      throw ArgumentError(std::string("SQLite database URLs take no host; ") + kSqliteFieldForm);
    if (!options.empty()) throw ArgumentError("Connection option \"" + options.front().first + "\" is not allowed");
    target.sqlite_file = detail::sqlite_file(parts.path, owner);
    target.sqlite_timeout = connect_seconds;
    target.connection_string = "db=\"" + target.sqlite_file + "\" timeout=" + timeout;
    if (const char* vfs = detail::placed_file_vfs(); vfs != nullptr && target.sqlite_file != ":memory:") {
      target.sqlite_vfs = vfs;
      target.connection_string += std::string(" vfs=") + vfs;
    }
    return target;
  }

  const std::string host = parts.hostname ? percent_decode(*parts.hostname) : std::string();
  if (host.empty()) throw ArgumentError("Database URL must include a hostname");
  if (host.find('/') != std::string::npos || host.find('\\') != std::string::npos || host.front() == '@')
    throw ArgumentError("Local socket connections are not allowed: the host must be a host name or address");
  if (!valid_host(host, parts.ipv6))
    throw ArgumentError("Invalid database host: the host must be a DNS name or an IP address (an IPv6 one in brackets)");
  const std::string user = parts.username ? percent_decode(*parts.username) : std::string();
  target.password = parts.password ? percent_decode(*parts.password) : std::string();
  std::string database = percent_decode(parts.path.substr(std::min(parts.path.find_first_not_of('/'), parts.path.size())));

  std::string effective_timeout = timeout;
  const long statement_seconds = statement_timeout().count();
  long read_seconds = statement_seconds, write_seconds = statement_seconds;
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
      if (std::stol(value) > 0 && std::stol(value) < connect_seconds) effective_timeout = value;
      continue;
    }
    if (key == "charset") target.mysql.charset = value;
    if (key == "read_timeout" || key == "write_timeout") {
      // Likewise bounded by the statement time-out.
      if (!is_digits(value) || value.size() > 6) throw ArgumentError("Connection option \"" + key + "\" must be a number of seconds");
      long& bound = key == "read_timeout" ? read_seconds : write_seconds;
      bound = std::clamp(std::stol(value), 1L, bound);
      continue;
    }
    extra += " " + key + "=" + (target.backend == Backend::postgresql ? pg_quote(value) : mysql_quote(key, value));
  }

  target.connect_timeout = std::stol(effective_timeout);
  std::string cs;
  if (target.backend == Backend::postgresql) {
    cs = "host=" + pg_quote(host);
    if (port) cs += " port=" + std::to_string(*port);
    if (!database.empty()) cs += " dbname=" + pg_quote(database);
    if (!user.empty()) cs += " user=" + pg_quote(user);
    if (!target.password.empty()) cs += " password=" + pg_quote(target.password);
    // libpq waits at least 2 seconds per attempt.
    cs += " connect_timeout=" + effective_timeout;
    // The server ends a statement that runs too long; dates and times come in ISO form.
    cs += " options=" + pg_quote("-c statement_timeout=" + std::to_string(statement_seconds * 1000) + " -c DateStyle=ISO");
    // No password file and no client certificate of this host are offered to the server the
    // user named (a path below a file exists nowhere, so libpq goes on without them).
    cs += " passfile='/dev/null/none' sslcert='/dev/null/none' sslkey='/dev/null/none'";
  } else {
    MysqlLogin& login = target.mysql;
    login.host = host == "localhost" ? std::string("127.0.0.1") : host;
    login.port = port.value_or(0);
    login.database = database;
    login.user = user;
    login.read_timeout = static_cast<unsigned int>(read_seconds);
    login.write_timeout = static_cast<unsigned int>(write_seconds);
    cs = "host=" + mysql_quote("host", login.host);
    if (port) cs += " port=" + std::to_string(*port);
    if (!database.empty()) cs += " db=" + mysql_quote("database name", database);
    if (!user.empty()) cs += " user=" + mysql_quote("user name", user);
    if (!target.password.empty()) cs += " password=" + mysql_quote("password", target.password);
    cs += " connect_timeout=" + effective_timeout;
    // Every wait for the server ends (a server that accepts the login and never answers).
    cs += " read_timeout=" + std::to_string(read_seconds) + " write_timeout=" + std::to_string(write_seconds);
  }
  target.connection_string = cs + extra;
  return target;
}

}  // namespace

ConnectionTarget resolve_connection(const std::string& url, const DatabaseOwner* owner) {
  UrlParts parts;
  try {
    parts = read_url(url);
  } catch (const std::invalid_argument& e) {
    unreadable_url(e);
  }
  return resolve_read(parts, owner);
}

ConnectionTarget resolve_safe_connection(const std::string& url, const DatabaseOwner* owner) {
  UrlParts parts;
  try {
    parts = read_url(url);
  } catch (const std::invalid_argument&) {
    return resolve_connection(url, owner);  // with the reading's own error
  }
  const auto given = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  if (given(parts.username) || given(parts.password))
    return resolve_connection(SqlUrlService::build_safe_url(url), owner);
  return resolve_read(parts, owner);  // a URL without credentials is its own safe URL
}

SqliteConnection::SqliteConnection(sqlite_api::sqlite3* connection, std::chrono::milliseconds busy_timeout)
    : connection_(connection), busy_timeout_(busy_timeout) {
  if (connection_ != nullptr) sqlite_api::sqlite3_busy_handler(connection_, &SqliteConnection::wait_while_busy, this);
}

SqliteConnection::~SqliteConnection() { sqlite_api::sqlite3_close(connection_); }

int SqliteConnection::wait_while_busy(void* connection, int count) {
  // As sqlite3_busy_timeout waits, a few milliseconds at a time, and never past a stop.
  auto& self = *static_cast<SqliteConnection*>(connection);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) self.busy_since_ = now;
  const auto left = self.busy_timeout_ - (now - self.busy_since_);
  if (left <= std::chrono::steady_clock::duration::zero() || vaxo_core::stop_requested()) return 0;
  const std::chrono::milliseconds pause(count < 5 ? 1 << count : 25);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
  return 1;
}

std::unique_ptr<SqliteConnection> open_sqlite(const ConnectionTarget& target) {
  // A new connection per call costs the file's opening only: the text of a connection string
  // is neither made nor read. The connection is the call's alone, opened, used and closed on
  // its thread, so SQLite need not guard it with a mutex of its own.
  sqlite_api::sqlite3* handle = nullptr;
  const int code = sqlite_api::sqlite3_open_v2(target.sqlite_file.c_str(), &handle,
                                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                               target.sqlite_vfs);
  // Closed also when opening failed.
  auto connection = std::make_unique<SqliteConnection>(handle, std::chrono::seconds(target.sqlite_timeout));
  if (code != SQLITE_OK) {
    throw OperationalError(std::string("Cannot establish connection to the database. ") +
                           (handle != nullptr ? sqlite_api::sqlite3_errmsg(handle) : sqlite_api::sqlite3_errstr(code)));
  }
  guard_sqlite(handle);
  return connection;
}

void check_connection(const std::string& url, const DatabaseOwner* owner) {
  const ConnectionTarget target = resolve_connection(url, owner);
  switch (target.backend) {
    case Backend::postgresql:
      open_postgresql(target);
      return;
    case Backend::mysql:
      open_mysql(target);
      return;
    case Backend::sqlite:
      open_sqlite(target);
      return;
  }
}

}  // namespace vaxo_server_plugins::sql::service
