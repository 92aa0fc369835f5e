/*
 * Tells errors of the database itself (connection lost, disk full, locked) from errors of a
 * statement, and prepares driver messages for display. is_store_failure goes by the driver's own
 * error code first, then by SOCI's error category and the state of the session. driver_summary
 * shortens a message to its primary part and masks the password it is given; url_password cuts a
 * password out of a connection URL.
 */
#include "vaxo_core/store_failure.h"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "vaxo_core/text.h"

namespace vaxo_core {

namespace {

bool postgres_connected(soci::session& session) {
  // The name check is what makes the cast below valid.
  if (session.get_backend() == nullptr || session.get_backend_name() != "postgresql") return false;
  const auto* backend = static_cast<soci::postgresql_session_backend*>(session.get_backend());
  // PQstatus reports the state libpq last noted, without asking the server.
  return backend->conn_ != nullptr && PQstatus(backend->conn_) == CONNECTION_OK;
}

bool postgres_state_is_failure(std::string_view state) {
  // An SQLSTATE begins with its two-character class. Whole classes count here, so 57P01 matches
  // through "57", while 23505 (a duplicate key) does not; of class 55 the one state named in full
  // counts.
  const std::string_view kind = state.substr(0, 2);
  return kind == "08" || kind == "53" || kind == "57" || kind == "58" || kind == "XX" || state == "55P03";
}

// How PostgreSQL's error fields after the primary message begin (libpq's layout of an error).
constexpr std::string_view kFieldsAfterTheMessage[] = {"DETAIL:", "HINT:", "QUERY:", "CONTEXT:", "LINE ", "LOCATION:"};

bool sqlite_code_is_failure(int code) {
  // For example, SQLITE_IOERR_READ is 266, and 266 & 0xff is 10, SQLITE_IOERR.
  switch (code & 0xff) {  // an extended code's primary part
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_store_failure(const soci::soci_error& e, soci::session& session) {
  // For SQLite the code alone decides, either way. A PostgreSQL state that is no failure still
  // goes on to the checks below, since the connection may have broken as well.
  if (const auto* sqlite = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) return sqlite_code_is_failure(sqlite->result());
  if (const auto* postgres = dynamic_cast<const soci::postgresql_soci_error*>(&e);
      postgres != nullptr && postgres_state_is_failure(postgres->sqlstate()))
    return true;
  if (e.get_error_category() == soci::soci_error::connection_error) return true;
  // An error without a code of its own (SOCI's "Session is not connected", a call that found
  // the connection gone): the session says.
  if (session.get_backend() == nullptr) return true;
  return session.get_backend_name() == "postgresql" && !postgres_connected(session);
}

std::string driver_summary(const soci::soci_error& e, const std::string& password) {
  // The message's lines up to PostgreSQL's fields after the primary message (DETAIL quotes the
  // values of a key, QUERY and LINE the statement).
  std::string text;
  // The message alone; what() can add SOCI's context, such as the statement.
  const std::string message = e.get_error_message();
  for (std::size_t at = 0; at < message.size();) {
    // The last line has no line break: find gives npos, min turns it into the size, and the next
    // position ends the loop.
    const std::size_t end = std::min(message.find('\n', at), message.size());
    const std::string_view line = trim(std::string_view(message).substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    // The first such field ends the summary, and lines after it are dropped whatever they hold.
    // The lines kept are joined by single spaces.
    if (std::any_of(std::begin(kFieldsAfterTheMessage), std::end(kFieldsAfterTheMessage),
                    [&](std::string_view field) { return line.substr(0, field.size()) == field; }))
      break;
    if (!text.empty()) text += ' ';
    text += line;
  }
  // An empty password would be found at every position, and the loop would not end.
  if (!password.empty()) {
    for (auto at = text.find(password); at != std::string::npos; at = text.find(password, at)) text.replace(at, password.size(), "***");
  }
  text = std::string(trim(text));
  if (const auto* postgres = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
    const std::string state = postgres->sqlstate();
    // A state made of blanks says nothing and is left out.
    if (state.find_first_not_of(' ') != std::string::npos) text += " (SQLSTATE " + state + ")";
  }
  constexpr std::size_t kLimit = 300;
  // The cut comes after the masking; done earlier, it could leave the first part of a password
  // that no longer matches. The limit covers the SQLSTATE too, so a long message can lose it.
  if (text.size() > kLimit) text = text.substr(0, kLimit) + "...";
  return text;
}

std::string url_password(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const auto at = url.find('@', scheme + 3);
  const auto colon = url.find(':', scheme + 3);
  if (at == std::string::npos || colon == std::string::npos || colon > at) return {};
  return url.substr(colon + 1, at - colon - 1);
}

}  // namespace vaxo_core
