// Statements on MySQL and MariaDB through the client library's non-blocking calls: parameters
// written into the text as escaped literals (the text protocol has no other way), rows read as
// they arrive (mysql_use_result) so that an answer over the size limit stops at once. The
// connection's read and write time-outs bound every wait for the server, and the stop of the
// run's work ends it (the statement killed on the server first; connection.h).
#include <errmsg.h>
#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>

#include "vaxo_core/crypto.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/sql/service/connection.h"
#include "vaxo_server_plugins/sql/service/engine.h"
#include "vaxo_server_plugins/sql/service/rows.h"

namespace vaxo_server_plugins::sql::service::detail {
namespace {

constexpr unsigned int kBinaryCharset = 63;

// The error of the last call; a lost connection after the time-out is the time-out.
[[noreturn]] void fail(MYSQL* connection, std::chrono::steady_clock::time_point started, const Limits& limits) {
  const unsigned int code = mysql_errno(connection);
  const std::string message = mysql_error(connection);
  if ((code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR) &&
      std::chrono::steady_clock::now() - started >= limits.timeout)
    throw_timeout(limits, message);
  throw DatabaseError(message.empty() ? std::string("Unknown MySQL error") : message);
}

void append_literal(MYSQL* connection, std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "NULL";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? '1' : '0';
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += value.dump();
      return;
    default: {  // text, and lists and objects as their JSON text
      const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
      std::string escaped(text.size() * 2 + 1, '\0');
      escaped.resize(mysql_real_escape_string(connection, escaped.data(), text.data(),
                                              static_cast<unsigned long>(text.size())));
      out += '\'';
      out += escaped;
      out += '\'';
      return;
    }
  }
}

bool is_binary_string(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_GEOMETRY:
      return true;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return field.charsetnr == kBinaryCharset;
    default:
      return false;
  }
}

void add_value(RowWriter& rows, const MYSQL_FIELD& field, std::string_view text) {
  switch (field.type) {
    case MYSQL_TYPE_NULL:
      rows.add_null();
      return;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      rows.add_scalar(integer_value(text), text.size());
      return;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      rows.add_scalar(float_value(text), text.size());
      return;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      rows.add_scalar(decimal_value(text), text.size());
      return;
    case MYSQL_TYPE_BIT: {
      // Bits arrive as big-endian bytes.
      unsigned long long bits = 0;
      for (unsigned char byte : text) bits = bits << 8 | byte;
      rows.add_unsigned(bits, 20);
      return;
    }
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      rows.add_text(iso_date_time(text), text.size() + 2);
      return;
    default:
      if (is_binary_string(field)) {
        const std::string value = vaxo_core::base64_encode(text);
        rows.add_text(value, value.size() + 2);
      } else {
        rows.add_database_text(text, text.size() + 2);
      }
      return;
  }
}

// Frees a result being read. One left unfinished (an error, the size limit, a stop) would be
// read to its end by mysql_free_result: the socket is shut first, so nothing more is read and the
// connection, closed right after, is not used again.
struct ResultGuard {
  MYSQL* connection;
  MYSQL_RES* result;
  bool finished = false;
  ~ResultGuard() {
    if (result == nullptr) return;
    if (!finished) ::shutdown(static_cast<int>(mysql_get_socket(connection)), SHUT_RDWR);
    mysql_free_result(result);
  }
};

}  // namespace

Answer run_mysql(MysqlConnection& server, const std::string& query, const std::vector<ParameterUse>& uses,
                 const Limits& limits) {
  MYSQL* connection = server.get();
  std::string text;
  if (!uses.empty()) {
    text.reserve(query.size() + 64);
    std::size_t last = 0;
    for (const ParameterUse& use : uses) {
      text.append(query, last, use.at - last);
      append_literal(connection, text, *use.value);
      last = use.at + use.length;
    }
    text.append(query, last, std::string::npos);
  }
  const std::string& statement = uses.empty() ? query : text;

  const auto started = std::chrono::steady_clock::now();
  int failed = 0;
  mysql_call(
      server, limits.deadline,
      [&] {
        return mysql_real_query_start(&failed, connection, statement.data(), static_cast<unsigned long>(statement.size()));
      },
      [&](int events) { return mysql_real_query_cont(&failed, connection, events); });
  if (failed != 0) fail(connection, started, limits);
  ResultGuard guard{connection, mysql_use_result(connection)};
  if (guard.result == nullptr) {
    if (mysql_field_count(connection) != 0) fail(connection, started, limits);
    Answer out;
    out.value = Json::object();
    out.value["affected_rows"] = static_cast<long long>(mysql_affected_rows(connection));
    return out;
  }

  const unsigned int columns = mysql_num_fields(guard.result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(guard.result);
  std::vector<std::string> names;
  names.reserve(columns);
  for (unsigned int i = 0; i < columns; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
  Answer out;
  out.rows = std::make_unique<RowWriter>(std::move(names), limits.max_bytes);
  RowWriter& rows = *out.rows;
  for (std::size_t read = 1;; ++read) {
    // Rows that keep coming never wait: the stop is looked at between them too.
    if (read % kRowsBetweenStopChecks == 0 && vaxo_core::stop_requested()) server.kill_and_stop();
    MYSQL_ROW row = nullptr;
    mysql_call(
        server, limits.deadline, [&] { return mysql_fetch_row_start(&row, guard.result); },
        [&](int events) { return mysql_fetch_row_cont(&row, guard.result, events); });
    if (row == nullptr) break;
    const unsigned long* lengths = mysql_fetch_lengths(guard.result);
    rows.begin_row();
    for (unsigned int i = 0; i < columns; ++i) {
      if (row[i] == nullptr) rows.add_null();
      else add_value(rows, fields[i], std::string_view(row[i], lengths[i]));
    }
  }
  if (mysql_errno(connection) != 0) fail(connection, started, limits);
  guard.finished = true;
  return out;
}

}  // namespace vaxo_server_plugins::sql::service::detail
