#pragma once
// Opening database connections for the SQL plug-in: a database URL ("postgresql+psycopg2://",
// "mysql+pymysql://", "mariadb://", and "sqlite:///file" when allowed) becomes a SOCI session.
//
// What a URL may reach is limited:
//  - dialects postgresql, mysql and mariadb; sqlite only when the environment setting
//    VAXO_SQLITE_ROOT names a folder, and then only files inside it (symbolic links resolved;
//    a relative path is taken inside the folder; ":memory:" and an empty path give a private
//    in-memory database);
//  - a host is required and may not be a local socket path (one starting with "/" or holding
//    "/" once decoded); MySQL's "localhost" is reached over TCP at 127.0.0.1;
//  - URL query options from an allow-list of options that name no local file or socket;
//  - a connection attempt gives up after VAXO_SQL_CONNECT_TIMEOUT seconds (default 10).
// Error texts never carry the URL or the password.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace soci {
class session;
}

namespace vaxo_server_plugins::sql::service {

// The base kind of the database errors (errors that the database or its driver reports).
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

// What a URL resolves to.
struct ConnectionTarget {
  Backend backend = Backend::postgresql;
  std::string connection_string;  // SOCI's form; holds the password: never log or show it
  std::string password;           // decoded, for scrubbing driver texts
};

// Seconds a connection attempt may take: VAXO_SQL_CONNECT_TIMEOUT (positive integer), else 10.
std::chrono::seconds connect_timeout();

// Throws ArgumentError.
ConnectionTarget resolve_connection(const std::string& url);

// Opens a session for the URL in autocommit mode. Throws ArgumentError, or OperationalError
// with the driver's text (password scrubbed).
std::unique_ptr<soci::session> open_session(const std::string& url);

// `text` with every occurrence of `secret` (and of its percent-encoded form) replaced by "***".
std::string scrub(std::string text, const std::string& secret);

}  // namespace vaxo_server_plugins::sql::service
