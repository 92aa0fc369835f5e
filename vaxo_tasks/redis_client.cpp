/*
 * Speaks to one Redis server over hiredis in blocking calls. An address parsed from the URL is
 * used to connect, authenticate and select the database, after which a connection exchanges
 * commands for replies or, as a subscriber, sends and then polls. A transport failure on an open
 * connection goes through fail, which marks it broken for good; an error the server answers leaves
 * it usable, since the reply was read in full. The pool lends connections out through leases and
 * takes back those that are not broken. Replies own their hiredis memory, and the views they give
 * last no longer than they do.
 */
#include "vaxo_tasks/redis_client.h"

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

#include "vaxo_core/exceptions.h"
#include "vaxo_core/hex.h"

namespace vaxo_tasks {

namespace {

// Turns %41 into "A" (4 * 16 + 1 = 65). An escape that is cut short or has other than hexadecimal
// digits stays in the text as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && vaxo_core::hex_digit(s[i + 1]) >= 0 && vaxo_core::hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(vaxo_core::hex_digit(s[i + 1]) * 16 + vaxo_core::hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The whole text must be the number, so "63x" fails, and so do blanks and a leading plus. A minus
// sign passes, which is why parse checks the ranges afterwards. out may have been written even
// when this returns false.
bool parse_int(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The reason must not quote parts of the URL, which may hold a password.
[[noreturn]] void bad_url(const std::string& why) {
  throw vaxo_core::ConfigurationError("VAXO_REDIS_URL is not a valid Redis URL: " + why);
}

}  // namespace

RedisAddress RedisAddress::parse(const std::string& url) {
  constexpr std::string_view scheme = "redis://";
  std::string_view rest(url);
  if (rest.substr(0, scheme.size()) != scheme) bad_url("it must start with redis://");
  rest.remove_prefix(scheme.size());
  RedisAddress a;
  std::string_view authority = rest;
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  // The last @ separates the credentials, so a password may hold one unescaped.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view creds = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon ends the user, so the password may hold more of them. ":secret" leaves the
    // user empty, and credentials without a colon are a password alone.
    if (auto colon = creds.find(':'); colon != std::string_view::npos) {
      a.user = percent_decode(creds.substr(0, colon));
      a.password = percent_decode(creds.substr(colon + 1));
    } else {
      a.password = percent_decode(creds);
    }
  }
  std::string_view host = authority;
  // Brackets are looked for before the last colon, because an IPv6 address has colons of its own.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) bad_url("unbalanced brackets in the host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || !parse_int(after.substr(1), a.port)) bad_url("bad port");
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!parse_int(authority.substr(colon + 1), a.port)) bad_url("bad port");
  }
  if (a.port <= 0 || a.port > 65535) bad_url("bad port");
  if (!host.empty()) a.host = std::string(host);
  if (!path.empty() && !parse_int(path, a.db)) bad_url("bad database number");
  if (a.db < 0) bad_url("bad database number");
  return a;
}

std::string RedisAddress::describe() const {
  return "Redis at " + host + ":" + std::to_string(port) + "/" + std::to_string(db);
}

RedisReply& RedisReply::operator=(RedisReply&& o) noexcept {
  // Without this test, assigning a reply to itself would free the memory it goes on holding.
  if (this != &o) {
    if (r_ != nullptr) freeReplyObject(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}
RedisReply::~RedisReply() {
  if (r_ != nullptr) freeReplyObject(r_);
}
// An empty RedisReply, such as a moved-from one, counts as nil.
bool RedisReply::is_nil() const { return r_ == nullptr || r_->type == REDIS_REPLY_NIL; }
bool RedisReply::is_error() const { return r_ != nullptr && r_->type == REDIS_REPLY_ERROR; }
bool RedisReply::is_string() const {
  return r_ != nullptr && (r_->type == REDIS_REPLY_STRING || r_->type == REDIS_REPLY_STATUS);
}
bool RedisReply::is_integer() const { return r_ != nullptr && r_->type == REDIS_REPLY_INTEGER; }
bool RedisReply::is_array() const { return r_ != nullptr && r_->type == REDIS_REPLY_ARRAY; }
// Gives the text of an error reply too, although is_string is false for it. The view points into
// this reply.
std::string_view RedisReply::str() const { return reply_str(r_); }
// 0 also stands for a reply that is no integer, so ask is_integer first where the two differ.
long long RedisReply::integer() const { return is_integer() ? r_->integer : 0; }
std::size_t RedisReply::size() const { return is_array() ? r_->elements : 0; }
// Out of range gives null, which reply_is_nil and reply_str accept, so a short array can be read
// without checking its size. The element stays owned by this reply.
const redisReply* RedisReply::at(std::size_t i) const {
  return i < size() ? r_->element[i] : nullptr;
}

bool reply_is_nil(const redisReply* r) { return r == nullptr || r->type == REDIS_REPLY_NIL; }
std::string_view reply_str(const redisReply* r) {
  if (r == nullptr || r->str == nullptr) return {};
  if (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS &&
      r->type != REDIS_REPLY_ERROR)
    return {};
  // Uses the stored length, so values with zero bytes come through whole.
  return {r->str, r->len};
}

RedisConnection::RedisConnection(const RedisAddress& address, std::chrono::milliseconds io_timeout)
    : address_(address) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(io_timeout.count() / 1000);
  // The rest below a second goes into microseconds: 2500 ms becomes 2 s and 500000 us. Connecting
  // has its own limit of 5 s.
  tv.tv_usec = static_cast<long>((io_timeout.count() % 1000) * 1000);
  timeval connect_tv{5, 0};
  ctx_ = redisConnectWithTimeout(address.host.c_str(), address.port, connect_tv);
  if (ctx_ == nullptr || ctx_->err != 0) {
    // Copied out first, because errstr lives inside the context that is freed next.
    std::string why = ctx_ != nullptr ? ctx_->errstr : "out of memory";
    if (ctx_ != nullptr) redisFree(ctx_);
    ctx_ = nullptr;
    throw vaxo_core::ServiceUnavailableError("Cannot connect to " + address.describe() +
                                             " (VAXO_REDIS_URL): " + why);
  }
  redisSetTimeout(ctx_, tv);
  // AUTH comes before SELECT, since a server that wants a password refuses other commands until
  // then. The form with a user name is sent only when the URL gave one.
  if (!address.password.empty()) {
    RedisReply r = address.user.empty() ? command({"AUTH", address.password})
                                         : command({"AUTH", address.user, address.password});
    if (r.is_error())
      fail("authentication refused by " + address.describe() + " (VAXO_REDIS_URL)");
  }
  // A new connection starts on database 0, so that one needs no SELECT.
  if (address.db != 0) {
    std::string db = std::to_string(address.db);
    RedisReply r = command({"SELECT", db});
    if (r.is_error()) fail("cannot select database " + db + " of " + address.describe());
  }
}

RedisConnection::~RedisConnection() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

// After a transport error it is unknown which replies are still under way, so the connection is
// never used again: the calls that use it test broken_ first, and the pool does not take it back.
void RedisConnection::fail(const std::string& what) {
  broken_ = true;
  throw vaxo_core::ServiceUnavailableError(what);
}

// Arguments are passed with their lengths, so they may hold any bytes and need no terminating
// zero. They have to stay alive until the call returns.
RedisReply RedisConnection::command(const std::vector<std::string_view>& args) {
  if (broken_) fail("Connection to " + address_.describe() + " is broken");
  // Up to 16 arguments use arrays on the stack; a longer command pays for two heap allocations.
  constexpr std::size_t kInline = 16;
  const char* argv_inline[kInline];
  std::size_t len_inline[kInline];
  std::vector<const char*> argv_heap;
  std::vector<std::size_t> len_heap;
  const char** argv = argv_inline;
  std::size_t* lens = len_inline;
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
  if (raw == nullptr) fail("Lost connection to " + address_.describe() + ": " + ctx_->errstr);
  return RedisReply(static_cast<redisReply*>(raw));
}

// The connection is not marked broken here, as a server error is a complete reply.
RedisReply RedisConnection::checked(const std::vector<std::string_view>& args) {
  RedisReply r = command(args);
  if (r.is_error())
    throw vaxo_core::ServiceUnavailableError("Redis error: " + std::string(r.str()));
  return r;
}

// sha must be the digest of script, as script_sha1 gives it. NOSCRIPT means that nothing was run,
// so sending the script again as EVAL cannot run it twice; EVAL also makes the server keep it for
// the next EVALSHA.
RedisReply RedisConnection::eval(const std::string& script, const std::string& sha,
                                 const std::vector<std::string_view>& keys,
                                 const std::vector<std::string_view>& args) {
  // Has to outlive argv, which holds a view of it.
  std::string nkeys = std::to_string(keys.size());
  std::vector<std::string_view> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVALSHA");
  argv.push_back(sha);
  argv.push_back(nkeys);
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  RedisReply r = command(argv);
  if (r.is_error() && r.str().substr(0, 8) == "NOSCRIPT") {
    // Just the first two arguments change; the key count, keys and arguments stay in place.
    argv[0] = "EVAL";
    argv[1] = script;
    r = command(argv);
  }
  if (r.is_error())
    throw vaxo_core::ServiceUnavailableError("Redis script error: " + std::string(r.str()));
  return r;
}

void RedisConnection::write_block(const std::vector<std::vector<std::string_view>>& commands) {
  // The protocol's framing and the small arguments go into one buffer; a large argument is
  // sent from where it lies, so that a value of many megabytes is not copied to be sent.
  struct Part {
    const char* outside;  // a large argument, or null for a stretch of `framed`
    // Offsets rather than pointers, because framed may move in memory while it grows.
    std::size_t offset, size;
  };
  std::string framed;
  std::vector<Part> parts;
  const auto add = [&](std::string_view bytes) {
    // Starts a new stretch at the beginning and after each large argument; otherwise the last
    // stretch just gets longer.
    if (parts.empty() || parts.back().outside != nullptr) parts.push_back(Part{nullptr, framed.size(), 0});
    framed.append(bytes);
    parts.back().size += bytes.size();
  };
  const auto add_command = [&](const std::vector<std::string_view>& args) {
    // A command is its argument count, then each argument with its length: SET k v becomes *3, $3,
    // SET, $1, k, $1, v, each ended by a carriage return and a line feed.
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
    if (redisBufferWrite(ctx_, &done) != REDIS_OK)
      fail("Lost connection to " + address_.describe() + ": " + ctx_->errstr);
  }
  // Addresses are taken only now that framed is complete and will not move again.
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
    // One sendmsg takes at most IOV_MAX pieces; the loop sends the rest in further calls.
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
    // MSG_NOSIGNAL makes a closed connection an error here instead of a SIGPIPE, which would end
    // the process by default.
    const ssize_t sent = ::sendmsg(ctx_->fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      fail("Lost connection to " + address_.describe() + ": " + std::strerror(errno));
    }
    // The socket may take less than was offered. With pieces of 10 and 20 bytes and 15 sent, the
    // first is dropped and the second goes on from its byte 5 with 15 left.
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

// Small blocks go through hiredis' own buffer, those with a large argument through write_block;
// the replies are read the same way for both. The commands' memory must last until this returns.
RedisReply RedisConnection::transaction(const std::vector<std::vector<std::string_view>>& commands) {
  if (broken_) fail("Connection to " + address_.describe() + " is broken");
  const bool large = std::any_of(commands.begin(), commands.end(), [](const auto& c) {
    return std::any_of(c.begin(), c.end(), [](std::string_view arg) { return arg.size() >= kDirectWriteBytes; });
  });
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  // hiredis copies the formatted command into its output buffer, so argv and lens can be used
  // again for the next one. The buffer is sent when the first reply is asked for.
  const auto append = [&](const std::vector<std::string_view>& args) {
    argv.resize(args.size());
    lens.resize(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      argv[i] = args[i].data();
      lens[i] = args[i].size();
    }
    if (redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data()) != REDIS_OK)
      fail("Lost connection to " + address_.describe());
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
  // Three commands bring five replies. All are read even after a refusal, because one left over
  // would be taken for the answer to the next command.
  for (std::size_t i = 0; i < commands.size() + 2; ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr)
      fail("Lost connection to " + address_.describe() + ": " + ctx_->errstr);
    RedisReply r(static_cast<redisReply*>(raw));
    if (i + 1 < commands.size() + 2) {
      // The first refusal is kept because it says what was wrong; EXEC then only answers that the
      // block was aborted.
      if (r.is_error() && refused.empty()) refused = std::string(r.str());
    } else {
      last = std::move(r);
    }
  }
  if (!refused.empty()) throw vaxo_core::ServiceUnavailableError("Redis error: " + refused);
  if (last.is_error()) throw vaxo_core::ServiceUnavailableError("Redis error: " + std::string(last.str()));
  // EXEC can succeed as a whole and still hold the error of a single command in its array.
  for (std::size_t i = 0; i < last.size(); ++i) {
    if (const redisReply* r = last.at(i); r != nullptr && r->type == REDIS_REPLY_ERROR)
      throw vaxo_core::ServiceUnavailableError("Redis error: " + std::string(reply_str(r)));
  }
  return last;
}

// Leaves the reply unread for poll_reply. A call of command on the same connection would take that
// reply for its own.
void RedisConnection::send(const std::vector<std::string_view>& args) {
  if (broken_) fail("Connection to " + address_.describe() + " is broken");
  std::vector<const char*> argv(args.size());
  std::vector<std::size_t> lens(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  if (redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data()) !=
      REDIS_OK)
    fail("Lost connection to " + address_.describe());
  int done = 0;
  while (done == 0) {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK)
      fail("Lost connection to " + address_.describe() + ": " + ctx_->errstr);
  }
}

// Also comes back empty before the wait is over when a signal interrupts it or when part of a
// reply has arrived, so callers need to call it again rather than count on the time having passed.
std::optional<RedisReply> RedisConnection::poll_reply(std::chrono::milliseconds wait) {
  if (broken_) fail("Connection to " + address_.describe() + " is broken");
  void* raw = nullptr;
  // One read may have brought several messages. Those already in the reader have left the socket,
  // so poll would not report them.
  if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) fail("Bad reply from " + address_.describe());
  if (raw != nullptr) return RedisReply(static_cast<redisReply*>(raw));
  pollfd p{ctx_->fd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (n < 0) {
    if (errno == EINTR) return std::nullopt;
    fail("Cannot wait on " + address_.describe());
  }
  if (n == 0) return std::nullopt;
  if (redisBufferRead(ctx_) != REDIS_OK)
    fail("Lost connection to " + address_.describe() + ": " + ctx_->errstr);
  if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) fail("Bad reply from " + address_.describe());
  if (raw != nullptr) return RedisReply(static_cast<redisReply*>(raw));
  return std::nullopt;
}

RedisPool::RedisPool(RedisAddress address, std::size_t max_idle)
    : address_(std::move(address)), max_idle_(max_idle) {}

RedisPool::Lease::~Lease() {
  // A moved-from lease holds no connection, so each one is given back once. The pool must outlive
  // its leases.
  if (c_ && pool_ != nullptr) pool_->release(std::move(c_));
}

// Takes the connection returned last. With none idle it opens one after the lock is released, so a
// slow connect does not hold up other threads. The number lent out at a time is not limited.
RedisPool::Lease RedisPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(c));
    }
  }
  return Lease(*this, std::make_unique<RedisConnection>(address_));
}

void RedisPool::release(std::unique_ptr<RedisConnection> c) {
  if (c->broken()) return;
  std::lock_guard lock(mutex_);
  // Beyond max_idle_ the connection is closed instead of kept.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(c));
}

// The 20 bytes of the digest become 40 digits, high half first: 0xA3 gives "a3".
std::string script_sha1(const std::string& script) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace vaxo_tasks
