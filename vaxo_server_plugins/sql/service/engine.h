#pragma once
// Opening database connections for the SQL plug-in: a database URL ("postgresql+psycopg2://",
// "mysql+pymysql://", "mariadb://", and "sqlite:///file" when allowed) becomes a connection
// target, opened on the driver's own interface: libpq, the MariaDB client library
// (connection.h), or SQLite's.
//
// What a URL may reach is limited:
//  - dialects postgresql, mysql and mariadb; sqlite only when the environment setting
//    VAXO_SQLITE_ROOT names a folder, and then only files inside the owner's own folder
//    <root>/<client id>/<user id>/ (symbolic links resolved; a relative path is taken inside
//    that folder; ":memory:" and an empty path give a private in-memory database);
//  - a host is required and must be a DNS name or an IP address literal (an IPv6 one in
//    brackets), checked once percent-decoded: no socket path, no "@" abstract socket, no host
//    list; MySQL's "localhost" is reached over TCP at 127.0.0.1;
//  - URL query options from an allow-list of options that name no local file or socket;
//    libpq reads no password file and no client certificate of this host, and MySQL
//    connections never send local files (LOAD DATA LOCAL INFILE is refused by the client);
//  - SQLite connections cannot attach other database files (ATTACH, VACUUM INTO);
//  - a connection attempt gives up after VAXO_SQL_CONNECT_TIMEOUT seconds (default 10), a
//    statement after VAXO_SQL_STATEMENT_TIMEOUT seconds (default 300), and both once the work
//    of the thread that waits for them is stopped (vaxo_core::WorkStopped; ScopedStopFlag).
// Error texts never carry the URL or the password.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "vaxo_core/exceptions.h"

namespace sqlite_api {
struct sqlite3;
}

namespace vaxo_server_plugins::sql::service {

// The base kind of the database errors (errors that the database or its driver reports). A
// value error: the statement or configuration the caller gave failed (answered 400).
class DatabaseError : public vaxo_core::ValueError {
 public:
  using vaxo_core::ValueError::ValueError;
};
// The database could not be reached, or refused the connection or login.
class OperationalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};
// The driver's interface to the database failed.
class InterfaceError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};
// The URL names something that cannot be connected to (unknown dialect or driver, refused
// host, option or file). Not a database error.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class Backend { postgresql, mysql, sqlite };

// The platform user whose SQLite files a connection may reach: <root>/<client_id>/<user_id>/.
// Both are the platform's UUIDs.
struct DatabaseOwner {
  std::string client_id;
  std::string user_id;
};

// What the MariaDB client library is given to connect to a MySQL server (decoded values; the
// password is the target's).
struct MysqlLogin {
  std::string host, database, user;
  std::string charset;  // none: the library's default
  unsigned int port = 0;  // 0: the default one
  unsigned int read_timeout = 0, write_timeout = 0;  // seconds
};

// What a URL resolves to.
struct ConnectionTarget {
  Backend backend = Backend::postgresql;
  // The parameters as one key='value' text: libpq's connection string, which PostgreSQL
  // connections are opened with, and the same form for the others. Holds the password: never
  // log or show it.
  std::string connection_string;
  std::string password;  // decoded, for scrubbing driver texts
  // PostgreSQL and MySQL: the seconds a connection attempt may take (the setting, or the URL's
  // shorter connect_timeout).
  long connect_timeout = 0;
  MysqlLogin mysql;  // MySQL only
  // SQLite only: the file (or ":memory:"), the VFS to open it with (nullptr: the default one)
  // and the busy time-out in seconds, as the connection string gives them.
  std::string sqlite_file;
  const char* sqlite_vfs = nullptr;
  long sqlite_timeout = 0;
};

// A SQLite connection of SQLite's own interface, closed when it ends. It waits for a lock that
// another connection holds for at most its busy time-out, and not once the work of its thread
// was stopped.
class SqliteConnection {
 public:
  SqliteConnection(sqlite_api::sqlite3* connection, std::chrono::milliseconds busy_timeout);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  sqlite_api::sqlite3* get() const { return connection_; }

 private:
  // SQLite's busy handler: waits a few milliseconds more, or gives up (0).
  static int wait_while_busy(void* connection, int count);
  sqlite_api::sqlite3* connection_;
  std::chrono::milliseconds busy_timeout_;
  std::chrono::steady_clock::time_point busy_since_{};
};

// The plug-in's settings, read from the environment alone with the start-up check's reading
// (vaxo_core/setting_values.h): blanks around a number are no part of it, and a malformed or
// out-of-range value is a ConfigurationError naming the setting, never a silent default.
inline constexpr const char* kConnectTimeoutSetting = "VAXO_SQL_CONNECT_TIMEOUT";
inline constexpr const char* kStatementTimeoutSetting = "VAXO_SQL_STATEMENT_TIMEOUT";
inline constexpr const char* kMaxResultBytesSetting = "VAXO_SQL_MAX_RESULT_BYTES";
inline constexpr long long kDefaultConnectTimeoutSeconds = 10;
inline constexpr long long kDefaultStatementTimeoutSeconds = 300;
inline constexpr long long kDefaultMaxResultBytes = 256LL * 1024 * 1024;
inline constexpr long long kMaxSqlSeconds = 999999;
inline constexpr long long kMaxSqlResultBytes = 999999999999999;

// Seconds a connection attempt may take: VAXO_SQL_CONNECT_TIMEOUT (1 to 999999), else 10.
std::chrono::seconds connect_timeout();
// Seconds one statement may run: VAXO_SQL_STATEMENT_TIMEOUT (1 to 999999), else 300.
std::chrono::seconds statement_timeout();
// Largest answer (approximate JSON bytes of the rows) a query may give:
// VAXO_SQL_MAX_RESULT_BYTES (at least 1), else 256 MiB.
std::size_t max_result_bytes();

// Throws ArgumentError. SQLite files are looked for in the owner's folder; without an owner
// (benchmarks and tools of this program, never a platform user) in the root itself.
ConnectionTarget resolve_connection(const std::string& url, const DatabaseOwner* owner = nullptr);
// resolve_connection(SqlUrlService::build_safe_url(url), owner), reading a URL without
// credentials once.
ConnectionTarget resolve_safe_connection(const std::string& url, const DatabaseOwner* owner = nullptr);

// A resolved SQLite target opened on SQLite's own interface: read and write, made when missing,
// the target's busy time-out, and statements checked (no other file attached, no pragma that
// changes the process or leaves the file unprotected). Throws OperationalError.
std::unique_ptr<SqliteConnection> open_sqlite(const ConnectionTarget& target);
// Opens a connection for the URL (in autocommit mode) and closes it again. Throws ArgumentError,
// OperationalError with the driver's text (password scrubbed), or vaxo_core::WorkStopped.
void check_connection(const std::string& url, const DatabaseOwner* owner = nullptr);

// `text` with every occurrence of `secret` (and of its percent-encoded form) replaced by "***".
std::string scrub(std::string text, const std::string& secret);

}  // namespace vaxo_server_plugins::sql::service
