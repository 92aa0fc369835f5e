#pragma once
// A small blocking Redis client on hiredis for the task queue: one connection per object, used
// by one thread at a time, and a pool of such connections shared by request threads.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;
struct redisReply;

namespace vaxo_tasks {

// Where a Redis server is: redis://[[user]:password@]host[:port][/db].
struct RedisAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  int db = 0;
  std::string user;
  std::string password;

  // Throws vaxo_core::ConfigurationError naming VAXO_REDIS_URL (never the password) when malformed.
  static RedisAddress parse(const std::string& url);
  // host:port/db, without credentials, for messages.
  std::string describe() const;
};

// An owned reply. Errors from the server are kept as replies of kind Error, not thrown.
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

// Reads parts of a raw reply element.
bool reply_is_nil(const redisReply* r);
std::string_view reply_str(const redisReply* r);

class RedisConnection {
 public:
  // Connects, authenticates and selects the database; throws vaxo_core::ServiceUnavailableError
  // naming the address (never the password) when the server cannot be reached or refuses.
  explicit RedisConnection(const RedisAddress& address,
                           std::chrono::milliseconds io_timeout = std::chrono::seconds(30));
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command and waits for its reply. A transport failure throws
  // ServiceUnavailableError and leaves the connection broken(); a server error is returned as
  // an error reply.
  RedisReply command(const std::vector<std::string_view>& args);
  // Like command() but a server error reply throws ServiceUnavailableError with its text.
  RedisReply checked(const std::vector<std::string_view>& args);
  // Runs a Lua script by its digest, loading it when the server does not know it yet.
  RedisReply eval(const std::string& script, const std::string& sha,
                  const std::vector<std::string_view>& keys,
                  const std::vector<std::string_view>& args);

  // Runs the commands as one MULTI ... EXEC block, sent in one write, and returns EXEC's reply:
  // one reply per command. Throws ServiceUnavailableError with Redis' text when the block was
  // refused (a command Redis does not accept) or a command in it failed (the others still ran).
  // Arguments of kDirectWriteBytes or more are sent from the caller's memory, not copied.
  RedisReply transaction(const std::vector<std::vector<std::string_view>>& commands);
  static constexpr std::size_t kDirectWriteBytes = std::size_t{1} << 20;

  // For subscriber connections: sends without waiting, then polls for pushed messages.
  void send(const std::vector<std::string_view>& args);
  // Waits up to `wait` for one pushed reply; empty when none arrived in time.
  std::optional<RedisReply> poll_reply(std::chrono::milliseconds wait);

  bool broken() const { return broken_; }
  const RedisAddress& address() const { return address_; }

 private:
  [[noreturn]] void fail(const std::string& what);
  // Writes MULTI, the commands and EXEC to the socket, large arguments from where they lie.
  void write_block(const std::vector<std::vector<std::string_view>>& commands);
  redisContext* ctx_ = nullptr;
  RedisAddress address_;
  bool broken_ = false;
};

// Connections shared by many threads: each call borrows one, a broken one is dropped.
class RedisPool {
 public:
  explicit RedisPool(RedisAddress address, std::size_t max_idle = 16);

  class Lease {
   public:
    Lease(RedisPool& pool, std::unique_ptr<RedisConnection> c) : pool_(&pool), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease();
    RedisConnection* operator->() { return c_.get(); }
    RedisConnection& operator*() { return *c_; }

   private:
    RedisPool* pool_;
    std::unique_ptr<RedisConnection> c_;
  };

  Lease acquire();
  const RedisAddress& address() const { return address_; }

 private:
  void release(std::unique_ptr<RedisConnection> c);
  RedisAddress address_;
  std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<RedisConnection>> idle_;
};

// Lower-case hexadecimal SHA-1 of a script, as Redis names scripts.
std::string script_sha1(const std::string& script);

}  // namespace vaxo_tasks
