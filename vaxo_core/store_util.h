#pragma once
// Helpers of the store's SQL code (internal to vaxo_core).
#include <soci/soci.h>

#include <functional>
#include <string>
#include <vector>

#include "vaxo_core/datetime.h"

namespace vaxo_core {

class Database;

// A transaction that takes the write lock at once on SQLite (BEGIN IMMEDIATE), so that a
// read-then-write unit waits for other writers instead of failing; rolled back unless committed.
class WriteTransaction {
 public:
  WriteTransaction(soci::session& sql, const Database& db);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit();
  void rollback();

 private:
  soci::session& sql_;
  bool open_ = true;
};

// Runs `query` with up to four positional text parameters and calls `each` per row.
void for_each_row(soci::session& sql, const std::string& query, const std::vector<std::string>& args,
                  const std::function<void(const soci::row&)>& each);
// Stored form of times: "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" (sorts as text).
std::string stored_time(SysMicros t);
SysMicros parse_stored_time(const std::string& text);

}  // namespace vaxo_core
