#include "vaxo_server_plugins/sql/service/connection.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "vaxo_core/database.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"

namespace vaxo_server_plugins::sql::service {
namespace {

using Clock = std::chrono::steady_clock;

// The driver's words for a connection that failed, as the connection errors have always read.
[[noreturn]] void connection_failed(const ConnectionTarget& target, std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  throw OperationalError(scrub(std::move(text), target.password));
}

// The stop of this thread's work, thrown once it was seen (its deadline may have moved since).
[[noreturn]] void throw_stopped() {
  vaxo_core::check_work_stopped();
  throw vaxo_core::WorkStopped("The work was stopped");
}

std::unique_ptr<MysqlConnection> connect_mysql(const ConnectionTarget& target, std::chrono::seconds within) {
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) throw OperationalError("Cannot establish connection to the database.");
  auto connection = std::make_unique<MysqlConnection>(handle, target);
  const MysqlLogin& login = target.mysql;
  const unsigned int connect_seconds = static_cast<unsigned int>(within.count());
  const unsigned int off = 0;
  // The server may ask for a local file in answer to any statement (LOAD DATA LOCAL INFILE): the
  // client refuses, whatever the server asks.
  if (mysql_options(handle, MYSQL_OPT_NONBLOCK, nullptr) != 0 ||
      mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connect_seconds) != 0 ||
      mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &login.read_timeout) != 0 ||
      mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &login.write_timeout) != 0 ||
      mysql_options(handle, MYSQL_OPT_LOCAL_INFILE, &off) != 0 ||
      (!login.charset.empty() && mysql_options(handle, MYSQL_SET_CHARSET_NAME, login.charset.c_str()) != 0))
    throw OperationalError("Could not set the options of the MySQL connection");
  const auto given = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
  MYSQL* connected = nullptr;
  detail::mysql_call(
      *connection, Clock::now() + within,
      [&] {
        // Found rows are counted as changed ones, as the connections of this plug-in always have.
        return mysql_real_connect_start(&connected, handle, login.host.c_str(), given(login.user),
                                        given(target.password), given(login.database), login.port, nullptr,
                                        CLIENT_FOUND_ROWS | CLIENT_MULTI_RESULTS);
      },
      [&](int events) { return mysql_real_connect_cont(&connected, handle, events); });
  if (connected == nullptr) connection_failed(target, mysql_error(handle));
  connection->logged_in();
  return connection;
}

}  // namespace

PostgresqlConnection::~PostgresqlConnection() {
  PQfreeCancel(cancel_);
  PQfinish(connection_);
}

void PostgresqlConnection::cancel_and_stop() const {
  char error[256] = "";
  if (cancel_ != nullptr && PQcancel(cancel_, error, sizeof error) == 0)
    vaxo_core::get_logger("vaxo.sql")->warn("PostgreSQL: a stopped statement could not be cancelled: {}", error);
  throw_stopped();
}

std::unique_ptr<PostgresqlConnection> open_postgresql(const ConnectionTarget& target) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> handle(PQconnectStart(target.connection_string.c_str()), &PQfinish);
  PGconn* const connection = handle.get();
  if (connection == nullptr) throw OperationalError("Cannot establish connection to the database.");
  // libpq's own connect_timeout is read by its blocking connect alone; this one keeps its rule.
  const auto until = Clock::now() + std::chrono::seconds(std::max(2L, target.connect_timeout));
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (PQstatus(connection) != CONNECTION_BAD && polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
    // The socket may change from one attempt (address) to the next.
    const int ready =
        detail::wait_for_socket(PQsocket(connection), polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, until);
    if (ready < 0) throw_stopped();
    if (ready == 0) connection_failed(target, "Cannot establish connection to the database.\ntimeout expired");
    polled = PQconnectPoll(connection);
  }
  if (PQstatus(connection) != CONNECTION_OK)
    connection_failed(target, std::string("Cannot establish connection to the database.\n") + PQerrorMessage(connection));
  vaxo_core::log_postgres_notices(connection);
  // What cancels its statements is made now, so that a stop finds it ready.
  auto out = std::make_unique<PostgresqlConnection>(connection, PQgetCancel(connection));
  handle.release();  // the connection's now
  return out;
}

MysqlConnection::~MysqlConnection() {
  if (abandoned_) ::shutdown(static_cast<int>(mysql_get_socket(connection_)), SHUT_RDWR);
  mysql_close(connection_);
}

void MysqlConnection::kill_and_stop() {
  abandoned_ = true;
  if (logged_in_) {
    const std::string kill = "KILL QUERY " + std::to_string(mysql_thread_id(connection_));
    // The statement is ended on a connection of its own, which the stop must not end.
    const vaxo_core::ScopedNoSoftTimeLimit unstopped;
    try {
      const auto killer = connect_mysql(target_, kKillWait);
      int failed = 0;
      detail::mysql_call(
          *killer, Clock::now() + kKillWait,
          [&] { return mysql_real_query_start(&failed, killer->get(), kill.data(), kill.size()); },
          [&](int events) { return mysql_real_query_cont(&failed, killer->get(), events); });
      if (failed != 0)
        vaxo_core::get_logger("vaxo.sql")->warn("MySQL: a stopped statement could not be ended: {}",
                                                scrub(mysql_error(killer->get()), target_.password));
    } catch (const std::exception& e) {
      vaxo_core::get_logger("vaxo.sql")->warn("MySQL: a stopped statement could not be ended: {}", e.what());
    }
  }
  throw_stopped();
}

std::unique_ptr<MysqlConnection> open_mysql(const ConnectionTarget& target) {
  return connect_mysql(target, std::chrono::seconds(target.connect_timeout));
}

namespace detail {

int wait_for_socket(int socket, short events, Clock::time_point until) {
  while (true) {
    if (vaxo_core::stop_requested()) return -1;
    const auto now = Clock::now();
    if (now >= until) return 0;
    const auto slice = std::chrono::ceil<std::chrono::milliseconds>(vaxo_core::stop_check_point(until) - now);
    pollfd fd{socket, events, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::clamp<long long>(slice.count(), 0, 60'000)));
    if (ready > 0) return fd.revents;
    if (ready < 0 && errno != EINTR) return POLLERR;
  }
}

int mysql_wait(MysqlConnection& connection, int status, Clock::time_point until) {
  MYSQL* handle = connection.get();
  if ((status & MYSQL_WAIT_TIMEOUT) != 0)
    until = std::min(until, Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(handle)));
  const short events = static_cast<short>(((status & MYSQL_WAIT_READ) != 0 ? POLLIN : 0) |
                                          ((status & MYSQL_WAIT_WRITE) != 0 ? POLLOUT : 0) |
                                          ((status & MYSQL_WAIT_EXCEPT) != 0 ? POLLPRI : 0));
  const int ready = wait_for_socket(static_cast<int>(mysql_get_socket(handle)), events, until);
  if (ready < 0) connection.kill_and_stop();
  if (ready == 0) return MYSQL_WAIT_TIMEOUT;
  // An error or a hang-up is found by the call itself, reading or writing.
  if ((ready & (POLLERR | POLLHUP | POLLNVAL)) != 0) return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
  return ((ready & POLLIN) != 0 ? MYSQL_WAIT_READ : 0) | ((ready & POLLOUT) != 0 ? MYSQL_WAIT_WRITE : 0) |
         ((ready & POLLPRI) != 0 ? MYSQL_WAIT_EXCEPT : 0);
}

}  // namespace detail
}  // namespace vaxo_server_plugins::sql::service
