// The SQL plug-in's query service against the real PostgreSQL and MariaDB that scripts/test
// starts (skipped without them), and against a fake MySQL server on loopback: values keep their
// kind, statements and answers have limits, a statement ends with the stop of its work, and
// neither server can make this host give away its files or passwords.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <soci/sqlite3/soci-sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "support/services.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/sql/service/engine.h"
#include "vaxo_server_plugins/sql/service/query.h"

namespace {

using namespace std::chrono_literals;
using vaxo_model::Json;
namespace service = vaxo_server_plugins::sql::service;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

std::string error_of(const std::string& url, const std::string& sql) {
  try {
    service::query_sql(url, sql);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SqlDatabaseTest, PostgresqlValuesKeepTheirKind) {
  VAXO_REQUIRE_SERVICE(vaxo_test::postgres_url(), "PostgreSQL");
  const std::pair<std::string, std::string> cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"42::int2", "42"},
      {"9223372036854775807::int8", "9223372036854775807"},
      {"1.5::float8", "1.5"},
      {"'NaN'::float8", "null"},
      {"1.50::numeric", "1.5"},
      {"12::numeric", "12"},
      {"'2026-12-17'::date", R"("2026-12-17")"},
      {"'02:25:11'::time", R"("02:25:11")"},
      {"'02:25:11.744942'::time", R"("02:25:11.744942")"},
      {"'02:25:11.5+05:30'::timetz", R"("02:25:11.5+05:30")"},
      {"'02:25:11-03'::timetz", R"("02:25:11-03:00")"},
      {"'2026-12-17 02:25:11'::timestamp", R"("2026-12-17T02:25:11")"},
      {"'2026-12-17 02:25:11.744942'::timestamp", R"("2026-12-17T02:25:11.744942")"},
      {"'2026-12-17 02:25:11.744942+00'::timestamptz", R"("2026-12-17T02:25:11.744942+00:00")"},  // zone Etc/UTC
      {"'infinity'::timestamp", R"("infinity")"},
      {"'\\x00ff10'::bytea", R"("AP8Q")"},
      {"''::bytea", R"("")"},
      {"'tëxt'::text", R"("tëxt")"},
      {"'{\"a\":1}'::jsonb", R"("{\"a\": 1}")"},
      {"'{1,2}'::int[]", R"("{1,2}")"},
      {"NULL::int", "null"},
  };
  for (const auto& [expression, expected] : cases) {
    EXPECT_EQ(service::query_sql(*vaxo_test::postgres_url(), "SELECT " + expression + " AS v")[0]["v"].dump(),
              expected)
        << expression;
  }
  // Bound values reach the statement with their kind.
  EXPECT_EQ(service::query_sql(*vaxo_test::postgres_url(), "SELECT :b AND true AS b, :n::int + 1 AS n, :t::text AS t",
                               Json{{"b", true}, {"n", 41}, {"t", "it's"}}),
            Json::parse(R"([{"b":true,"n":42,"t":"it's"}])"));
}

TEST(SqlDatabaseTest, MariadbValuesKeepTheirKind) {
  VAXO_REQUIRE_SERVICE(vaxo_test::mysql_url(), "MariaDB");
  const std::string url = *vaxo_test::mysql_url();
  const std::string table = "sql_hardening_types";
  service::query_sql(url, "DROP TABLE IF EXISTS " + table);
  service::query_sql(url, "CREATE TABLE " + table +
                              " (flag BOOLEAN, i INT, big BIGINT UNSIGNED, f DOUBLE, d DECIMAL(10,2), whole DECIMAL(10,0),"
                              " day DATE, t TIME(6), ts DATETIME(6), plain DATETIME, bin VARBINARY(8), blb BLOB,"
                              " txt VARCHAR(20), bits BIT(8), nothing INT)");
  service::query_sql(url, "INSERT INTO " + table +
                              " VALUES (TRUE, -7, 18446744073709551615, 2.5, 1.50, 12, '2026-12-17', '02:25:11.5',"
                              " '2026-12-17 02:25:11.744942', '2026-12-17 02:25:11', x'00FF10', x'DEADBEEF', :txt,"
                              " b'101', NULL)",
                     Json{{"txt", "tëxt"}});
  EXPECT_EQ(service::query_sql(url, "SELECT * FROM " + table),
            Json::parse(R"([{"flag":1,"i":-7,"big":18446744073709551615,"f":2.5,"d":1.5,"whole":12,"day":"2026-12-17",
                             "t":"02:25:11.500000","ts":"2026-12-17T02:25:11.744942","plain":"2026-12-17T02:25:11",
                             "bin":"AP8Q","blb":"3q2+7w==","txt":"tëxt","bits":5,"nothing":null}])"));
  service::query_sql(url, "DROP TABLE " + table);
}

// Statements, answers and waits are bounded on both servers.
TEST(SqlDatabaseTest, StatementTimeoutAndAnswerSizeLimit) {
  const std::pair<std::optional<std::string>, std::string> servers[] = {
      {vaxo_test::postgres_url(), "SELECT pg_sleep(30)"},
      {vaxo_test::mysql_url(), "SELECT SLEEP(30)"},
  };
  for (const auto& [url, sleep] : servers) {
    VAXO_REQUIRE_SERVICE(url, "PostgreSQL and MariaDB");
    {
      ScopedEnv timeout("VAXO_SQL_STATEMENT_TIMEOUT", "1");
      const auto start = std::chrono::steady_clock::now();
      const std::string error = error_of(*url, sleep);
      EXPECT_EQ(error.rfind("Database error: ", 0), 0u) << error;
      EXPECT_NE(error.find("timeout"), std::string::npos) << error;
      EXPECT_LT(seconds_since(start), 5) << error;
    }
    {
      // Rows come one by one: the limit stops an endless answer at once.
      ScopedEnv limit("VAXO_SQL_MAX_RESULT_BYTES", "100000");
      const bool postgres = url == vaxo_test::postgres_url();
      const auto start = std::chrono::steady_clock::now();
      const std::string error = error_of(*url, postgres ? "SELECT generate_series(1, 200000000) AS n"
                                                        : "SELECT seq AS n FROM seq_1_to_200000000");
      EXPECT_EQ(error.rfind("Query result too large: the answer would exceed 100000 bytes", 0), 0u) << error;
      EXPECT_LT(seconds_since(start), 5) << error;
      EXPECT_EQ(service::query_sql(*url, postgres ? "SELECT generate_series(1, 1000) AS n"
                                                  : "SELECT seq AS n FROM seq_1_to_1000")
                    .size(),
                1000u);
    }
  }
}

// What query_sql ended with when the work of its thread was stopped once `started()` held (looked
// at every 20 ms, for 10 s at most), and how long after the stop it ended.
struct StoppedRun {
  std::string outcome;
  std::chrono::steady_clock::duration after_stop{};
};

StoppedRun run_stopped(const std::string& url, const std::string& sql, const std::function<bool()>& started) {
  std::atomic<bool> stop{false};
  auto call = std::async(std::launch::async, [&] {
    const vaxo_core::ScopedStopFlag stoppable(&stop, "stopped for the test");
    try {
      service::query_sql(url, sql);
      return std::string("answered");
    } catch (const vaxo_core::WorkStopped& e) {
      return std::string("WorkStopped: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("another error: ") + e.what();
    }
  });
  for (auto until = std::chrono::steady_clock::now() + 10s; !started() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  const auto stopped = std::chrono::steady_clock::now();
  stop = true;
  if (call.wait_for(30s) != std::future_status::ready) return {"still running 30 s after the stop", 30s};
  StoppedRun out{call.get(), {}};
  out.after_stop = std::chrono::steady_clock::now() - stopped;
  return out;
}

// Whether `counted` (a statement giving one row with "n") counts no statement within 2 s.
bool none_within_2s(const std::string& url, const std::string& counted) {
  for (auto until = std::chrono::steady_clock::now() + 2s;; std::this_thread::sleep_for(20ms)) {
    if (service::query_sql(url, counted)[0]["n"] == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

// A statement that the server runs on is ended when the work that waits for it is stopped (the
// server stopping a request's work): at once, with the stop's error, and on the server too.
TEST(SqlDatabaseTest, AStoppedStatementEndsAtOnceAndOnTheServer) {
  const std::string marker = "stopped_statement_" + std::to_string(::getpid());
  const struct {
    const char* name;
    std::optional<std::string> url;
    std::string sleep;
    std::string running;  // counts the statement while the server runs it
  } servers[] = {
      {"PostgreSQL", vaxo_test::postgres_url(), "SELECT pg_sleep(30) AS " + marker,
       "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND query LIKE "
       "'%" + marker + "%'"},
      {"MariaDB", vaxo_test::mysql_url(), "SELECT SLEEP(30) AS " + marker,
       "SELECT count(*) AS n FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND info LIKE '%" + marker +
           "%'"},
  };
  // Nothing of the statement's own time-out ends it meanwhile.
  ScopedEnv timeout("VAXO_SQL_STATEMENT_TIMEOUT", "20");
  for (const auto& [name, url, sleep, running] : servers) {
    SCOPED_TRACE(name);
    VAXO_REQUIRE_SERVICE(url, "PostgreSQL and MariaDB");
    const StoppedRun run = run_stopped(*url, sleep, [&] { return service::query_sql(*url, running)[0]["n"] == 1; });
    EXPECT_EQ(run.outcome, "WorkStopped: stopped for the test");
    EXPECT_LT(run.after_stop, 1s);
    EXPECT_TRUE(none_within_2s(*url, running)) << "the statement ran on after the stop";
  }
}

// A SQLite statement stopped while it computes, or while it waits for a lock another connection
// holds, ends at once with the stop's error.
TEST(SqlDatabaseTest, AStoppedSqliteStatementEndsAtOnce) {
  const auto root = std::filesystem::temp_directory_path() / ("sql-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  ScopedEnv sqlite_root("VAXO_SQLITE_ROOT", root.string());
  // Neither the statement's time-out nor the wait for a lock ends it meanwhile.
  ScopedEnv statement_timeout("VAXO_SQL_STATEMENT_TIMEOUT", "20");
  ScopedEnv connect_timeout("VAXO_SQL_CONNECT_TIMEOUT", "20");
  const std::string url = "sqlite:///" + (root / "data.db").string();
  service::query_sql(url, "CREATE TABLE t (n INTEGER)");
  sqlite_api::sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite_api::sqlite3_open((root / "data.db").c_str(), &holder), SQLITE_OK);
  const std::pair<const char*, std::string> statements[] = {
      {"computing", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT max(n) AS n FROM c"},
      {"waiting for a lock", "INSERT INTO t VALUES (1)"},
  };
  for (const auto& [name, sql] : statements) {
    SCOPED_TRACE(name);
    const bool locked = sql.rfind("INSERT", 0) == 0;
    if (locked) {
      ASSERT_EQ(sqlite_api::sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // The statement cannot be seen from here: it is given a moment to be under way.
    const auto begun = std::chrono::steady_clock::now();
    const StoppedRun run =
        run_stopped(url, sql, [&] { return std::chrono::steady_clock::now() - begun >= 200ms; });
    EXPECT_EQ(run.outcome, "WorkStopped: stopped for the test");
    EXPECT_LT(run.after_stop, 1s);
    if (locked) sqlite_api::sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite_api::sqlite3_close(holder);
  EXPECT_EQ(service::query_sql(url, "SELECT count(*) AS n FROM t"), Json::parse(R"([{"n":0}])"));
  std::filesystem::remove_all(root);
}

// A server that takes the connection and never answers it: the connect ends with the stop too.
TEST(SqlDatabaseTest, AStoppedConnectEndsAtOnce) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel takes connections; nobody answers them
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string at = "u:p@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/db";
  ScopedEnv timeout("VAXO_SQL_CONNECT_TIMEOUT", "20");
  for (const std::string& url : {"postgresql://" + at, "mysql://" + at}) {
    SCOPED_TRACE(url);
    const auto begun = std::chrono::steady_clock::now();
    const StoppedRun run =
        run_stopped(url, "SELECT 1", [&] { return std::chrono::steady_clock::now() - begun >= 200ms; });
    EXPECT_EQ(run.outcome, "WorkStopped: stopped for the test");
    EXPECT_LT(run.after_stop, 1s);
  }
  ::close(listener);
}

TEST(SqlDatabaseTest, MariadbNeverSendsLocalFiles) {
  VAXO_REQUIRE_SERVICE(vaxo_test::mysql_url(), "MariaDB");
  const std::string url = *vaxo_test::mysql_url();
  const auto file = std::filesystem::temp_directory_path() / ("sql-hardening-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "host secret\n";
  const std::string table = "sql_hardening_infile";
  service::query_sql(url, "DROP TABLE IF EXISTS " + table);
  service::query_sql(url, "CREATE TABLE " + table + " (line TEXT)");
  const std::string error =
      error_of(url, "LOAD DATA LOCAL INFILE '" + file.string() + "' INTO TABLE " + table);
  EXPECT_EQ(error.rfind("Database error: ", 0), 0u) << error;
  EXPECT_EQ(service::query_sql(url, "SELECT count(*) AS n FROM " + table), Json::parse(R"([{"n":0}])"));
  service::query_sql(url, "DROP TABLE " + table);
  std::filesystem::remove(file);
}

TEST(SqlDatabaseTest, PostgresqlReadsNoPasswordFileOfThisHost) {
  VAXO_REQUIRE_SERVICE(vaxo_test::postgres_url(), "PostgreSQL");
  const std::string url = *vaxo_test::postgres_url();
  const std::string password = url.substr(url.find(':', 13) + 1, url.find('@') - url.find(':', 13) - 1);
  const auto file = std::filesystem::temp_directory_path() / ("sql-hardening-pgpass-" + std::to_string(::getpid()));
  std::ofstream(file) << "*:*:*:*:" << password << "\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ScopedEnv passfile("PGPASSFILE", file.string());
  std::string without_password = url;
  without_password.erase(url.find(':', 13), password.size() + 1);
  const std::string error = error_of(without_password, "SELECT 1");
  EXPECT_EQ(error.rfind("Database error: ", 0), 0u) << error;
  EXPECT_NE(error.find("password"), std::string::npos) << error;
  std::filesystem::remove(file);
}

// A MySQL server on loopback that completes the login, then answers the first statement as
// scripted: not at all, or by asking for a local file.
class FakeMysqlServer {
 public:
  enum class Mode { silent, ask_for_file };

  explicit FakeMysqlServer(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeMysqlServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "mysql://u:p@127.0.0.1:" + std::to_string(port_) + "/db"; }
  // What the client sent after being asked for a file.
  std::string file_reply() const { return file_reply_; }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  bool read_packet(int fd, std::string& payload) {
    unsigned char header[4];
    std::size_t got = 0;
    while (got < 4) {
      if (!wait_readable(fd)) return false;
      const ssize_t n = ::recv(fd, header + got, 4 - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    payload.assign(header[0] | header[1] << 8 | header[2] << 16, '\0');
    for (got = 0; got < payload.size();) {
      if (!wait_readable(fd)) return false;
      const ssize_t n = ::recv(fd, payload.data() + got, payload.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  static void send_packet(int fd, unsigned char sequence, const std::string& payload) {
    std::string packet(4, '\0');
    packet[0] = static_cast<char>(payload.size() & 0xFF);
    packet[1] = static_cast<char>(payload.size() >> 8 & 0xFF);
    packet[2] = static_cast<char>(payload.size() >> 16 & 0xFF);
    packet[3] = static_cast<char>(sequence);
    packet += payload;
    ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  }
  void serve() {
    if (!wait_readable(listener_)) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    // Protocol 10 greeting: protocol 4.1, secure connection, plug-in authentication, local files.
    std::string greeting("\x0a" "5.5.5-10.11.0-fake", 19);
    greeting += std::string("\0\x01\0\0\0", 5);          // end of version, connection id
    greeting += "abcdefgh";                               // scramble, first part
    greeting += std::string("\0\x89\xa2\x21\x02\0\x08\0\x15", 9);  // capabilities, charset, status, length
    greeting += std::string(10, '\0');
    greeting += std::string("ijklmnopqrst\0", 13);        // scramble, second part
    greeting += std::string("mysql_native_password\0", 22);
    send_packet(fd, 0, greeting);
    std::string packet;
    if (read_packet(fd, packet)) {
      send_packet(fd, 2, std::string("\0\0\0\x02\0\0\0", 7));  // OK: logged in
      if (read_packet(fd, packet) && mode_ == Mode::ask_for_file) {
        send_packet(fd, 1, "\xfb/etc/hostname");  // LOCAL INFILE request
        if (read_packet(fd, packet)) file_reply_ = packet;
        send_packet(fd, 3, std::string("\xff\x15\x04#28000refused", 16));
      }
      // Then silence until the client goes away.
      char byte = 0;
      while (!stop_ && wait_readable(fd) && ::recv(fd, &byte, 1, MSG_PEEK) > 0) ::usleep(10000);
    }
    ::close(fd);
  }

  Mode mode_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::string file_reply_;
  std::thread thread_;
};

TEST(SqlDatabaseTest, MysqlServerThatNeverAnswersTimesOut) {
  FakeMysqlServer server(FakeMysqlServer::Mode::silent);
  ScopedEnv timeout("VAXO_SQL_STATEMENT_TIMEOUT", "1");
  const auto start = std::chrono::steady_clock::now();
  const std::string error = error_of(server.url(), "SELECT 1");
  EXPECT_EQ(error.rfind("Database error: Statement timeout", 0), 0u) << error;
  EXPECT_LT(seconds_since(start), 5) << error;
}

TEST(SqlDatabaseTest, MysqlServerAskingForALocalFileGetsNothing) {
  FakeMysqlServer server(FakeMysqlServer::Mode::ask_for_file);
  ScopedEnv timeout("VAXO_SQL_STATEMENT_TIMEOUT", "2");
  // The server names a file of its choice in its answer to a statement that loads another.
  const std::string error = error_of(server.url(), "LOAD DATA LOCAL INFILE 'rows.csv' INTO TABLE t");
  EXPECT_EQ(error.rfind("Database error: ", 0), 0u) << error;
  EXPECT_EQ(server.file_reply(), "") << "the client sent a file";
}

}  // namespace
