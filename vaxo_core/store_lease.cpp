// Leasing the store's sessions: the wait for a free one, the check that its connection still
// holds (and, on SQLite, that its file is still the one at the path), and connecting it again
// (database.h).
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "vaxo_core/database.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/store_failure.h"
#include "vaxo_core/store_watch.h"
#include "vaxo_core/time_limit.h"

namespace vaxo_core {

namespace {

// Whether a PostgreSQL session's connection still holds, found without a round trip: libpq's
// status, then the socket, which has nothing to read while the connection rests. What a server
// sends a resting session is its goodbye (the notice of a shutdown or of its backend ended, then
// the end of the stream, which may not have arrived yet) or, rarely, a report of a changed
// parameter: either way the session connects again rather than run a statement into it.
bool postgres_usable(soci::session& session) {
  auto* backend = static_cast<soci::postgresql_session_backend*>(session.get_backend());
  if (backend == nullptr || backend->conn_ == nullptr) return false;
  PGconn* conn = backend->conn_;
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd ready{PQsocket(conn), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 0;
}

sqlite_api::sqlite3* sqlite_of(soci::session& session) {
  return static_cast<soci::sqlite3_session_backend*>(session.get_backend())->conn_;
}

long long steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Database::Lease::Lease(Database& db) : db_(db) {
  std::size_t position = 0;
  // In slices, so that a thread whose work is stopped (time_limit.h) stops waiting.
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kLeaseWait;
  for (;;) {
    const auto slice = std::chrono::ceil<std::chrono::milliseconds>(stop_check_point(until) - Clock::now());
    if (db.pool_->try_lease(position, static_cast<int>(std::max<long long>(slice.count(), 0)))) break;
    check_work_stopped();
    if (Clock::now() >= until) {
      throw InfrastructureError("No session of the store at " + db.description_ + " came free within " +
                                std::to_string(kLeaseWait.count() / 1000) + " s");
    }
  }
  position_ = position;
  session_ = &db.pool_->at(position);
  if (db.calls_) db.calls_->begin(position, socket_of(*session_));
  try {
    db.make_usable(position);
  } catch (...) {
    if (db.calls_) db.calls_->end(position);
    db.pool_->give_back(position);
    throw;
  }
  if (db.watch_.known) changes_ = sqlite_api::sqlite3_total_changes64(sqlite_of(*session_));
}

Database::Lease::~Lease() {
  if (db_.calls_) db_.calls_->end(position_);
  db_.pool_->give_back(position_);
}

std::unique_ptr<Database::SessionState>& Database::Lease::state(const void* key) {
  auto& kept = db_.slots_[position_].state;
  for (auto& [owner, value] : kept)
    if (owner == key) return value;
  return kept.emplace_back(key, nullptr).second;
}

void Database::Lease::fail(const soci::soci_error& e) {
  if (const StoreWatch::Cut cut = db_.calls_ ? db_.calls_->cut(position_) : StoreWatch::Cut::none;
      cut != StoreWatch::Cut::none) {
    if (cut == StoreWatch::Cut::stop)
      throw InfrastructureError("The server is stopping: a call to the store at " + db_.description_ + " was ended");
    // A connection in use that gave no answer: the store is down, as for a failed attempt.
    db_.gate_.failed(ReconnectGate::Turn::go);
    throw InfrastructureError("The store at " + db_.description_ + " gave no answer within " +
                              time_limit_text(db_.calls_->bound().count() / 1000.0) + " s; its connection was ended");
  }
  const std::string summary = driver_summary(e, db_.password_);
  if (is_store_failure(e, *session_)) throw InfrastructureError("The store at " + db_.description_ + " failed: " + summary);
  throw soci::soci_error(summary);
}

void Database::Lease::settle() {
  if (changes_ < 0 || sqlite_api::sqlite3_total_changes64(sqlite_of(*session_)) == changes_) return;
  db_.look_at_file(position_, true);
}

bool Database::Lease::connect_again_after(const soci::soci_error&) {
  if (db_.dialect_ != Dialect::postgresql) return false;
  if (db_.calls_->cut(position_) != StoreWatch::Cut::none) return false;  // ended by its bound: no more time
  auto* backend = static_cast<soci::postgresql_session_backend*>(session_->get_backend());
  if (backend != nullptr && backend->conn_ != nullptr && PQstatus(backend->conn_) == CONNECTION_OK) return false;
  db_.reconnect(position_);
  return true;
}

int Database::socket_of(soci::session& session) {
  auto* backend = static_cast<soci::postgresql_session_backend*>(session.get_backend());
  return backend != nullptr && backend->conn_ != nullptr ? PQsocket(backend->conn_) : -1;
}

void Database::configure(soci::session& session) {
  if (dialect_ == Dialect::sqlite) {
    session << "PRAGMA busy_timeout = " + std::to_string(options_.lock_timeout.count());
    session << "PRAGMA foreign_keys = ON";
    return;
  }
  log_postgres_notices(session);
  // The bounds of a statement and of a lock wait, unless the connection named its own (source
  // "client": the URL's options, PGOPTIONS) or the server sets a shorter one (in ms; 0: none).
  const std::string statement = std::to_string(options_.statement_timeout.count());
  const std::string lock = std::to_string(options_.lock_timeout.count());
  session << "SELECT COUNT(set_config(name, CASE name WHEN 'statement_timeout' THEN '" + statement + "' ELSE '" +
                 lock + "' END, false)) FROM pg_settings WHERE name IN ('statement_timeout', 'lock_timeout') "
                 "AND source <> 'client' AND (setting::bigint = 0 OR setting::bigint > CASE name WHEN "
                 "'statement_timeout' THEN " + statement + " ELSE " + lock + " END)";
}

bool Database::file_in_place(int* error) const {
  struct stat found {};
  if (::stat(file_.c_str(), &found) != 0) {
    if (error != nullptr) *error = errno;
    return false;
  }
  if (error != nullptr) *error = 0;
  return static_cast<unsigned long long>(found.st_dev) == watch_.device &&
         static_cast<unsigned long long>(found.st_ino) == watch_.inode;
}

void Database::look_at_file(std::size_t position, bool changed) {
  int error = 0;
  if (file_in_place(&error)) {
    watch_.next_look.store(steady_now_ns() + std::chrono::nanoseconds(kFileLookInterval).count(), std::memory_order_relaxed);
    if (watch_.away.load(std::memory_order_acquire)) {
      std::lock_guard lock(watch_.mutex);
      if (watch_.away.exchange(false, std::memory_order_acq_rel))
        get_logger("vaxo_core.database")->info("The store file {} is in place again and is used again", file_);
    }
    return;
  }
  const std::string what = error == ENOENT ? "is gone"
                           : error != 0    ? "cannot be looked at (" + std::string(std::strerror(error)) + ")"
                                           : "was replaced by another file";
  bool first = false;
  {
    std::lock_guard lock(watch_.mutex);
    first = !watch_.away.exchange(true, std::memory_order_acq_rel);
    if (first) {
      get_logger("vaxo_core.database")
          ->error("The store file {} {}: the store is refused until the process is restarted or the file it opened "
                  "is put back at that path",
                  file_, what);
    }
  }
  if (first || changed) {
    // Everything written to the file's log goes into the file, and the log is emptied: the -wal
    // beside whatever is at the path now holds nothing of this file for a later start to apply.
    const int rc = sqlite_api::sqlite3_wal_checkpoint_v2(sqlite_of(pool_->at(position)), nullptr,
                                                         SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK)
      get_logger("vaxo_core.database")->warn("The log of the store file {} could not be emptied ({})", file_,
                                             sqlite_api::sqlite3_errstr(rc));
  }
  throw InfrastructureError("The store file " + file_ + " " + what +
                            (changed ? "; the change just made is not kept as the store's" : ""));
}

void Database::make_usable(std::size_t position) {
  if (dialect_ == Dialect::postgresql) {
    if (!postgres_usable(pool_->at(position))) reconnect(position);
    return;
  }
  // Looked at once an interval, and at every use while the file is away (so that its return is
  // found at once).
  if (watch_.known && (watch_.away.load(std::memory_order_acquire) ||
                       steady_now_ns() >= watch_.next_look.load(std::memory_order_relaxed)))
    look_at_file(position, false);
}

void Database::reconnect(std::size_t position) {
  const ReconnectGate::Turn turn = gate_.enter();
  if (turn == ReconnectGate::Turn::refused)
    throw InfrastructureError("The store at " + description_ + " is unreachable; its next attempt is not due yet");
  // What was kept with the session belongs to the lost connection: it goes first, while the
  // connection it points into is still there.
  slots_[position].state.clear();
  soci::session& session = pool_->at(position);
  try {
    if (calls_) calls_->socket(position, -1);  // before the descriptor is closed
    session.close();
    session.open(*backend_, connect_);
    if (calls_) calls_->socket(position, socket_of(session));
    configure(session);
  } catch (const soci::soci_error& e) {
    gate_.failed(turn);
    throw InfrastructureError("Cannot reach the store at " + description_ + ": " + driver_summary(e, password_));
  } catch (...) {
    if (turn == ReconnectGate::Turn::attempt) gate_.abandoned();
    throw;
  }
  if (gate_.down()) get_logger("vaxo_core.database")->info("The store at {} answers again", description_);
  gate_.succeeded();
}

}  // namespace vaxo_core
