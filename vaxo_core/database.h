#pragma once
// The host's SQL store on SOCI: SQLite (the file `<data_dir>/vaxo.db` by default) or PostgreSQL
// (VAXO_DATABASE_URL = postgresql://user:pass@host:port/db). A pool of sessions serves concurrent
// callers; the host's tables are created on open.
//
// Every use of the store goes through run() (or a Lease): a session is leased for at most
// kLeaseWait, a session whose connection was lost is connected again first (at most one attempt
// at a time while the store is down, under ReconnectGate's back-off), and a driver's error is
// told apart once (store_failure.cpp): the store failed (a lost or refused connection, a
// time-out, a busy or unreadable SQLite file) -> InfrastructureError, answered 503; any other
// answer of a healthy store (a constraint, a malformed statement) -> soci::soci_error holding
// the driver's message alone (driver_summary), never the statement or its parameter values.
#include <soci/soci.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/reconnect_gate.h"

namespace vaxo_core {

class ConfigService;
class StoreFileHold;

class Database {
 public:
  enum class Dialect { sqlite, postgresql };
  // The longest wait for a free session of the pool.
  static constexpr std::chrono::milliseconds kLeaseWait{10000};
  // libpq's connect time-out (seconds, its smallest) unless the URL gives connect_timeout.
  static constexpr int kConnectTimeoutSeconds = 2;

  // `url`: "postgresql://...", "sqlite:///abs/path", "sqlite:rel/path" or a plain file path.
  // Throws ServiceUnavailableError naming `setting` (never the password) when it cannot open.
  explicit Database(const std::string& url, std::size_t pool_size = 8,
                    const std::string& setting = "VAXO_DATABASE_URL");
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // From VAXO_DATABASE_URL, else SQLite at `<data_dir>/vaxo.db`; VAXO_DATABASE_POOL_SIZE sessions.
  static std::shared_ptr<Database> open(const ConfigService& config, const std::filesystem::path& data_dir);

  Dialect dialect() const { return dialect_; }
  // The pool itself, for tests that look at the store beside the host; the host's code leases
  // through run() or Lease.
  soci::connection_pool& pool() { return *pool_; }
  // The address without credentials, for messages.
  const std::string& description() const { return description_; }

  // What a store user keeps with one pooled session (statements prepared on it). It belongs to
  // the connection: it is dropped before the session connects again, and before the store closes.
  class SessionState {
   public:
    virtual ~SessionState() = default;
  };

  // One pooled session, connected, for one unit of work; given back when the lease ends.
  class Lease {
   public:
    // Throws InfrastructureError when no session is free within kLeaseWait or the store cannot
    // be reached (at once while the back-off after a failed attempt runs); SQLite: also when the
    // store file is gone or cannot be looked at. WorkStopped when this thread's work is stopped
    // (time_limit.h) while it waits for a session.
    explicit Lease(Database& db);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    soci::session& session() { return *session_; }
    std::size_t position() const { return position_; }
    // The state kept under `key` with this session (null until set). Used by the lease's holder
    // alone, as only one lease holds a session at a time.
    std::unique_ptr<SessionState>& state(const void* key);
    // Throws what the driver's error `e` on this session means (see the top of this file).
    [[noreturn]] void fail(const soci::soci_error& e);

   private:
    Database& db_;
    std::size_t position_;
    soci::session* session_;
  };

  // Runs `work(soci::session&)` on a leased session and answers what it answers; a driver's
  // error becomes what Lease::fail throws; other errors pass unchanged.
  template <class Work>
  decltype(auto) run(Work&& work) {
    return run_leased([&work](Lease& lease) -> decltype(auto) { return work(lease.session()); });
  }
  // The same, handing `work` the lease itself (for what is kept with its session).
  template <class Work>
  decltype(auto) run_leased(Work&& work) {
    Lease lease(*this);
    try {
      return work(lease);
    } catch (const soci::soci_error& e) {
      lease.fail(e);
    }
  }

 private:
  friend class Lease;
  // What is known of one pooled session beside SOCI's.
  struct Slot {
    std::vector<std::pair<const void*, std::unique_ptr<SessionState>>> state;
    unsigned long long file_device = 0, file_inode = 0;  // SQLite: the file it opened
  };
  void create_schema();
  // The session's settings after a connect (PostgreSQL notices; SQLite pragmas).
  void configure(soci::session& session);
  // Makes the leased session usable, connecting it again when its connection was lost.
  void make_usable(std::size_t position);
  void reconnect(std::size_t position);
  void note_file(std::size_t position);

  Dialect dialect_;
  std::string description_;
  std::string password_;       // the URL's, masked in driver messages
  std::string connect_;        // the back end's connect string
  std::string reopen_;         // SQLite: the connect string that opens the file, never makes one
  std::string file_;           // SQLite: the store file ("" for a memory or URI store)
  const soci::backend_factory* backend_ = nullptr;
  std::size_t size_;
  // The SQLite store file, held (data_files.h) until the pool's connections are closed.
  std::shared_ptr<const StoreFileHold> store_file_;
  ReconnectGate gate_;
  std::unique_ptr<soci::connection_pool> pool_;
  std::vector<Slot> slots_;  // by pool position; after pool_, so gone before it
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
