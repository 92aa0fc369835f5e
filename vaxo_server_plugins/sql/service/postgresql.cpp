// Statements on PostgreSQL through libpq's asynchronous interface: parameters bound as text,
// rows read one at a time (single-row mode) so that an answer over the size limit stops at
// once, and every wait bounded by the run's deadline even when the server never answers, and
// by the stop of the run's work (the statement is then cancelled on the server).
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <memory>

#include "vaxo_core/crypto.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_json/key_index.h"
#include "vaxo_server_plugins/sql/service/connection.h"
#include "vaxo_server_plugins/sql/service/engine.h"
#include "vaxo_server_plugins/sql/service/rows.h"

namespace vaxo_server_plugins::sql::service::detail {
namespace {

// Type OIDs of the built-in types read as something other than text.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184,
              kTimeTz = 1266, kNumeric = 1700;

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

[[noreturn]] void fail_pg(PGconn* connection) { throw DatabaseError(trimmed(PQerrorMessage(connection))); }

// Waits until the socket is ready for `events`; throws the time-out at the deadline, and the
// stop once the work was stopped (the statement cancelled first).
void wait_for(const PostgresqlConnection& connection, short events, const Limits& limits) {
  const int ready = wait_for_socket(PQsocket(connection.get()), events, limits.deadline);
  if (ready < 0) connection.cancel_and_stop();
  if (ready == 0) throw_timeout(limits, "no answer from the server");
}

// A parameter's text form; false for NULL.
bool parameter_text(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      out = value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::string:
      out = value.get_ref<const std::string&>();
      return true;
    default:  // numbers, and lists and objects as their JSON text
      out = value.dump();
      return true;
  }
}

// "\x" and two hexadecimal digits per byte (bytea_output "hex", the default); the older
// escape form is decoded by libpq.
std::string bytea_bytes(const char* text, int length) {
  if (length >= 2 && text[0] == '\\' && text[1] == 'x') {
    std::string out;
    out.reserve(static_cast<std::size_t>(length - 2) / 2);
    const auto nibble = [](char c) {
      return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    for (int i = 2; i + 1 < length; i += 2) out += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
    return out;
  }
  std::size_t size = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
  if (bytes == nullptr) return std::string(text, static_cast<std::size_t>(length));
  std::string out(reinterpret_cast<char*>(bytes), size);
  PQfreemem(bytes);
  return out;
}

void add_pg_value(RowWriter& rows, Oid type, const char* text, int length) {
  const std::string_view view(text, static_cast<std::size_t>(length));
  switch (type) {
    case kBool:
      rows.add_bool(view == "t");
      return;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      rows.add_scalar(integer_value(view), view.size());
      return;
    case kFloat4:
    case kFloat8:
      rows.add_scalar(float_value(view), view.size());
      return;
    case kNumeric:
      rows.add_scalar(decimal_value(view), view.size());
      return;
    case kBytea: {
      const std::string value = vaxo_core::base64_encode(bytea_bytes(text, length));
      rows.add_text(value, value.size() + 2);
      return;
    }
    case kTimestamp:
    case kTimestampTz:
      rows.add_text(iso_date_time(view), view.size() + 8);
      return;
    case kTimeTz:
      rows.add_text(iso_time_with_offset(view), view.size() + 5);
      return;
    case kDate:
    case kTime:
    default:
      rows.add_database_text(view, view.size() + 2);
      return;
  }
}

}  // namespace

Answer run_postgresql(const PostgresqlConnection& server, const std::string& query,
                      const std::vector<ParameterUse>& uses, const Limits& limits) {
  PGconn* connection = server.get();

  // ":name" becomes "$n", one number per distinct name (found through the key index: a text
  // may use many names).
  std::string text;
  using Names = std::vector<std::pair<std::string_view, const Json*>>;  // each name with its value
  Names names;
  vaxo_json::KeyIndex<Names> numbers;
  if (!uses.empty()) {
    text.reserve(query.size());
    std::size_t last = 0;
    for (const ParameterUse& use : uses) {
      text.append(query, last, use.at - last);
      std::size_t number = numbers.find(names, use.name);
      if (number == numbers.npos) {
        number = names.size();
        names.emplace_back(use.name, use.value);
        numbers.added(names);
      }
      text += '$';
      text += std::to_string(number + 1);
      last = use.at + use.length;
    }
    text.append(query, last, std::string::npos);
  }
  std::vector<std::string> values(names.size());
  std::vector<const char*> pointers(names.size(), nullptr);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (parameter_text(*names[i].second, values[i])) pointers[i] = values[i].c_str();

  if (PQsetnonblocking(connection, 1) != 0) fail_pg(connection);
  if (!PQsendQueryParams(connection, uses.empty() ? query.c_str() : text.c_str(), static_cast<int>(names.size()),
                         nullptr, pointers.data(), nullptr, nullptr, 0))
    fail_pg(connection);
  PQsetSingleRowMode(connection);
  while (true) {
    const int flushed = PQflush(connection);
    if (flushed == 0) break;
    if (flushed < 0) fail_pg(connection);
    wait_for(server, POLLOUT | POLLIN, limits);
    if (!PQconsumeInput(connection)) fail_pg(connection);
  }

  std::unique_ptr<RowWriter> rows;
  long long affected = 0;
  for (std::size_t results = 1;; ++results) {
    // Rows that keep coming never wait: the stop is looked at between them too.
    if (results % kRowsBetweenStopChecks == 0 && vaxo_core::stop_requested()) server.cancel_and_stop();
    while (PQisBusy(connection)) {
      wait_for(server, POLLIN, limits);
      if (!PQconsumeInput(connection)) fail_pg(connection);
    }
    ResultPtr result(PQgetResult(connection), &PQclear);
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
      const int columns = PQnfields(result.get());
      if (!rows) {
        std::vector<std::string> column_names;
        column_names.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) column_names.emplace_back(PQfname(result.get(), i));
        rows = std::make_unique<RowWriter>(std::move(column_names), limits.max_bytes);
      }
      for (int r = 0, count = PQntuples(result.get()); r < count; ++r) {
        rows->begin_row();
        for (int i = 0; i < columns; ++i) {
          if (PQgetisnull(result.get(), r, i)) {
            rows->add_null();
            continue;
          }
          add_pg_value(*rows, PQftype(result.get(), i), PQgetvalue(result.get(), r, i), PQgetlength(result.get(), r, i));
        }
      }
    } else if (status == PGRES_COMMAND_OK) {
      const char* count = PQcmdTuples(result.get());
      affected = count && *count ? std::atoll(count) : 0;
    } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      throw DatabaseError("COPY from or to the client is not supported");
    } else {
      std::string message = trimmed(PQresultErrorMessage(result.get()));
      if (message.empty()) message = PQresStatus(status);
      throw DatabaseError(message);
    }
  }
  Answer out;
  if (rows && rows->columns() > 0) {
    out.rows = std::move(rows);
  } else {
    out.value = Json::object();
    out.value["affected_rows"] = affected;
  }
  return out;
}

}  // namespace vaxo_server_plugins::sql::service::detail
