/*
 * Turns the address setting into a RedisUrl, opens authenticated hiredis connections to it and
 * lends them out from a bounded pool. A command goes through check_usable(), is sent, and has its
 * answer wrapped in a RedisReply that frees it; a transport failure ends in fail(), which marks
 * the connection before it throws. Those marks are what the pool reads when a lease ends: they
 * decide whether the connection rests again or is dropped, and what the ReconnectGate is told.
 */
#include "vaxo_core/redis.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/text.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_core/url.h"

namespace vaxo_core {

namespace {

[[noreturn]] void bad_url(std::string_view why) {
  throw ConfigurationError("Setting VAXO_REDIS_URL must look like redis://[[user]:password@]host[:port][/db]: " +
                           std::string(why));
}

// A whole number from digits alone (no sign, no blanks), or none when too large for an int.
std::optional<int> digits_value(std::string_view text) {
  // Checked before the conversion, as from_chars would accept a leading minus and stop without an
  // error at the first character that is no digit.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number past the range of int, such as 2147483648, ends here with an error code instead of
  // wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void check_scheme(std::string_view scheme) {
  if (scheme.empty()) bad_url("it has no scheme");
  if (scheme == "rediss") bad_url("rediss:// (TLS) is not supported, as this build's hiredis has no TLS");
  if (scheme != "redis") bad_url("its scheme must be redis://");
}

// The host as hiredis resolves it: a name or IPv4 address as libcurl reads it, an IPv6 literal
// (with its zone, "%25" in a URL) without brackets. A name is checked here as the URL reader
// allows names that no resolver finds.
std::string checked_host(const Url& url) {
  if (url.ipv6) return url.address();
  const auto host_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  };
  if (!std::all_of(url.host.begin(), url.host.end(), host_char)) bad_url("the host must be a host name or an IP address");
  return url.host;
}

timeval to_timeval(std::chrono::milliseconds d) {
  // At least 1 ms, as a zero timeval on a socket means no time-out at all. 1500 ms becomes 1 s and
  // 500000 us.
  const long long ms = std::max<long long>(1, d.count());
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

RedisUrl RedisUrl::parse(std::string_view text) {
  Url url;
  try {
    url = parse_url(trim(text));
  } catch (const UrlError& e) {
    // The scheme is judged first, so that an address for another service is told about its scheme
    // and not about a later fault. Each path through this handler throws, so the code below sees
    // only an address that was read.
    url.scheme = e.scheme();
    check_scheme(url.scheme);
    if (e.reason() == UrlError::Reason::bad_port) bad_url("the port must be a number from 1 to 65535");
    bad_url(e.what());
  }
  check_scheme(url.scheme);
  RedisUrl out;
  if (url.has_userinfo) {
    if (url.password) {
      out.username = percent_decode(url.user);
      out.password = percent_decode(*url.password);
    } else {
      out.password = percent_decode(url.user);
    }
  }
  out.host = checked_host(url);
  // A port that is written but left empty is refused instead of falling back to 6379, and so is
  // port 0.
  if (url.empty_port || url.given_port) {
    if (!url.given_port || *url.given_port < 1) bad_url("the port must be a number from 1 to 65535");
    out.port = *url.given_port;
  }
  // The path still has its slash: "/3" selects 3, while "" and "/" keep database 0. "/3/x" is
  // refused, as the second slash is no digit.
  if (std::string_view db = url.path; !db.empty() && db != "/") {
    const auto number = digits_value(db.substr(1));
    if (!number) bad_url("the database must be a whole number, 0 or more");
    out.db = *number;
  }
  return out;
}

std::string RedisUrl::describe() const {
  // Only an IPv6 literal has a colon in its host, and without brackets it would run into the port:
  // "::1" is shown as "[::1]:6379/0".
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(port) + "/" + std::to_string(db);
}

// A null pointer counts as nil, so the result of RedisReply::at() can be passed in even when the
// index was past the end.
bool reply_is_nil(const redisReply* r) { return r == nullptr || r->type == REDIS_REPLY_NIL; }

std::string_view reply_str(const redisReply* r) {
  if (r == nullptr || r->str == nullptr) return {};
  if (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS && r->type != REDIS_REPLY_ERROR) return {};
  // The length comes from the reply and not from a terminator, so values with zero bytes stay
  // whole. The view points into the reply and ends with it.
  return {r->str, r->len};
}

RedisReply& RedisReply::operator=(RedisReply&& o) noexcept {
  if (this != &o) {
    // The reply held so far is freed before the other is taken over; the check above keeps a
    // self-assignment from freeing the reply it is about to keep.
    if (r_ != nullptr) freeReplyObject(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}
RedisReply::~RedisReply() {
  if (r_ != nullptr) freeReplyObject(r_);
}
bool RedisReply::is_nil() const { return reply_is_nil(r_); }
bool RedisReply::is_error() const { return r_ != nullptr && r_->type == REDIS_REPLY_ERROR; }
bool RedisReply::is_string() const {
  return r_ != nullptr && (r_->type == REDIS_REPLY_STRING || r_->type == REDIS_REPLY_STATUS);
}
bool RedisReply::is_integer() const { return r_ != nullptr && r_->type == REDIS_REPLY_INTEGER; }
bool RedisReply::is_array() const { return r_ != nullptr && r_->type == REDIS_REPLY_ARRAY; }
std::string_view RedisReply::str() const { return reply_str(r_); }
// Another kind of reply gives 0 as well, so a caller that must tell the two apart asks
// is_integer() first.
long long RedisReply::integer() const { return is_integer() ? r_->integer : 0; }
std::size_t RedisReply::size() const { return is_array() ? r_->elements : 0; }
// The element still belongs to this reply and must not be freed or used after it.
const redisReply* RedisReply::at(std::size_t i) const { return i < size() ? r_->element[i] : nullptr; }

RedisScript::RedisScript(std::string script) : text(std::move(script)) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Hashes the member, as the parameter has been moved from. The digest must cover the exact bytes
  // that EVAL later sends, or EVALSHA would never find the script.
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  sha = hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

RedisConnection::RedisConnection(const RedisUrl& address, RedisTimeouts timeouts)
    : address_(address), io_(timeouts.io) {
  // Frees the context itself, as the destructor does not run for an object whose constructor
  // throws. `why` is a string of its own by then, so a text taken from the context outlives it.
  const auto unreachable = [&](const std::string& why) {
    if (ctx_ != nullptr) redisFree(ctx_);
    ctx_ = nullptr;
    return InfrastructureError("Cannot reach Redis at " + address_.describe() + " (VAXO_REDIS_URL): " + why);
  };
  ctx_ = redisConnectWithTimeout(address_.host.c_str(), address_.port, to_timeval(timeouts.connect));
  if (ctx_ == nullptr) throw unreachable("out of memory");
  // hiredis reports a failed connect through a context with `err` set; a null context means it
  // could not even allocate one.
  if (ctx_->err != 0) throw unreachable(ctx_->errstr);
  if (redisSetTimeout(ctx_, to_timeval(timeouts.io)) != REDIS_OK) throw unreachable("cannot set its time-out");
  // TCP keep-alive probes find a server that vanished without closing (a host gone, a network
  // cut) while the connection rests, so that a pool drops it instead of lending it out.
  redisEnableKeepAlive(ctx_);
  const auto refused = [&](std::vector<std::string_view> args, const char* what) {
    RedisReply r;
    try {
      r = command(args);
    } catch (const ServiceUnavailableError&) {
      // fail() leaves the context in place, so its error text can still be read here and is
      // reported as a failure to connect rather than as a lost connection.
      throw unreachable(ctx_->errstr);
    }
    if (r.is_error()) throw unreachable(std::string(what) + " refused: " + std::string(r.str()));
  };
  // Authentication goes before the database selection, as a server that asks for a password
  // refuses SELECT until it has one.
  if (!address_.password.empty()) {
    if (address_.username.empty()) refused({"AUTH", address_.password}, "authentication");
    else refused({"AUTH", address_.username, address_.password}, "authentication");
  }
  if (address_.db != 0) refused({"SELECT", std::to_string(address_.db)}, "database selection");
}

RedisConnection::~RedisConnection() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

// A READONLY answer counts too, although the transport still works: only a new connection can
// reach the server that the name now leads to.
bool RedisConnection::broken() const { return broken_ || moved_ || ctx_ == nullptr || ctx_->err != 0; }

void RedisConnection::set_io_timeout(std::chrono::milliseconds io) {
  io = std::max(io, std::chrono::milliseconds(1));
  if (io == io_ || ctx_ == nullptr) return;
  if (redisSetTimeout(ctx_, to_timeval(io)) != REDIS_OK) fail("Cannot set the time-out of a connection to Redis at " + address_.describe());
  // Recorded only once the socket has taken it, so that the comparison above and io_timeout() tell
  // what is in force.
  io_ = io;
}

bool RedisConnection::stale() const {
  if (broken()) return true;
  pollfd ready{ctx_->fd, POLLIN, 0};
  // With a wait of 0 this returns at once. An error of poll() itself is negative and so counts as
  // stale too.
  return ::poll(&ready, 1, 0) != 0;
}

// Only sets a mark: the caller still gets the error reply, while broken() turns true for the next
// command and for the pool.
void RedisConnection::note_reply(const redisReply* r) {
  // Redis's READONLY: "You can't write against a read only replica."
  if (r != nullptr && r->type == REDIS_REPLY_ERROR && reply_str(r).starts_with("READONLY")) moved_ = true;
}

void RedisConnection::fail(const std::string& what) {
  broken_ = true;
  throw InfrastructureError(what);
}

void RedisConnection::connection_lost() {
  // errno is read before the message is built, as later calls may change it. A blocking socket
  // reports a passed time-out as EAGAIN. The flags are set before fail() throws, because lost()
  // needs them: a time-out of 300 ms is cut short and says nothing of Redis, one of 1000 ms or
  // more counts.
  const bool timed_out = ctx_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
  ended_by_server_ = ctx_->err == REDIS_ERR_EOF;
  cut_short_ = timed_out && io_ < kShortestTellingTimeout;
  fail("Lost connection to Redis at " + address_.describe() + " (VAXO_REDIS_URL): " +
       (ctx_->err != 0 ? ctx_->errstr : "no answer"));
}

// A broken connection may still have an answer under way, which a later command would take for its
// own, so it is refused for good.
void RedisConnection::check_usable() {
  if (broken()) fail("Connection to Redis at " + address_.describe() + " is broken");
}

RedisReply RedisConnection::command(const std::vector<std::string_view>& args) {
  check_usable();
  constexpr std::size_t kInline = 16;
  const char* argv_inline[kInline];
  std::size_t len_inline[kInline];
  std::vector<const char*> argv_heap;
  std::vector<std::size_t> len_heap;
  const char** argv = argv_inline;
  std::size_t* lens = len_inline;
  // Up to 16 arguments use the arrays on the stack; a longer command needs the vectors, which must
  // live until the call below returns.
  if (args.size() > kInline) {
    argv_heap.resize(args.size());
    len_heap.resize(args.size());
    argv = argv_heap.data();
    lens = len_heap.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  void* raw = redisCommandArgv(ctx_, static_cast<int>(args.size()), argv, lens);
  if (raw == nullptr) connection_lost();
  note_reply(static_cast<redisReply*>(raw));
  return RedisReply(static_cast<redisReply*>(raw));
}

RedisReply RedisConnection::checked(const std::vector<std::string_view>& args) {
  RedisReply r = command(args);
  if (r.is_error()) throw InfrastructureError("Redis error: " + std::string(r.str()));
  return r;
}

RedisReply RedisConnection::eval(const RedisScript& script, const std::vector<std::string_view>& keys,
                                 const std::vector<std::string_view>& args) {
  // Needs a name of its own, as argv holds only views and both calls below read them.
  const std::string nkeys = std::to_string(keys.size());
  std::vector<std::string_view> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVALSHA");
  argv.push_back(script.sha);
  argv.push_back(nkeys);
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  RedisReply r = command(argv);
  // The server has run nothing when it answers NOSCRIPT, so sending the call again is no second
  // run. EVAL also stores the script, so later calls find it by digest. Only the first two
  // arguments differ.
  if (r.is_error() && r.str().starts_with("NOSCRIPT")) {
    argv[0] = "EVAL";
    argv[1] = script.text;
    r = command(argv);
  }
  if (r.is_error()) throw InfrastructureError("Redis script error: " + std::string(r.str()));
  return r;
}

void RedisConnection::write_block(const std::vector<std::vector<std::string_view>>& commands) {
  // The protocol's framing and the small arguments go into one buffer; a large argument is
  // sent from where it lies, so that a value of many megabytes is not copied to be sent.
  struct Part {
    const char* outside;  // a large argument, or null for a stretch of `framed`
    // An offset and not a pointer, as `framed` may move in memory while it grows.
    std::size_t offset, size;
  };
  std::string framed;
  std::vector<Part> parts;
  const auto add = [&](std::string_view bytes) {
    // Neighbouring small pieces share one part; a new one starts only after a large argument,
    // which keeps the parts in the order of the bytes on the wire.
    if (parts.empty() || parts.back().outside != nullptr) parts.push_back(Part{nullptr, framed.size(), 0});
    framed.append(bytes);
    parts.back().size += bytes.size();
  };
  const auto add_command = [&](const std::vector<std::string_view>& args) {
    add("*" + std::to_string(args.size()) + "\r\n");
    for (const auto& arg : args) {
      add("$" + std::to_string(arg.size()) + "\r\n");
      if (arg.size() >= kDirectWriteBytes) {
        parts.push_back(Part{arg.data(), 0, arg.size()});
      } else {
        add(arg);
      }
      add("\r\n");
    }
  };
  add_command({"MULTI"});
  for (const auto& c : commands) add_command(c);
  add_command({"EXEC"});
  // Anything hiredis still holds goes first (nothing, between whole commands).
  for (int done = 0; done == 0;) {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) connection_lost();
  }
  // Built only now that `framed` is complete, as the pointers into it would not survive another
  // append.
  std::vector<iovec> pieces;
  pieces.reserve(parts.size());
  for (const auto& part : parts) {
    const char* at = part.outside != nullptr ? part.outside : framed.data() + part.offset;
    pieces.push_back(iovec{const_cast<char*>(at), part.size});
  }
  std::size_t first = 0;
  while (first < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    // The kernel takes at most IOV_MAX pieces in one call; the rest goes in later rounds.
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
    // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
    // that would end the process.
    const ssize_t sent = ::sendmsg(ctx_->fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      fail("Lost connection to Redis at " + address_.describe() + " (VAXO_REDIS_URL): " + std::strerror(errno));
    }
    // A send may stop anywhere. With pieces of 10 and 2000000 bytes and 1010 sent, the first is
    // passed over and the second goes on 1000 bytes in, with 1999000 left.
    auto left = static_cast<std::size_t>(sent);
    while (left > 0 && first < pieces.size()) {
      if (left >= pieces[first].iov_len) {
        left -= pieces[first].iov_len;
        ++first;
      } else {
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
        pieces[first].iov_len -= left;
        left = 0;
      }
    }
    while (first < pieces.size() && pieces[first].iov_len == 0) ++first;
  }
}

RedisReply RedisConnection::transaction(const std::vector<std::vector<std::string_view>>& commands) {
  check_usable();
  const bool large = std::any_of(commands.begin(), commands.end(), [](const auto& c) {
    return std::any_of(c.begin(), c.end(), [](std::string_view arg) { return arg.size() >= kDirectWriteBytes; });
  });
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  // The two vectors can be refilled for each command, as hiredis copies the formatted command into
  // its own buffer. That copy is why large arguments take the other path.
  const auto append = [&](const std::vector<std::string_view>& args) {
    argv.resize(args.size());
    lens.resize(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      argv[i] = args[i].data();
      lens[i] = args[i].size();
    }
    if (redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data()) != REDIS_OK)
      connection_lost();
  };
  static const std::vector<std::string_view> kMulti{"MULTI"};
  static const std::vector<std::string_view> kExec{"EXEC"};
  if (large) {
    write_block(commands);
  } else {
    append(kMulti);
    for (const auto& c : commands) append(c);
    append(kExec);
  }
  // MULTI's answer, one "QUEUED" (or a refusal) per command, then EXEC's.
  std::string refused;
  RedisReply last;
  // Every answer is read even after a refusal, as one left behind would be taken for the answer to
  // the next command. Three commands give five answers, and the one at index 4 is EXEC's.
  for (std::size_t i = 0; i < commands.size() + 2; ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) connection_lost();
    RedisReply r(static_cast<redisReply*>(raw));
    note_reply(r.get());
    // A command may be accepted into the block and answer READONLY only when it runs, so the
    // elements of EXEC's reply are looked at too.
    for (std::size_t j = 0; j < r.size(); ++j) note_reply(r.at(j));
    if (i + 1 < commands.size() + 2) {
      // The first refusal is kept and reported before EXEC's own error, which says only that the
      // block was aborted.
      if (r.is_error() && refused.empty()) refused = std::string(r.str());
    } else {
      last = std::move(r);
    }
  }
  if (!refused.empty()) throw InfrastructureError("Redis error: " + refused);
  if (last.is_error()) throw InfrastructureError("Redis error: " + std::string(last.str()));
  // A nil reply has size 0, so it passes this loop and reaches the caller as nil.
  for (std::size_t i = 0; i < last.size(); ++i) {
    if (const redisReply* r = last.at(i); r != nullptr && r->type == REDIS_REPLY_ERROR)
      throw InfrastructureError("Redis error: " + std::string(reply_str(r)));
  }
  return last;
}

void RedisConnection::send(const std::vector<std::string_view>& args) {
  check_usable();
  std::vector<const char*> argv(args.size());
  std::vector<std::size_t> lens(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  if (redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data()) != REDIS_OK)
    connection_lost();
  // One write may take only part of the buffer, so this goes on until hiredis reports it empty. No
  // answer is read: poll_reply() collects it.
  for (int done = 0; done == 0;) {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) connection_lost();
  }
}

std::optional<RedisReply> RedisConnection::poll_reply(std::chrono::milliseconds wait) {
  check_usable();
  const auto bad_reply = [&] { fail("Bad reply from Redis at " + address_.describe()); };
  void* raw = nullptr;
  // Asks the reader before the socket, as one read may bring several messages; those already taken
  // in would not wake poll().
  if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) bad_reply();
  if (raw != nullptr) return RedisReply(static_cast<redisReply*>(raw));
  pollfd p{ctx_->fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (n < 0) {
    // A signal ends the wait early, so an empty result does not prove that the whole wait has
    // passed.
    if (errno == EINTR) return std::nullopt;
    fail("Cannot wait on Redis at " + address_.describe());
  }
  if (n == 0) return std::nullopt;
  if (redisBufferRead(ctx_) != REDIS_OK) connection_lost();
  if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) bad_reply();
  if (raw != nullptr) return RedisReply(static_cast<redisReply*>(raw));
  // The read brought only part of a message. It stays in the reader, and a later call completes
  // it.
  return std::nullopt;
}

RedisPool::RedisPool(RedisUrl address, std::size_t size, RedisTimeouts timeouts)
    : address_(std::move(address)), size_(std::max<std::size_t>(1, size)), timeouts_(timeouts) {}

RedisPool::Lease::~Lease() {
  // A lease that was moved from holds no connection and gives nothing back, so each place is
  // returned once.
  if (c_) pool_->release(std::move(c_), turn_);
}

RedisPool::Lease RedisPool::acquire(std::optional<std::chrono::steady_clock::time_point> until) {
  using Clock = std::chrono::steady_clock;
  // A request's thread: no lease outlasts the server's stop, whoever leases (the cache, the
  // queue's reads of a result).
  if (const auto stop = request_call_deadline(); stop && (!until || *stop < *until)) until = stop;
  const auto now = Clock::now();
  // With a connect time-out of 5 s, a deadline 2 s away limits the wait for a place to 2 s, and
  // one 20 s away leaves it at 5 s.
  const auto place_by = until ? std::min(*until, now + timeouts_.connect) : now + timeouts_.connect;
  // The time-outs of this lease: the pool's, cut to what is left before `until`.
  RedisTimeouts bounded = timeouts_;
  const auto fit = [&](std::chrono::milliseconds& timeout) {
    // Reads the clock when called, so time spent waiting for a place is taken off. With 1200 ms
    // left, an I/O time-out of 30000 ms becomes 1200; a deadline already passed still leaves 1 ms.
    if (until) timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()),
                                    std::chrono::milliseconds(1), timeout);
  };
  std::unique_lock lock(mutex_);
  if (!available_.wait_until(lock, place_by, [&] { return !idle_.empty() || open_ < size_; }))
    throw InfrastructureError("No connection to Redis at " + address_.describe() + " came free in time (all " +
                              std::to_string(size_) + " in use)");
  // Called with the pool's lock held, so the order is the pool's mutex, then the gate's. From here
  // on the turn must reach the gate again, through the lease or the handlers below.
  const ReconnectGate::Turn turn = gate_.enter();
  if (turn == ReconnectGate::Turn::refused) {
    lock.unlock();
    available_.notify_one();  // the place this caller leaves
    throw InfrastructureError("Redis at " + address_.describe() +
                              " (VAXO_REDIS_URL) is unreachable; its next attempt is not due yet");
  }
  while (!idle_.empty()) {
    // Takes the connection given back last. It stays counted in open_ while it is lent out.
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (!c->stale()) {
      lock.unlock();
      fit(bounded.io);
      try {
        c->set_io_timeout(bounded.io);
      } catch (...) {
        // release() puts the count right, wakes a waiter and reports the turn, as it would for a
        // lease that ended.
        release(std::move(c), turn);
        throw;
      }
      return Lease(*this, std::move(c), turn);
    }
    --open_;  // the server closed it while it rested (a restart): it goes, and its place is ours
  }
  // The place is counted before the lock is dropped, so that others cannot go past size_ while
  // this thread connects, which may take seconds.
  ++open_;
  lock.unlock();
  try {
    fit(bounded.connect);
    fit(bounded.io);
    return Lease(*this, std::make_unique<RedisConnection>(address_, bounded), turn);
  } catch (...) {
    // No lease exists yet to report the turn or give up the place, so both are done here. A
    // refused password or database counts as a failure as well.
    gate_.failed(turn);
    lock.lock();
    --open_;
    lock.unlock();
    available_.notify_one();
    throw;
  }
}

void RedisPool::release(std::unique_ptr<RedisConnection> c, ReconnectGate::Turn turn) {
  // Read before the time-out is restored: if restoring fails, the connection is dropped, but Redis
  // is not counted as lost.
  const bool lost = c->lost();
  if (!c->broken() && c->io_timeout() != timeouts_.io) {
    try {
      c->set_io_timeout(timeouts_.io);
    } catch (const InfrastructureError&) {
      // Broken now: dropped below.
    }
  }
  // Kept in a variable, as `c` is empty once it has moved to the idle list and the gate is told
  // only after that.
  const bool broken = c->broken();
  {
    std::lock_guard lock(mutex_);
    if (broken) {
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
  }
  available_.notify_one();
  // A connection that broke without being lost, by a READONLY answer or a stream the server ended,
  // proves neither state. The gate then hears of it only if this was the attempt, which must be
  // freed for the next caller.
  if (lost) gate_.failed(turn);
  else if (!broken) gate_.succeeded();
  else if (turn == ReconnectGate::Turn::attempt) gate_.abandoned();
  // A broken connection is closed here, outside the lock.
}

}  // namespace vaxo_core
