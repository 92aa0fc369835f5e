/*
 * Gives SQL code a transaction guard, a row loop and a text form of times, all on a session the
 * caller holds and must keep alive. A guard still open when it goes out of scope rolls back.
 */
#include "vaxo_core/store_util.h"

#include <stdexcept>

#include "vaxo_core/database.h"

namespace vaxo_core {

WriteTransaction::WriteTransaction(soci::session& sql, const Database& db) : sql_(sql) {
  sql_ << (db.dialect() == Database::Dialect::sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
}

WriteTransaction::~WriteTransaction() {
  if (!open_) return;
  // An exception leaving a destructor would terminate the process.
  try {
    sql_ << "ROLLBACK";
  } catch (...) {
    // The session reports the failure on its next use.
  }
}

void WriteTransaction::commit() {
  sql_ << "COMMIT";
  // Cleared only after COMMIT succeeds: if it throws, the destructor still rolls back.
  open_ = false;
}

void WriteTransaction::rollback() {
  // Cleared first, so a ROLLBACK that throws is not tried again by the destructor.
  open_ = false;
  sql_ << "ROLLBACK";
}

void for_each_row(soci::session& sql, const std::string& query, const std::vector<std::string>& args,
                  const std::function<void(const soci::row&)>& each) {
  auto run = [&](soci::rowset<soci::row> rows) {
    for (const auto& row : rows) each(row);
  };
  // Each count needs its own case because the binds are chained in one expression; five arguments
  // throw before any SQL runs.
  switch (args.size()) {
    case 0: run(sql.prepare << query); break;
    case 1: run((sql.prepare << query, soci::use(args[0]))); break;
    case 2: run((sql.prepare << query, soci::use(args[0]), soci::use(args[1]))); break;
    case 3: run((sql.prepare << query, soci::use(args[0]), soci::use(args[1]), soci::use(args[2]))); break;
    case 4:
      run((sql.prepare << query, soci::use(args[0]), soci::use(args[1]), soci::use(args[2]), soci::use(args[3])));
      break;
    default: throw std::invalid_argument("Too many query parameters");
  }
}

std::string stored_time(SysMicros t) { return strftime(DateTime::from_sys(t), "%Y-%m-%dT%H:%M:%S.%f+00:00"); }

SysMicros parse_stored_time(const std::string& text) { return parse_iso8601(text).to_sys(); }

}  // namespace vaxo_core
