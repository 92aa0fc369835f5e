#pragma once
// The host's SQL store on SOCI: SQLite (the file `<data_dir>/vaxo.db` by default) or PostgreSQL
// (VAXO_DATABASE_URL = postgresql://user:pass@host:port/db). A pool of sessions serves concurrent
// callers; the host's tables are created on open.
#include <soci/soci.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vaxo_core {

class ConfigService;
class StoreFileHold;

class Database {
 public:
  enum class Dialect { sqlite, postgresql };

  // `url`: "postgresql://...", "sqlite:///abs/path", "sqlite:rel/path" or a plain file path.
  // Throws ServiceUnavailableError naming `setting` (never the password) when it cannot open.
  explicit Database(const std::string& url, std::size_t pool_size = 8,
                    const std::string& setting = "VAXO_DATABASE_URL");
  // From VAXO_DATABASE_URL, else SQLite at `<data_dir>/vaxo.db`; VAXO_DATABASE_POOL_SIZE sessions.
  static std::shared_ptr<Database> open(const ConfigService& config, const std::filesystem::path& data_dir);

  Dialect dialect() const { return dialect_; }
  // Lease a session for one unit of work: `soci::session sql(db.pool());`.
  soci::connection_pool& pool() { return *pool_; }
  // The address without credentials, for messages.
  const std::string& description() const { return description_; }

 private:
  void create_schema();

  Dialect dialect_;
  std::string description_;
  std::size_t size_;
  // The SQLite store file, held (data_files.h) until the pool's connections are closed.
  std::shared_ptr<const StoreFileHold> store_file_;
  std::unique_ptr<soci::connection_pool> pool_;
};

// The libpq keyword form (host='..' port='..' ...) of a postgresql:// URL, query parameters
// included; SOCI's PostgreSQL back end takes this form.
std::string postgres_conninfo(const std::string& url, const std::string& setting = "VAXO_DATABASE_URL");

// Sends a PostgreSQL session's notices ("relation ... already exists, skipping") to the debug
// log instead of standard error, where the client library prints them by default. Does
// nothing for other back ends.
void log_postgres_notices(soci::session& session);

// Reads an integer column whatever integer type the back end reports.
long long row_integer(const soci::row& row, std::size_t index);

}  // namespace vaxo_core
