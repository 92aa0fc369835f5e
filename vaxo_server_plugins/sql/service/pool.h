#pragma once
// SQLite sessions kept open between queries of one integration, so that a query on a file does
// not pay for opening it, reading its schema and setting the connection up each time.
//
// A session is kept only when nothing of the call it served can show in the next one (see
// run_on_kept_sqlite in query.cpp): it is found again only by the exact key it was given back
// under (client, user, integration and connection string), never for another integration or
// user; it lives at most `idle` unused, at most `capacity` sessions are kept in all; a session
// whose call failed is never given back.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace soci {
class session;
}

namespace vaxo_server_plugins::sql::service {

// The file a SQLite session has open, as the file system names it when the session was opened.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class SessionPool {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  static constexpr std::chrono::seconds kDefaultIdle{60};

  explicit SessionPool(std::size_t capacity = kDefaultCapacity, std::chrono::steady_clock::duration idle = kDefaultIdle);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // The key of a session: every part compared exactly.
  static std::string key(const std::string& client_id, const std::string& user_id, const std::string& integration_id,
                         const std::string& connection_string);

  struct Kept {
    std::unique_ptr<soci::session> session;
    FileIdentity file;
  };
  // A session given back under `key` and not idle too long (taken out of the pool), else an
  // empty one.
  Kept take(const std::string& key);
  // Keeps `session` under `key` (the session idle longest goes when the pool is full).
  void give_back(const std::string& key, Kept kept);
  // Sessions kept now.
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    Kept kept;
    std::chrono::steady_clock::time_point since;
  };
  const std::size_t capacity_;
  const std::chrono::steady_clock::duration idle_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently given back first
};

}  // namespace vaxo_server_plugins::sql::service
