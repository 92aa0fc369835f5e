#pragma once
// The one Redis layer under the cache (RedisCacheService) and the task queue (vaxo_tasks): the
// address in VAXO_REDIS_URL, owned replies, a blocking hiredis connection with time-outs that
// authenticates and selects its database, and a bounded pool of such connections.
//
// VAXO_REDIS_URL = redis://[[user]:password@]host[:port][/db]
//   host: a name, an IPv4 address or an IPv6 address in brackets (redis://[::1]:6379/0); port
//   6379 and database 0 when left out. User and password are percent-decoded; "secret@" alone
//   is the password (AUTH password), "user:secret@" a Redis 6 ACL user (AUTH user password). A
//   query ("?...") is ignored. rediss:// (TLS) is refused: Debian 12's hiredis (0.14) has no TLS.
//
// A connection is used by one thread at a time. A transport failure (the server gone, a read or
// write past the I/O time-out) throws InfrastructureError and leaves the connection broken(); so
// does a READONLY answer (the server it reached is no longer the primary: the address moved), so
// that the next connection finds the address anew. A pool drops a broken connection, and an idle
// one that the server closed, and connects anew for a later lease, at most one attempt at a time
// while Redis is down (ReconnectGate). Messages name the address (describe()) and never the
// password.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/reconnect_gate.h"

struct redisContext;
struct redisReply;

namespace vaxo_core {

struct RedisUrl {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string username;  // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  int db = 0;

  // Reads a redis:// URL (surrounding blanks ignored). Throws ConfigurationError "Setting
  // VAXO_REDIS_URL must ..." saying what is wrong, never quoting the value.
  static RedisUrl parse(std::string_view url);
  // host:port/db without credentials, an IPv6 host in brackets, for messages.
  std::string describe() const;
};

// Parts of a raw reply element: nil (or none), and the text of a string, status or error.
bool reply_is_nil(const redisReply* r);
std::string_view reply_str(const redisReply* r);

// An owned reply. Errors from the server are kept as replies of kind error, not thrown.
class RedisReply {
 public:
  RedisReply() = default;
  explicit RedisReply(redisReply* r) : r_(r) {}
  RedisReply(RedisReply&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  RedisReply& operator=(RedisReply&& o) noexcept;
  RedisReply(const RedisReply&) = delete;
  RedisReply& operator=(const RedisReply&) = delete;
  ~RedisReply();

  const redisReply* get() const { return r_; }
  bool is_nil() const;
  bool is_error() const;
  bool is_string() const;  // bulk string or status
  bool is_integer() const;
  bool is_array() const;
  std::string_view str() const;
  long long integer() const;
  std::size_t size() const;  // array length
  const redisReply* at(std::size_t i) const;

 private:
  redisReply* r_ = nullptr;
};

// A Lua script and its SHA-1 (lower-case hex), by which EVALSHA names it.
struct RedisScript {
  explicit RedisScript(std::string text);
  std::string text;
  std::string sha;
};

struct RedisTimeouts {
  std::chrono::milliseconds connect{5000};
  // Every read and write. A blocking command (BLPOP, XREADGROUP ... BLOCK) must wait less.
  std::chrono::milliseconds io{30000};
};

// A read or write that outwaits an I/O time-out shorter than this (one cut short to fit a
// caller's own deadline) says nothing of Redis: the connection breaks, but Redis is not counted
// as lost.
inline constexpr std::chrono::milliseconds kShortestTellingTimeout{1000};

class RedisConnection {
 public:
  // Connects, authenticates and selects the database; throws ServiceUnavailableError "Cannot
  // reach Redis at <address> (VAXO_REDIS_URL): <why>" when the server cannot be reached or
  // refuses the password or the database.
  explicit RedisConnection(const RedisUrl& address, RedisTimeouts timeouts = {});
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command and waits for its reply; a server error is returned as an error reply.
  RedisReply command(const std::vector<std::string_view>& args);
  // Like command() but a server error throws ServiceUnavailableError "Redis error: <text>".
  RedisReply checked(const std::vector<std::string_view>& args);
  // Runs the script by its digest, sending its text when the server does not know it yet. A
  // script error throws ServiceUnavailableError "Redis script error: <text>".
  RedisReply eval(const RedisScript& script, const std::vector<std::string_view>& keys,
                  const std::vector<std::string_view>& args);

  // Runs the commands as one MULTI ... EXEC block, sent in one write, and returns EXEC's reply:
  // one reply per command, or nil when a WATCHed key changed. Throws ServiceUnavailableError with
  // Redis' text when the block was refused (a command Redis does not accept) or a command in it
  // failed (the others still ran). Arguments of kDirectWriteBytes or more are sent from the
  // caller's memory, not copied.
  RedisReply transaction(const std::vector<std::vector<std::string_view>>& commands);
  static constexpr std::size_t kDirectWriteBytes = std::size_t{1} << 20;

  // For subscriber connections: sends without waiting, then polls for pushed messages.
  void send(const std::vector<std::string_view>& args);
  // Waits up to `wait` for one pushed reply; empty when none arrived in time.
  std::optional<RedisReply> poll_reply(std::chrono::milliseconds wait);

  // Whether the connection is done with: a transport failure or time-out, or a READONLY answer.
  bool broken() const;
  // Whether it broke by a time-out or a transport error other than the server ending the stream
  // (a server that closes one connection, as CLIENT KILL or a restart does, is not in doubt), and
  // not by a time-out shorter than kShortestTellingTimeout.
  bool lost() const { return broken_ && !ended_by_server_ && !cut_short_; }
  // Every later read and write waits at most `io` (at least 1 ms) until set again.
  void set_io_timeout(std::chrono::milliseconds io);
  std::chrono::milliseconds io_timeout() const { return io_; }
  // Whether a connection at rest (no command under way) is done with: broken, or its socket holds
  // something, which at rest is only the server's end of the stream or an error.
  bool stale() const;
  const RedisUrl& address() const { return address_; }

 private:
  [[noreturn]] void fail(const std::string& what);
  [[noreturn]] void connection_lost();
  // Notes an answer that says this connection reached a server that is no longer the primary.
  void note_reply(const redisReply* r);
  void check_usable();
  // Writes MULTI, the commands and EXEC to the socket, large arguments from where they lie.
  void write_block(const std::vector<std::vector<std::string_view>>& commands);
  redisContext* ctx_ = nullptr;
  RedisUrl address_;
  std::chrono::milliseconds io_;
  bool broken_ = false;
  bool ended_by_server_ = false;  // broken as the server closed the stream
  bool cut_short_ = false;        // broken by a time-out below kShortestTellingTimeout
  bool moved_ = false;            // answered READONLY
};

// At most `size` connections shared by many threads: a lease waits while all are lent out (at
// most the connect time-out, or until the caller's deadline), takes an idle one or connects a
// new one, and gives it back when it ends (a broken one is dropped). While Redis is down (a
// connect failed, or a connection in use was lost) a lease is refused at once until the gate's
// next attempt is due; that attempt's lease tells the gate how it went. A caller asks the gate
// only once it holds a place, so that the attempt that finds Redis back never waits for one
// while every other caller is refused.
class RedisPool {
 public:
  RedisPool(RedisUrl address, std::size_t size, RedisTimeouts timeouts = {});

  class Lease {
   public:
    Lease(RedisPool& pool, std::unique_ptr<RedisConnection> c, ReconnectGate::Turn turn = ReconnectGate::Turn::go)
        : pool_(&pool), c_(std::move(c)), turn_(turn) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    RedisConnection* operator->() { return c_.get(); }
    RedisConnection& operator*() { return *c_; }

   private:
    RedisPool* pool_;
    std::unique_ptr<RedisConnection> c_;
    ReconnectGate::Turn turn_;
  };

  // Throws what connecting throws (InfrastructureError), and InfrastructureError at once while
  // Redis is down and its next attempt is not due, or when no place came free in time. With
  // `until`, the wait for a place, the connect and every read and write of the lease end by then
  // (the connection's own time-outs are restored when it comes back). On a thread that serves
  // requests `until` is also the server's stop (time_limit.h, request_call_deadline).
  Lease acquire(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  const RedisUrl& address() const { return address_; }

 private:
  void release(std::unique_ptr<RedisConnection> c, ReconnectGate::Turn turn);
  RedisUrl address_;
  std::size_t size_;
  RedisTimeouts timeouts_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<RedisConnection>> idle_;
  std::size_t open_ = 0;  // idle and lent out
  ReconnectGate gate_;
};

}  // namespace vaxo_core
