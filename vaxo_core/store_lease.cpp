// Leasing the store's sessions: the wait for a free one, the check that its connection still
// holds, and connecting it again (database.h).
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
#include "vaxo_core/time_limit.h"

namespace vaxo_core {

namespace {

// Whether a PostgreSQL session's connection still holds, found without a round trip: libpq's
// status, then the socket, which has nothing to read while the connection rests, so that what
// it holds is the server's goodbye (a shutdown's notice and the end of the stream) or an error.
bool postgres_usable(soci::session& session) {
  auto* backend = static_cast<soci::postgresql_session_backend*>(session.get_backend());
  if (backend == nullptr || backend->conn_ == nullptr) return false;
  PGconn* conn = backend->conn_;
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd ready{PQsocket(conn), POLLIN, 0};
  if (::poll(&ready, 1, 0) > 0 && (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK)) return false;
  return true;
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
  try {
    db.make_usable(position);
  } catch (...) {
    db.pool_->give_back(position);
    throw;
  }
  session_ = &db.pool_->at(position);
}

Database::Lease::~Lease() { db_.pool_->give_back(position_); }

std::unique_ptr<Database::SessionState>& Database::Lease::state(const void* key) {
  auto& kept = db_.slots_[position_].state;
  for (auto& [owner, value] : kept)
    if (owner == key) return value;
  return kept.emplace_back(key, nullptr).second;
}

void Database::Lease::fail(const soci::soci_error& e) {
  const std::string summary = driver_summary(e, db_.password_);
  if (is_store_failure(e, *session_)) throw InfrastructureError("The store at " + db_.description_ + " failed: " + summary);
  throw soci::soci_error(summary);
}

void Database::configure(soci::session& session) {
  if (dialect_ == Dialect::sqlite) {
    session << "PRAGMA busy_timeout = 10000";
    session << "PRAGMA foreign_keys = ON";
  } else {
    log_postgres_notices(session);
  }
}

void Database::note_file(std::size_t position) {
  struct stat found {};
  if (file_.empty() || ::stat(file_.c_str(), &found) != 0) return;
  slots_[position].file_device = found.st_dev;
  slots_[position].file_inode = found.st_ino;
}

void Database::make_usable(std::size_t position) {
  if (dialect_ == Dialect::postgresql) {
    if (!postgres_usable(pool_->at(position))) reconnect(position);
    return;
  }
  if (file_.empty()) return;
  // An open SQLite file goes on being read once it was removed or replaced: the store is the
  // file at its path, so one removed fails the request and one put back is opened.
  struct stat found {};
  if (::stat(file_.c_str(), &found) != 0) {
    const int error = errno;
    throw InfrastructureError("The store file " + file_ + (error == ENOENT ? " is gone" : " cannot be looked at: " + std::string(std::strerror(error))));
  }
  const Slot& slot = slots_[position];
  if (static_cast<unsigned long long>(found.st_dev) != slot.file_device ||
      static_cast<unsigned long long>(found.st_ino) != slot.file_inode)
    reconnect(position);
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
    session.close();
    session.open(*backend_, dialect_ == Dialect::sqlite ? reopen_ : connect_);
    configure(session);
  } catch (const soci::soci_error& e) {
    gate_.failed(turn);
    throw InfrastructureError("Cannot reach the store at " + description_ + ": " + driver_summary(e, password_));
  } catch (...) {
    if (turn == ReconnectGate::Turn::attempt) gate_.abandoned();
    throw;
  }
  note_file(position);
  if (gate_.down()) get_logger("vaxo_core.database")->info("The store at {} answers again", description_);
  gate_.succeeded();
}

}  // namespace vaxo_core
