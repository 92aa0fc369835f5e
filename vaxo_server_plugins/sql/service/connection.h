#pragma once
// Connections to PostgreSQL and MySQL/MariaDB servers on the drivers' own non-blocking calls
// (libpq's, the MariaDB client library's), so that no wait for the server outlasts the stop of
// the work that waits: connecting, sending a statement and reading its rows wait at most
// vaxo_core::kStopCheckInterval at a time and end with vaxo_core::WorkStopped once this
// thread's work was stopped (vaxo_core::ScopedStopFlag). A statement under way then ends on the
// server too before the stop is thrown: PostgreSQL is sent a cancel request, a MySQL server a
// KILL QUERY on a second, short connection; and its connection is closed.
#include <chrono>
#include <memory>

#include "vaxo_server_plugins/sql/service/engine.h"

struct pg_conn;
struct pg_cancel;
struct st_mysql;

namespace vaxo_server_plugins::sql::service {

// A PostgreSQL connection, closed when it ends; it holds what is needed to cancel its statement.
class PostgresqlConnection {
 public:
  PostgresqlConnection(pg_conn* connection, pg_cancel* cancel) : connection_(connection), cancel_(cancel) {}
  ~PostgresqlConnection();
  PostgresqlConnection(const PostgresqlConnection&) = delete;
  PostgresqlConnection& operator=(const PostgresqlConnection&) = delete;
  pg_conn* get() const { return connection_; }
  // Asks the server to cancel the statement under way (a failure is logged), then throws
  // WorkStopped: for a wait of a statement whose work was stopped.
  [[noreturn]] void cancel_and_stop() const;

 private:
  pg_conn* connection_;
  pg_cancel* cancel_;
};

// A MySQL connection, closed when it ends (its socket shut first when a call was left under way,
// so that nothing more is read or written on it).
class MysqlConnection {
 public:
  MysqlConnection(st_mysql* connection, const ConnectionTarget& target) : connection_(connection), target_(target) {}
  ~MysqlConnection();
  MysqlConnection(const MysqlConnection&) = delete;
  MysqlConnection& operator=(const MysqlConnection&) = delete;
  st_mysql* get() const { return connection_; }
  // Ends the statement under way on the server (KILL QUERY on a second connection, which may take
  // kKillWait; a failure is logged), then throws WorkStopped. The connection is not used again.
  [[noreturn]] void kill_and_stop();
  // Marks the login as done: from then on a stop kills the connection's statement.
  void logged_in() { logged_in_ = true; }

 private:
  st_mysql* connection_;
  const ConnectionTarget& target_;  // outlives the connection
  bool logged_in_ = false;
  bool abandoned_ = false;
};

// The longest the second connection that ends a stopped MySQL statement may take.
inline constexpr std::chrono::seconds kKillWait{1};

// Open a connection to a resolved target within its connect time-out (libpq's rule: at least 2 s
// for PostgreSQL), in autocommit mode; a MySQL connection never sends local files. Throw
// OperationalError with the driver's text (password scrubbed), or WorkStopped.
std::unique_ptr<PostgresqlConnection> open_postgresql(const ConnectionTarget& target);
// The connection must not outlive `target`.
std::unique_ptr<MysqlConnection> open_mysql(const ConnectionTarget& target);

namespace detail {

// Waits until `socket` is ready for `events` (poll's) or the clock reaches `until`, looking at
// this thread's stop between slices of at most kStopCheckInterval. Returns the events that came
// (poll's revents; POLLERR or POLLHUP too), 0 at `until`, or -1 once the work was stopped.
int wait_for_socket(int socket, short events, std::chrono::steady_clock::time_point until);

// The events a non-blocking MySQL call waits for (`status`, as its _start or _cont returned it),
// once they came, as its _cont takes them: MYSQL_WAIT_TIMEOUT once the library's own time-out
// or `until` came. Once the work was stopped the call is given up: the connection's statement
// is killed and WorkStopped thrown.
int mysql_wait(MysqlConnection& connection, int status, std::chrono::steady_clock::time_point until);

// Runs a non-blocking MySQL call to its end: `start()` is its _start, `resume(events)` its _cont.
template <class Start, class Resume>
void mysql_call(MysqlConnection& connection, std::chrono::steady_clock::time_point until, Start start,
                Resume resume) {
  for (int status = start(); status != 0; status = resume(mysql_wait(connection, status, until))) {
  }
}

}  // namespace detail
}  // namespace vaxo_server_plugins::sql::service
