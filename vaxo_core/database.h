#pragma once
// The host's SQL store on SOCI: SQLite (the file `<data_dir>/vaxo.db` by default) or PostgreSQL
// (VAXO_DATABASE_URL = postgresql://user:pass@host:port/db). A pool of sessions serves concurrent
// callers; the host's tables are created on open.
//
// Every use of the store goes through run() or read() (or a Lease): a session is leased for at
// most kLeaseWait, a session whose connection was lost is connected again first (at most one
// attempt at a time while the store is down, under ReconnectGate's back-off), and a driver's
// error is told apart once (store_failure.cpp): the store failed (a lost or refused connection, a
// time-out, a busy or unreadable SQLite file) -> InfrastructureError, answered 503; any other
// answer of a healthy store (a constraint, a malformed statement) -> soci::soci_error holding
// the driver's message alone (driver_summary), never the statement or its parameter values.
// The server bounds a PostgreSQL session's statements and lock waits (StoreOptions); our side
// bounds each lease too (store_watch.h), for a server that gives no answer at all: past it the
// connection is ended and the call fails (InfrastructureError), a read is not run again and a
// write, whose outcome is then unknown, never runs twice.
//
// A SQLite store is the file the process opened (its device and inode), never another file put
// at its path later: SQLite finds a file's -wal and -shm by its path, so a session opened on a
// file put there (a restored copy) would take the old file's log as its own while the other
// sessions still write the old file. While the path names no file or another one, every use is
// refused (InfrastructureError) and the change is logged once; once the very file opened is at
// the path again it is used again. The path is looked at after every use that changed the store
// (a change made in a file no longer at its path is refused, not acknowledged), and before a use
// at most once per kFileLookInterval (every time while the file is away). Found away, the file's
// log is checkpointed into it and emptied, so that the -wal left beside the file now at the path
// holds nothing that a later start could apply to it, and the sessions close without touching
// what is at the path.
#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vaxo_core/reconnect_gate.h"

struct pg_conn;

namespace vaxo_core {

class ConfigService;
class StoreFileHold;
class StoreWatch;

// How long a statement of the store's own sessions may run, and may wait for a lock, before it
// fails as the store's failure (503). Both stay below what a request has: the 10 s wait for a
// free session (Database::kLeaseWait), and the 8 s between a stop signal and the answer margin by
// default, so that a call held by a locked table or a stalled statement answers before either.
inline constexpr std::chrono::milliseconds kStoreStatementTimeout{5000};
inline constexpr std::chrono::milliseconds kStoreLockTimeout{3000};
// How long a lease of a PostgreSQL session may be out, on our side: a little above the server's
// own statement time-out, so that a server that answers says why first, and below the request's
// bounds above. A server that gives no answer at all (stopped whole) is bounded only by this.
inline constexpr std::chrono::milliseconds kStoreCallTimeout{6000};

struct StoreOptions {
  // PostgreSQL: statement_timeout and lock_timeout of each session, unless its connection names
  // them (the URL's `options=-c ...`, PGOPTIONS) or the server sets a shorter one; SQLite: the
  // busy time-out (a lock held by another connection) is `lock_timeout`.
  std::chrono::milliseconds statement_timeout = kStoreStatementTimeout;
  std::chrono::milliseconds lock_timeout = kStoreLockTimeout;
  // PostgreSQL: a lease still out this long has its connection ended (StoreWatch), which fails
  // its call (503); the session connects again on its next lease. On a thread that serves
  // requests, also once the server's announced stop is reached (time_limit.h).
  std::chrono::milliseconds call_timeout = kStoreCallTimeout;
  // SQLite: called before a new store would be made, its file (`missing`) or its tables in a file
  // without them; it throws to refuse (Database::open: new_store_check).
  std::function<void(bool missing)> before_new_store;
};

class Database {
 public:
  enum class Dialect { sqlite, postgresql };
  // The longest wait for a free session of the pool.
  static constexpr std::chrono::milliseconds kLeaseWait{10000};
  // libpq's connect time-out (seconds, its smallest) unless the URL gives connect_timeout.
  static constexpr int kConnectTimeoutSeconds = 2;

  // How often a use of a SQLite store looks whether its file is still at the path (a use that
  // changed the store always looks afterwards).
  static constexpr std::chrono::milliseconds kFileLookInterval{1000};

  // `url`: "postgresql://...", "sqlite:///abs/path", "sqlite:rel/path" or a plain file path.
  // Throws ServiceUnavailableError naming `setting` (never the password) when it cannot open, and
  // what options.before_new_store throws.
  explicit Database(const std::string& url, std::size_t pool_size = 8,
                    const std::string& setting = "VAXO_DATABASE_URL", StoreOptions options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // From VAXO_DATABASE_URL, else SQLite at `<data_dir>/vaxo.db` (a new one made only as
  // new_store_check allows); VAXO_DATABASE_POOL_SIZE sessions.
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
    // (time_limit.h) while it waits for a session. PostgreSQL: the lease's work, connecting again
    // included, is bounded by StoreOptions::call_timeout (and the server's stop).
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
    // After the work: on a SQLite store, a change made while its file is no longer at the path
    // throws InfrastructureError (the change is in a file that is not the store's any more).
    void settle();
    // Whether the failure `e` found the session's connection closed (PostgreSQL) by the server,
    // not by the lease's bound; the session is then connected again (InfrastructureError when it
    // cannot be), for a read to run once more.
    bool connect_again_after(const soci::soci_error& e);

   private:
    Database& db_;
    std::size_t position_;
    soci::session* session_;
    long long changes_ = -1;  // SQLite: the connection's count of changed rows when leased
  };

  // Runs `work(soci::session&)` on a leased session and answers what it answers; a driver's
  // error becomes what Lease::fail throws; other errors pass unchanged.
  template <class Work>
  decltype(auto) run(Work&& work) {
    return run_leased([&work](Lease& lease) -> decltype(auto) { return work(lease.session()); });
  }
  // The same, handing `work` the lease itself (for what is kept with its session).
  template <class Work>
  auto run_leased(Work&& work) {
    Lease lease(*this);
    if constexpr (std::is_void_v<decltype(work(lease))>) {
      try {
        work(lease);
      } catch (const soci::soci_error& e) {
        lease.fail(e);
      }
      lease.settle();
    } else {
      auto out = [&] {
        try {
          return work(lease);
        } catch (const soci::soci_error& e) {
          lease.fail(e);
        }
      }();
      lease.settle();
      return out;
    }
  }
  // For work that only reads: as run(), and run once more on a new connection when its session's
  // connection was found closed (PostgreSQL restarted, or the session's backend ended, between
  // two uses). `work` may thus run twice: it sets its outputs afresh each time.
  template <class Work>
  decltype(auto) read(Work&& work) {
    return read_leased([&work](Lease& lease) -> decltype(auto) { return work(lease.session()); });
  }
  template <class Work>
  decltype(auto) read_leased(Work&& work) {
    Lease lease(*this);
    try {
      return work(lease);
    } catch (const soci::soci_error& e) {
      if (!lease.connect_again_after(e)) lease.fail(e);
    }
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
  };
  // SQLite: the store's file as opened, and whether its path still names it.
  struct FileWatch {
    bool known = false;
    unsigned long long device = 0, inode = 0;
    std::atomic<long long> next_look{0};  // steady clock, ns: when a use looks at the path next
    std::atomic<bool> away{false};
    std::mutex mutex;  // the log of a change of state
  };
  void create_schema();
  // The session's settings after a connect (PostgreSQL time-outs and notices; SQLite pragmas).
  void configure(soci::session& session);
  // Makes the leased session usable, connecting it again when its connection was lost.
  void make_usable(std::size_t position);
  void reconnect(std::size_t position);
  // The socket of a PostgreSQL session's connection (-1: none); only for a PostgreSQL store.
  static int socket_of(soci::session& session);
  // Notes the store's file (the one held, else the one at the path) and checks that the
  // sessions opened it.
  void watch_file();
  // Whether the path names the store's file (false too when it cannot be looked at).
  bool file_in_place(int* error = nullptr) const;
  // Looks at the path for a use of the session at `position` (`changed`: after a use that
  // changed the store); throws InfrastructureError while the file is away.
  void look_at_file(std::size_t position, bool changed);

  Dialect dialect_;
  std::string description_;
  std::string password_;       // the URL's, masked in driver messages
  std::string connect_;        // the back end's connect string
  std::string file_;           // SQLite: the store file ("" for a memory or URI store)
  StoreOptions options_;
  const soci::backend_factory* backend_ = nullptr;
  std::size_t size_;
  FileWatch watch_;
  // The SQLite store file, held (data_files.h) until the pool's connections are closed.
  std::shared_ptr<const StoreFileHold> store_file_;
  ReconnectGate gate_;
  std::unique_ptr<soci::connection_pool> pool_;
  std::vector<Slot> slots_;  // by pool position; after pool_, so gone before it
  // PostgreSQL: the bound of the leases; last, so that its thread has ended before the sessions go.
  std::unique_ptr<StoreWatch> calls_;
};

// The check that a new SQLite store may be made in the data folder `data_dir` (for
// StoreOptions::before_new_store): refused with ConfigurationError, naming the store and what to
// do, while the folder's token secret file is there, as that file is made only with a store, so
// the store it was made with is missing or was replaced by an empty or foreign file.
std::function<void(bool missing)> new_store_check(const std::filesystem::path& data_dir);

// The libpq keyword form (host='..' port='..' ...) of a postgresql:// URL, query parameters
// included; SOCI's PostgreSQL back end takes this form.
std::string postgres_conninfo(const std::string& url, const std::string& setting = "VAXO_DATABASE_URL");

// Sends a PostgreSQL session's notices ("relation ... already exists, skipping") to the debug
// log instead of standard error, where the client library prints them by default. Does
// nothing for other back ends.
void log_postgres_notices(soci::session& session);
// The same for a connection of libpq's own.
void log_postgres_notices(pg_conn* connection);

// Reads an integer column whatever integer type the back end reports.
long long row_integer(const soci::row& row, std::size_t index);

}  // namespace vaxo_core
