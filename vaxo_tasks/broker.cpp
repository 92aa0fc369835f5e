#include "vaxo_tasks/broker.h"

#include "vaxo_json/parallel.h"
#include "vaxo_json/parse.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"

namespace vaxo_tasks {

namespace {

using Script = vaxo_core::RedisScript;

// KEYS: stream, meta, done, leases, waiter mark. ARGV: n, merge message, the records' end (ms
// since the epoch), lease registration ('' for none), its first renewal (ms), the mark's expiry
// ('' for none), member messages...
const Script& enqueue_chord_script() {
  static const Script s(R"lua(
redis.call('HSET', KEYS[2], 'n', ARGV[1], 'merge', ARGV[2])
redis.call('PEXPIREAT', KEYS[2], ARGV[3])
if ARGV[4] ~= '' then redis.call('ZADD', KEYS[4], ARGV[5], ARGV[4]) end
if ARGV[6] ~= '' then redis.call('SET', KEYS[5], '1', 'PXAT', ARGV[6]) end
if tonumber(ARGV[1]) == 0 then
  redis.call('SET', KEYS[3], '1', 'PXAT', ARGV[3])
  redis.call('XADD', KEYS[1], '*', 'm', ARGV[2])
else
  for i = 7, #ARGV do redis.call('XADD', KEYS[1], '*', 'm', ARGV[i]) end
end
return 1
)lua");
  return s;
}

// KEYS: stream, result, chord meta, chord done, chord result, leases, chord revoked. ARGV: group,
// entry id, outcome, ttl, lease registration ('' for none), the records' end (ms since the epoch).
// A failed member fails the chord with its own outcome, once (see below), and ends its family:
// the lease is unregistered and the family marked revoked, so that its other members still
// queued never run and those running stop.
const Script& fail_member_script() {
  static const Script s(R"lua(
redis.call('SET', KEYS[2], ARGV[3], 'EX', ARGV[4])
redis.call('XACK', KEYS[1], ARGV[1], ARGV[2])
redis.call('XDEL', KEYS[1], ARGV[2])
if ARGV[5] ~= '' then redis.call('ZREM', KEYS[6], ARGV[5]) end
if redis.call('SET', KEYS[4], '1', 'NX', 'PXAT', ARGV[6]) then
  redis.call('SET', KEYS[5], ARGV[3], 'EX', ARGV[4])
  redis.call('SET', KEYS[7], '1', 'PXAT', ARGV[6])
  return 3
end
return 0
)lua");
  return s;
}

// KEYS: stream, chord meta, chord results, chord done. ARGV: the records' end (ms since the
// epoch). Runs after a member's value was stored: the member that finds every value there queues
// the merge. The done marker makes that happen at most once, whatever is delivered twice.
const Script& count_member_script() {
  static const Script s(R"lua(
local n = tonumber(redis.call('HGET', KEYS[2], 'n'))
if n and redis.call('HLEN', KEYS[3]) >= n then
  if redis.call('SET', KEYS[4], '1', 'NX', 'PXAT', ARGV[1]) then
    redis.call('XADD', KEYS[1], '*', 'm', redis.call('HGET', KEYS[2], 'merge'))
    return 2
  end
end
return 1
)lua");
  return s;
}

// KEYS: stream, delayed. ARGV: group, entry id, next message, due time in ms ('' for now).
const Script& retry_script() {
  static const Script s(R"lua(
if ARGV[4] == '' then
  redis.call('XADD', KEYS[1], '*', 'm', ARGV[3])
else
  redis.call('ZADD', KEYS[2], ARGV[4], ARGV[3])
end
redis.call('XACK', KEYS[1], ARGV[1], ARGV[2])
redis.call('XDEL', KEYS[1], ARGV[2])
return 1
)lua");
  return s;
}

// KEYS: delayed, stream. ARGV: now in ms, most to move.
const Script& move_due_script() {
  static const Script s(R"lua(
local items = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'LIMIT', 0, ARGV[2])
for _, m in ipairs(items) do
  redis.call('ZREM', KEYS[1], m)
  redis.call('XADD', KEYS[2], '*', 'm', m)
end
return #items
)lua");
  return s;
}

// KEYS: leases. ARGV: now in ms, most to renew. Takes the leases whose renewal is due, moves
// each one's next renewal a third of its lifetime on (so that one worker renews it) and answers
// them; a lease past the time it may be renewed until, or unreadable, is unregistered instead.
const Script& renew_leases_script() {
  static const Script s(R"lua(
local now = tonumber(ARGV[1])
local due = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', now, 'LIMIT', 0, tonumber(ARGV[2]))
local renewed = {}
for _, text in ipairs(due) do
  local ok, lease = pcall(cjson.decode, text)
  local ttl = ok and type(lease) == 'table' and tonumber(lease['ttl'])
  local last = ok and type(lease) == 'table' and tonumber(lease['renew_until'])
  if not ttl or not last or last <= now then
    redis.call('ZREM', KEYS[1], text)
  else
    redis.call('ZADD', KEYS[1], now + math.max(1, math.floor(ttl * 1000 / 3)), text)
    renewed[#renewed + 1] = text
  end
end
return renewed
)lua");
  return s;
}

// KEYS: result, revoked, leases, chord done, waiter mark. ARGV: record, ttl, lease registration
// ('' for none), '1' for a chord, the records' end (ms since the epoch). The caller's mark goes
// in any case; a family whose result is there has ended: nothing else to revoke.
const Script& revoke_script() {
  static const Script s(R"lua(
redis.call('DEL', KEYS[5])
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('SET', KEYS[2], '1', 'PXAT', ARGV[5])
if ARGV[3] ~= '' then redis.call('ZREM', KEYS[3], ARGV[3]) end
if ARGV[4] == '1' then redis.call('SET', KEYS[4], '1', 'PXAT', ARGV[5]) end
return 1
)lua");
  return s;
}

// KEYS: the waiter marks. ARGV: their new expiries (ms on Redis' clock). A mark that is gone
// stays gone (PEXPIREAT creates nothing); answers Redis' clock.
const Script& renew_marks_script() {
  static const Script s(R"lua(
for i = 1, #KEYS do redis.call('PEXPIREAT', KEYS[i], ARGV[i]) end
return redis.call('TIME')
)lua");
  return s;
}

// KEYS: per family, its revoked marker and its waiter mark. ARGV: per family, '1' when it is a
// waited one. Answers per family whether it is revoked (1/0) and its mark's remaining life in ms
// (PTTL: -2 when gone; -3 for a family that is not waited for).
const Script& permits_script() {
  static const Script s(R"lua(
local out = {}
for i = 1, #ARGV do
  out[#out + 1] = redis.call('EXISTS', KEYS[2 * i - 1])
  if ARGV[i] == '1' then out[#out + 1] = redis.call('PTTL', KEYS[2 * i]) else out[#out + 1] = -3 end
end
return out
)lua");
  return s;
}

// How a success's record starts; its value's text follows, then "}".
constexpr std::string_view kSuccessHead = R"({"status":"SUCCESS","result":)";

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RedisBroker::RedisBroker(const TaskQueueOptions& options)
    : options_(options),
      prefix_(options.prefix),
      stream_key_(prefix_ + ":queue"),
      delayed_key_(prefix_ + ":delayed"),
      leases_key_(prefix_ + ":leases"),
      control_channel_(prefix_ + ":control"),
      ttl_(std::to_string(std::max<long long>(1, options.result_ttl_seconds))),
      pool_(vaxo_core::RedisUrl::parse(options.redis_url.value_or("")), kPoolSize) {}

Json RedisBroker::outcome_to_json(const TaskOutcome& o) {
  Json j = Json::object();
  switch (o.state) {
    case TaskState::Success:
      j["status"] = "SUCCESS";
      j["result"] = o.result;
      break;
    case TaskState::Failure:
      j["status"] = "FAILURE";
      j["error"] = o.error;
      j["status_code"] = o.status_code;
      if (o.unavailable) j["unavailable"] = true;
      break;
    case TaskState::Pending:
      j["status"] = "PENDING";
      break;
  }
  return j;
}

TaskOutcome RedisBroker::outcome_from_json(const Json& j) { return outcome_from_json(Json(j)); }

TaskOutcome RedisBroker::outcome_from_json(Json&& j) {
  TaskOutcome o;
  const std::string status = j.value("status", "");
  if (status == "SUCCESS") {
    o.state = TaskState::Success;
    if (auto it = j.find("result"); it != j.end()) o.result = std::move(*it);
  } else if (status == "FAILURE") {
    o.state = TaskState::Failure;
    o.error = j.value("error", "");
    o.status_code = j.value("status_code", 500);
    const auto unavailable = j.find("unavailable");
    o.unavailable = unavailable != j.end() && unavailable->is_boolean() && unavailable->get<bool>();
  }
  return o;
}

void RedisBroker::stamp(Json& message) const {
  if (!message.contains("queued_at")) message["queued_at"] = now_ms();
  if (!message.contains("start_by"))
    message["start_by"] = message["queued_at"].get<long long>() + std::llround(options_.start_deadline_seconds * 1000);
}

long long RedisBroker::start_by(const Json& message) const {
  if (!message.is_object()) return 0;
  if (const auto by = message.find("start_by"); by != message.end() && by->is_number_integer()) return by->get<long long>();
  const auto queued = message.find("queued_at");
  const long long from = queued != message.end() && queued->is_number_integer() ? queued->get<long long>() : now_ms();
  return from + std::llround(options_.start_deadline_seconds * 1000);
}

long long RedisBroker::record_until(long long start_by) const {
  const long long kept = start_by + std::llround((options_.time_limit_seconds + 60) * 1000);
  return std::max(kept, now_ms() + std::max<long long>(1, options_.result_ttl_seconds) * 1000);
}

std::string RedisBroker::records_until(const Json& message) const { return std::to_string(record_until(start_by(message))); }

std::string RedisBroker::register_lease(Json& message, const JobLease& lease) const {
  // Renewed for as long as a job of the family may start.
  std::string registration = lease_registration(lease, start_by(message));
  message["lease"] = registration;
  return registration;
}

std::string RedisBroker::first_renewal(const JobLease& lease) {
  return std::to_string(now_ms() + std::max<long long>(1, std::max(1LL, lease.ttl_seconds) * 1000 / 3));
}

std::string RedisBroker::family_of(const Json& message) {
  if (!message.is_object()) return {};
  if (const auto chord = message.find("chord"); chord != message.end() && chord->is_object()) {
    if (const auto id = chord->find("id"); id != chord->end() && id->is_string()) return id->get<std::string>();
  }
  const auto id = message.find("id");
  return id != message.end() && id->is_string() ? id->get<std::string>() : std::string();
}

namespace {

// Runs what sends a family to Redis on `c`: a failure once it may have been sent is
// EnqueueUncertain.
template <class Send>
void send_family(Send&& send) {
  try {
    send();
  } catch (const EnqueueUncertain&) {
    throw;
  } catch (const vaxo_core::ServiceUnavailableError& e) {
    throw EnqueueUncertain(e.what());
  }
}

}  // namespace

std::string RedisBroker::enqueue(Json message, const JobLease* lease, std::string* registered,
                                 std::optional<long long> mark_expiry, Until until) {
  stamp(message);
  if (mark_expiry) message["waited"] = true;
  std::string registration = lease ? register_lease(message, *lease) : std::string();
  if (registered) *registered = registration;
  const std::string text = message.dump();
  const std::string mark = waiter_key(family_of(message));
  const std::string expiry = mark_expiry ? std::to_string(*mark_expiry) : std::string();
  auto c = pool_.acquire(until);
  if (!lease && !mark_expiry) {
    send_family([&] { c->checked({"XADD", stream_key_, "*", "m", text}); });
    return {};
  }
  const std::string due = lease ? first_renewal(*lease) : std::string();
  std::vector<std::vector<std::string_view>> commands;
  if (lease) commands.push_back({"ZADD", leases_key_, due, registration});
  if (mark_expiry) commands.push_back({"SET", mark, "1", "PXAT", expiry});
  commands.push_back({"XADD", stream_key_, "*", "m", text});
  send_family([&] { c->transaction(commands); });
  return registration;
}

bool RedisBroker::outlived(const Json& message) const {
  if (!message.is_object() || (!message.contains("start_by") && !message.contains("queued_at"))) return false;
  return now_ms() > start_by(message);
}

bool RedisBroker::revoke(const std::string& family, bool chord, const std::string& registration,
                         const std::string& record, long long keep_until, Until until) {
  auto c = pool_.acquire(until);
  const std::string kept = std::to_string(keep_until);
  RedisReply r = c->eval(revoke_script(),
                         {result_key(family), revoked_key(family), leases_key_, chord_key(family) + ":done", waiter_key(family)},
                         {record, ttl_, registration, chord ? "1" : "0", kept});
  return r.integer() == 1;
}

std::vector<RedisBroker::Permit> RedisBroker::permits(RedisConnection& c, const std::vector<const Json*>& messages) {
  std::vector<Permit> out(messages.size());
  if (messages.empty()) return out;
  std::vector<std::string> keys;
  std::vector<std::string_view> waited;
  keys.reserve(2 * messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string family = family_of(*messages[i]);
    const auto flag = messages[i]->find("waited");
    out[i].waited = flag != messages[i]->end() && flag->is_boolean() && flag->get<bool>();
    out[i].revoked = family.empty();
    keys.push_back(revoked_key(family));
    keys.push_back(waiter_key(family));
    waited.push_back(out[i].waited ? "1" : "0");
  }
  const std::vector<std::string_view> key_views(keys.begin(), keys.end());
  const auto sent = std::chrono::steady_clock::now();
  RedisReply r = c.eval(permits_script(), key_views, waited);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const redisReply* revoked = r.at(2 * i);
    const redisReply* life = r.at(2 * i + 1);
    if (revoked == nullptr || life == nullptr || revoked->type != REDIS_REPLY_INTEGER || life->type != REDIS_REPLY_INTEGER)
      throw vaxo_core::InfrastructureError("Redis answered the permits of background jobs in a form it never gives");
    if (revoked->integer != 0) out[i].revoked = true;
    // A mark without an expiry was written by no caller of ours: it allows nothing.
    if (out[i].waited && life->integer > 0) out[i].until = sent + std::chrono::milliseconds(life->integer);
  }
  return out;
}

long long RedisBroker::redis_clock_at(std::chrono::steady_clock::time_point at, Until until) {
  {
    std::lock_guard lock(clock_mutex_);
    if (redis_ms_ && std::chrono::steady_clock::now() - redis_read_at_ < std::chrono::seconds(10))
      return *redis_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(at - redis_read_at_).count();
  }
  auto c = pool_.acquire(until);
  RedisReply time = c->checked({"TIME"});
  note_redis_clock(time, std::chrono::steady_clock::now());
  std::lock_guard lock(clock_mutex_);
  return *redis_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(at - redis_read_at_).count();
}

void RedisBroker::note_redis_clock(const RedisReply& time, std::chrono::steady_clock::time_point answered) {
  // [seconds, microseconds], as text.
  if (time.size() != 2) throw vaxo_core::InfrastructureError("Redis answered TIME in a form it never gives");
  long long seconds = 0, micros = 0;
  const std::string_view s = reply_str(time.at(0)), us = reply_str(time.at(1));
  if (std::from_chars(s.data(), s.data() + s.size(), seconds).ec != std::errc() ||
      std::from_chars(us.data(), us.data() + us.size(), micros).ec != std::errc())
    throw vaxo_core::InfrastructureError("Redis answered TIME in a form it never gives");
  std::lock_guard lock(clock_mutex_);
  redis_ms_ = seconds * 1000 + micros / 1000;
  redis_read_at_ = answered;
}

void RedisBroker::renew_marks(const std::vector<std::pair<std::string, long long>>& marks, Until until) {
  std::vector<std::string_view> keys;
  std::vector<std::string> expiries;
  keys.reserve(marks.size());
  expiries.reserve(marks.size());
  for (const auto& [key, expiry] : marks) {
    keys.push_back(key);
    expiries.push_back(std::to_string(expiry));
  }
  const std::vector<std::string_view> args(expiries.begin(), expiries.end());
  auto c = pool_.acquire(until);
  RedisReply time = c->eval(renew_marks_script(), keys, args);
  note_redis_clock(time, std::chrono::steady_clock::now());
}

std::optional<JobLease> RedisBroker::drop(RedisConnection& c, const Delivery& d) {
  std::vector<std::vector<std::string_view>> commands{{"XACK", stream_key_, kGroup, d.entry_id},
                                                      {"XDEL", stream_key_, d.entry_id}};
  std::optional<JobLease> lease;
  std::string registration;
  if (const auto field = d.message.find("lease"); field != d.message.end() && field->is_string()) {
    registration = field->get<std::string>();
    lease = lease_of_registration(registration);
    commands.push_back({"ZREM", leases_key_, registration});
  }
  c.transaction(commands);
  return lease;
}

std::string RedisBroker::enqueue_chord(const std::string& chord_id, Json merge_message,
                                       std::vector<Json> member_messages, const JobLease* lease,
                                       std::string* registered, std::optional<long long> mark_expiry, Until until) {
  const std::string meta = chord_key(chord_id);
  const std::string done = meta + ":done";
  const std::string n = std::to_string(member_messages.size());
  stamp(merge_message);
  if (mark_expiry) merge_message["waited"] = true;
  for (auto& m : member_messages) {
    m["queued_at"] = merge_message["queued_at"];
    m["start_by"] = merge_message["start_by"];
    if (mark_expiry) m["waited"] = true;
  }
  std::string registration;
  std::string due;
  if (lease) {
    registration = register_lease(merge_message, *lease);
    for (auto& m : member_messages) m["lease"] = registration;
    due = first_renewal(*lease);
  }
  if (registered) *registered = registration;
  const std::string merge_text = merge_message.dump();
  std::vector<std::string> texts;
  texts.reserve(member_messages.size());
  for (const auto& m : member_messages) texts.push_back(m.dump());
  const std::string kept = records_until(merge_message);
  const std::string expiry = mark_expiry ? std::to_string(*mark_expiry) : std::string();
  std::vector<std::string_view> args{n, merge_text, kept, registration, due, expiry};
  for (const auto& t : texts) args.push_back(t);
  const std::string mark = waiter_key(chord_id);
  auto c = pool_.acquire(until);
  send_family([&] { c->eval(enqueue_chord_script(), {stream_key_, meta, done, leases_key_, mark}, args); });
  return registration;
}

std::vector<JobLease> RedisBroker::renew_due_leases(RedisConnection& c, std::size_t most) {
  RedisReply r = c.eval(renew_leases_script(), {leases_key_},
                        {std::to_string(now_ms()), std::to_string(std::max<std::size_t>(1, most))});
  std::vector<JobLease> due;
  for (std::size_t i = 0; r.is_array() && i < r.size(); ++i) {
    if (auto lease = lease_of_registration(std::string(reply_str(r.at(i))))) due.push_back(std::move(*lease));
  }
  return due;
}

std::optional<std::string> RedisBroker::read_success_text_in_parts(RedisConnection& c, const std::string& key,
                                                                   std::string_view first) {
  if (!first.starts_with(kSuccessHead)) return std::nullopt;
  const auto size = static_cast<std::size_t>(std::max<long long>(0, c.checked({"STRLEN", key}).integer()));
  if (size < first.size()) return std::nullopt;
  std::string text;
  text.reserve(size - kSuccessHead.size());
  text.append(first.substr(kSuccessHead.size()));
  for (std::size_t from = first.size(); from < size; from += kPartedReadBytes) {
    const std::size_t to = std::min(size, from + kPartedReadBytes);  // bytes [from, to)
    RedisReply part = c.checked({"GETRANGE", key, std::to_string(from), std::to_string(to - 1)});
    if (part.str().size() != to - from) return std::nullopt;
    text.append(part.str());
  }
  if (text.empty() || text.back() != '}') return std::nullopt;
  text.pop_back();
  if (static_cast<std::size_t>(c.checked({"STRLEN", key}).integer()) != size) return std::nullopt;
  return text;
}

std::optional<TaskOutcome> RedisBroker::read_result(const std::string& id, bool as_text, Until until) {
  auto c = pool_.acquire(until);
  const std::string key = result_key(id);
  RedisReply r;
  if (as_text) {
    // The record's first part, which is all of it unless it is large (no record reads as ""): a
    // large success is read on in parts straight into its text, so the whole record never sits
    // in a reply beside it.
    r = c->checked({"GETRANGE", key, "0", std::to_string(kPartedReadBytes - 1)});
    if (r.str().empty()) return std::nullopt;
    if (r.str().size() == kPartedReadBytes) {
      if (auto text = read_success_text_in_parts(*c, key, r.str())) {
        TaskOutcome o;
        o.state = TaskState::Success;
        o.result_text = std::move(*text);
        return o;
      }
      r = c->checked({"GET", key});  // no success's record: read whole, as below
    }
  } else {
    r = c->checked({"GET", key});
  }
  if (r.is_nil()) return std::nullopt;
  // A success is stored as its head and the value's text (see finish): the value is cut out.
  if (const std::string_view record = r.str(); as_text && record.size() > kSuccessHead.size() + 1 &&
                                               record.substr(0, kSuccessHead.size()) == kSuccessHead &&
                                               record.back() == '}') {
    TaskOutcome o;
    o.state = TaskState::Success;
    o.result_text = std::string(record.substr(kSuccessHead.size(), record.size() - kSuccessHead.size() - 1));
    return o;
  }
  Json j;
  try {
    j = vaxo_json::parse_large(r.str());
  } catch (const std::exception&) {
    j = Json(Json::value_t::discarded);
  }
  if (j.is_discarded() || !j.is_object())
    throw vaxo_core::ServiceUnavailableError("Malformed job result in Redis for " + id);
  return outcome_from_json(std::move(j));
}

std::vector<std::string> RedisBroker::ping(double timeout_seconds, std::chrono::milliseconds bound) {
  std::vector<std::string> replies;
  const std::string ping_id = new_task_id();
  const std::string key = pong_key(ping_id);
  auto c = pool_.acquire(std::chrono::steady_clock::now() + bound +
                         std::chrono::milliseconds(std::llround(std::max(0.001, timeout_seconds) * 1000)));
  RedisReply listeners = c->checked({"PUBLISH", control_channel_, ping_id});
  if (listeners.integer() == 0) return replies;  // no worker is subscribed
  char timeout_text[32];
  std::snprintf(timeout_text, sizeof timeout_text, "%.3f", std::max(0.001, timeout_seconds));
  RedisReply r = c->checked({"BLPOP", key, timeout_text});
  if (r.is_array() && r.size() == 2) {
    replies.emplace_back(reply_str(r.at(1)));
    RedisReply rest = c->checked({"LRANGE", key, "0", "-1"});
    for (std::size_t i = 0; i < rest.size(); ++i) replies.emplace_back(reply_str(rest.at(i)));
  }
  c->checked({"DEL", key});
  return replies;
}

void RedisBroker::ensure_group(RedisConnection& c) {
  RedisReply r = c.command({"XGROUP", "CREATE", stream_key_, kGroup, "0", "MKSTREAM"});
  if (r.is_error() && r.str().substr(0, 9) != "BUSYGROUP")
    throw vaxo_core::InfrastructureError("Redis error: " + std::string(r.str()));
}

std::optional<Delivery> RedisBroker::parse_entry(const redisReply* entry) {
  // [id, [field, value, ...]] ; the fields are nil for an entry deleted meanwhile.
  if (entry == nullptr || entry->type != REDIS_REPLY_ARRAY || entry->elements < 2)
    return std::nullopt;
  Delivery d;
  d.entry_id = std::string(reply_str(entry->element[0]));
  const redisReply* fields = entry->element[1];
  if (fields != nullptr && fields->type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i + 1 < fields->elements; i += 2) {
      if (reply_str(fields->element[i]) == "m") d.text = std::string(reply_str(fields->element[i + 1]));
    }
  }
  d.message = vaxo_json::parse_or_discarded(d.text);
  if (d.message.is_discarded() || !d.message.is_object()) d.message = Json();
  return d;
}

std::optional<Delivery> RedisBroker::read(RedisConnection& c, const std::string& consumer,
                                          std::chrono::milliseconds block) {
  const std::string block_ms = std::to_string(block.count());
  RedisReply r = c.command({"XREADGROUP", "GROUP", kGroup, consumer, "COUNT", "1", "BLOCK",
                            block_ms, "STREAMS", stream_key_, ">"});
  if (r.is_error()) {
    if (r.str().substr(0, 7) == "NOGROUP") {
      ensure_group(c);
      return std::nullopt;
    }
    throw vaxo_core::InfrastructureError("Redis error: " + std::string(r.str()));
  }
  if (!r.is_array() || r.size() == 0) return std::nullopt;
  const redisReply* stream = r.at(0);
  if (stream == nullptr || stream->type != REDIS_REPLY_ARRAY || stream->elements < 2)
    return std::nullopt;
  const redisReply* entries = stream->element[1];
  if (entries == nullptr || entries->type != REDIS_REPLY_ARRAY || entries->elements == 0)
    return std::nullopt;
  return parse_entry(entries->element[0]);
}

std::vector<Delivery> RedisBroker::autoclaim(RedisConnection& c, const std::string& consumer,
                                             std::size_t count) {
  std::vector<Delivery> out;
  const auto idle_ms = static_cast<long long>(std::llround(options_.visibility_timeout_seconds * 1000));
  const std::string idle = std::to_string(std::max<long long>(1, idle_ms));
  const std::string n = std::to_string(std::max<std::size_t>(1, count));
  RedisReply r = c.command(
      {"XAUTOCLAIM", stream_key_, kGroup, consumer, idle, "0-0", "COUNT", n});
  if (r.is_error()) {
    if (r.str().substr(0, 7) == "NOGROUP") {
      ensure_group(c);
      return out;
    }
    throw vaxo_core::InfrastructureError("Redis error: " + std::string(r.str()));
  }
  if (!r.is_array() || r.size() < 2) return out;
  const redisReply* entries = r.at(1);
  if (entries == nullptr || entries->type != REDIS_REPLY_ARRAY) return out;
  for (std::size_t i = 0; i < entries->elements; ++i) {
    const redisReply* e = entries->element[i];
    if (reply_is_nil(e)) continue;
    if (auto d = parse_entry(e)) out.push_back(std::move(*d));
  }
  // The claim counted as a delivery; XPENDING tells the count: [[id, consumer, idle, count]].
  for (auto& d : out) {
    RedisReply p = c.checked({"XPENDING", stream_key_, kGroup, d.entry_id, d.entry_id, "1"});
    if (p.is_array() && p.size() == 1) {
      const redisReply* info = p.at(0);
      if (info != nullptr && info->type == REDIS_REPLY_ARRAY && info->elements >= 4 &&
          info->element[3]->type == REDIS_REPLY_INTEGER)
        d.deliveries = info->element[3]->integer;
    }
  }
  return out;
}

void RedisBroker::refresh(RedisConnection& c, const std::string& consumer,
                          const std::vector<std::string>& entry_ids) {
  if (entry_ids.empty()) return;
  std::vector<std::string_view> args{"XCLAIM", stream_key_, kGroup, consumer, "0"};
  for (const auto& id : entry_ids) args.push_back(id);
  args.push_back("JUSTID");
  c.checked(args);
}

long long RedisBroker::move_due(RedisConnection& c) {
  const std::string now = std::to_string(now_ms());
  RedisReply r = c.eval(move_due_script(), {delayed_key_, stream_key_}, {now, "100"});
  return r.integer();
}

RedisBroker::Written RedisBroker::written(const Delivery& d, TaskOutcome&& outcome) {
  if (outcome.state == TaskState::Success && outcome.result_text) {
    // The job's own text is what is stored: a member's as it is, a record made around it, in
    // place when the job left the room for the record's head and tail.
    Written w;
    const auto chord = d.message.find("chord");
    w.member = chord != d.message.end() && chord->is_object();
    w.text = std::move(*outcome.result_text);
    outcome.result_text.reset();
    if (!w.member) {
      if (w.text.capacity() - w.text.size() > kSuccessHead.size()) {
        w.text.insert(0, kSuccessHead);
      } else {
        std::string record;
        record.reserve(kSuccessHead.size() + w.text.size() + 1);
        record.append(kSuccessHead).append(w.text);
        w.text = std::move(record);
      }
      w.text.push_back('}');
    }
    return w;
  }
  const TaskOutcome held = std::move(outcome);  // freed when this returns: the text is what is kept
  return written(d, held);
}

RedisBroker::Written RedisBroker::written(const Delivery& d, const TaskOutcome& outcome) {
  // A success's value is written once and, where a record is kept, spliced into it: the
  // record's text is outcome_to_json(outcome).dump() without a copy of the value or a second
  // writing of it.
  Written w;
  w.failed = outcome.state != TaskState::Success;
  const auto chord = d.message.find("chord");
  w.member = chord != d.message.end() && chord->is_object();
  if (w.failed) {
    w.text = outcome_to_json(outcome).dump();
  } else if (outcome.result_text) {
    w.text = w.member ? *outcome.result_text : std::string(kSuccessHead) + *outcome.result_text + "}";
  } else if (w.member) {
    w.text = vaxo_json::dump(outcome.result);
  } else {
    w.text = kSuccessHead;
    vaxo_json::dump(outcome.result, w.text);
    w.text.push_back('}');
  }
  return w;
}

std::optional<JobLease> RedisBroker::finish(RedisConnection& c, const Delivery& d, const TaskOutcome& outcome) {
  return finish(c, d, written(d, outcome));
}

std::optional<JobLease> RedisBroker::finish(RedisConnection& c, const Delivery& d, const Written& w) {
  // The family's lease, when this outcome ends the family: a merge's or a single job's, or a
  // member's failure.
  const auto lease_field = d.message.find("lease");
  std::string registration;
  std::optional<JobLease> ended;
  if (lease_field != d.message.end() && lease_field->is_string() && (!w.member || w.failed)) {
    registration = lease_field->get<std::string>();
    ended = lease_of_registration(registration);
  }
  // Large values travel as plain command arguments, never through a script, so that Redis does
  // not copy them into and out of its script engine. A family's result is written once: a
  // revoked family's ("given up") stays whatever its job still hands in, and a finish sent again
  // on a fresh connection changes nothing.
  const std::string result = result_key(d.message.value("id", ""));
  if (!w.member) {
    std::vector<std::vector<std::string_view>> commands{{"SET", result, w.text, "EX", ttl_, "NX"},
                                                        {"XACK", stream_key_, kGroup, d.entry_id},
                                                        {"XDEL", stream_key_, d.entry_id}};
    if (!registration.empty()) commands.push_back({"ZREM", leases_key_, registration});
    c.transaction(commands);
    return ended;
  }
  const Json& chord = d.message["chord"];
  const std::string chord_id = chord.value("id", "");
  const std::string meta = chord_key(chord_id);
  const std::string results = meta + ":results";
  const std::string done = meta + ":done";
  if (w.failed) {
    const std::string kept = records_until(d.message);
    c.eval(fail_member_script(),
           {stream_key_, result, meta, done, result_key(chord_id), leases_key_, revoked_key(chord_id)},
           {kGroup, d.entry_id, w.text, ttl_, registration, kept});
    return ended;
  }
  // A member's success is kept only among its chord's results, where its merge reads it: a
  // member's own id is never handed to a caller, so a record under it would be read by no one.
  // The counting script goes by its text: Redis keeps it compiled, and a server that has
  // forgotten it (restarted, flushed) needs nothing loaded first.
  const std::string index = std::to_string(chord.value("index", 0));
  const std::string kept = records_until(d.message);
  c.transaction({{"HSET", results, index, w.text},
                 {"PEXPIREAT", results, kept},
                 {"XACK", stream_key_, kGroup, d.entry_id},
                 {"XDEL", stream_key_, d.entry_id},
                 {"EVAL", count_member_script().text, "4", stream_key_, meta, results, done, kept}});
  return std::nullopt;
}

void RedisBroker::schedule_retry(RedisConnection& c, const Delivery& d, const Json& next_message,
                                 double countdown_seconds) {
  const std::string text = next_message.dump();
  std::string due;
  if (countdown_seconds > 0) due = std::to_string(now_ms() + std::llround(countdown_seconds * 1000));
  c.eval(retry_script(), {stream_key_, delayed_key_}, {kGroup, d.entry_id, text, due});
}

Json RedisBroker::chord_results(RedisConnection& c, const std::string& chord_id) {
  const std::string meta = chord_key(chord_id);
  const std::string results_key = meta + ":results";
  RedisReply n_reply = c.checked({"HGET", meta, "n"});
  std::size_t n = 0;
  if (!n_reply.is_nil()) {
    n = static_cast<std::size_t>(std::stoull(std::string(n_reply.str())));
  } else {
    n = static_cast<std::size_t>(c.checked({"HLEN", results_key}).integer());
  }
  // Read a batch at a time, each batch's texts together (on several threads when large), so
  // that the texts of one batch at most sit beside the values read.
  constexpr std::size_t kBatch = 16;
  Json results = Json::array();
  results.get_ref<Json::array_t&>().reserve(n);
  for (std::size_t start = 0; start < n; start += kBatch) {
    const std::size_t end = std::min(n, start + kBatch);
    std::vector<std::string> indexes;
    indexes.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) indexes.push_back(std::to_string(i));
    std::vector<std::string_view> args{"HMGET", results_key};
    for (const auto& index : indexes) args.push_back(index);
    RedisReply batch = c.checked(args);
    std::vector<std::string_view> texts;
    texts.reserve(indexes.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (reply_is_nil(batch.at(i))) break;
      texts.push_back(reply_str(batch.at(i)));
    }
    if (texts.size() != indexes.size())
      throw vaxo_core::ServiceUnavailableError("The results of chord " + chord_id + " are no longer in Redis");
    for (auto& value : vaxo_json::parse_each_or_discarded(texts)) {
      results.push_back(value.is_discarded() ? Json() : std::move(value));
    }
  }
  return results;
}

void RedisBroker::forget_idle_consumers(RedisConnection& c, std::chrono::milliseconds idle) {
  RedisReply r = c.command({"XINFO", "CONSUMERS", stream_key_, kGroup});
  if (!r.is_array()) return;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const redisReply* info = r.at(i);
    if (info == nullptr || info->type != REDIS_REPLY_ARRAY) continue;
    std::string name;
    long long pending = -1, idle_ms = -1;
    for (std::size_t k = 0; k + 1 < info->elements; k += 2) {
      const std::string_view field = reply_str(info->element[k]);
      const redisReply* v = info->element[k + 1];
      if (field == "name") name = std::string(reply_str(v));
      else if (field == "pending" && v->type == REDIS_REPLY_INTEGER) pending = v->integer;
      else if (field == "idle" && v->type == REDIS_REPLY_INTEGER) idle_ms = v->integer;
    }
    if (!name.empty() && pending == 0 && idle_ms > idle.count())
      c.command({"XGROUP", "DELCONSUMER", stream_key_, kGroup, name});
  }
}

void RedisBroker::answer_ping(RedisConnection& c, const std::string& ping_id,
                              const std::string& worker) {
  const std::string key = pong_key(ping_id);
  c.checked({"RPUSH", key, worker});
  c.checked({"EXPIRE", key, "30"});
}

ChordPlaces RedisBroker::chord_places(const Json& merge_message) {
  const auto it = merge_message.find("places");
  if (it == merge_message.end()) return {};
  if (!it->is_array()) throw std::invalid_argument("The merge's places are no list");
  ChordPlaces places;
  places.reserve(it->size());
  for (const Json& place : *it) {
    if (!place.is_number_unsigned()) throw std::invalid_argument("The merge's places are no list of indexes");
    places.push_back(place.get<std::size_t>());
  }
  return places;
}

ChordMemberTexts::ChordMemberTexts(RedisBroker& broker, RedisConnection& c, const std::string& chord_id,
                                   ChordPlaces places)
    : broker_(broker),
      chord_id_(chord_id),
      results_key_(broker.chord_key(chord_id) + ":results"),
      places_(std::move(places)) {
  RedisReply n_reply = c.checked({"HGET", broker.chord_key(chord_id), "n"});
  if (!n_reply.is_nil()) {
    size_ = static_cast<std::size_t>(std::stoull(std::string(n_reply.str())));
  } else {
    size_ = static_cast<std::size_t>(c.checked({"HLEN", results_key_}).integer());
  }
  // Every member is there before the merge starts, as when they are read all at once.
  constexpr std::size_t kBatch = 256;
  for (std::size_t start = 0; start < size_; start += kBatch) {
    std::vector<std::string> indexes;
    for (std::size_t i = start; i < std::min(size_, start + kBatch); ++i) indexes.push_back(std::to_string(i));
    std::vector<std::vector<std::string_view>> checks;
    checks.reserve(indexes.size());
    for (const auto& index : indexes) checks.push_back({"HEXISTS", results_key_, index});
    RedisReply found = c.transaction(checks);
    for (std::size_t i = 0; i < found.size(); ++i) {
      const redisReply* one = found.at(i);
      if (one == nullptr || one->type != REDIS_REPLY_INTEGER || one->integer != 1)
        throw vaxo_core::ServiceUnavailableError("The results of chord " + chord_id_ + " are no longer in Redis");
    }
  }
  for (const std::size_t place : places_) {
    if (place >= size_) throw std::invalid_argument("A chord place names no member of chord " + chord_id_);
  }
  if (!places_.empty()) last_place_ = last_places(places_, size_);
}

MemberResult ChordMemberTexts::next() {
  if (next_ >= size()) throw std::out_of_range("No further member result");
  const std::size_t place = next_++;
  const std::size_t member = places_.empty() ? place : places_[place];
  const bool again_later = !places_.empty() && last_place_[member] != place;
  // The same member as at the place before: its reply is still here.
  if (member == current_member_) return MemberResult{current_.str(), false, nullptr};
  if (const auto held = held_.find(member); held != held_.end()) {
    if (again_later) return MemberResult{held->second.str(), false, nullptr};
    // Its last place: the reply leaves the kept ones (the previous member's goes now).
    current_ = std::move(held->second);
    current_member_ = member;
    held_bytes_ -= current_.str().size();
    held_.erase(held);
    return MemberResult{current_.str(), false, nullptr};
  }
  current_ = RedisReply();  // the previous member's text goes before the next is read
  current_member_ = kNoMember;
  auto c = broker_.pool().acquire();
  RedisReply reply = c->checked({"HGET", results_key_, std::to_string(member)});
  if (reply.is_nil())
    throw vaxo_core::ServiceUnavailableError("The results of chord " + chord_id_ + " are no longer in Redis");
  const std::size_t bytes = reply.str().size();
  if (again_later && held_bytes_ + bytes <= kHeldBytes) {
    held_bytes_ += bytes;
    return MemberResult{held_.emplace(member, std::move(reply)).first->second.str(), false, nullptr};
  }
  current_ = std::move(reply);
  current_member_ = member;
  return MemberResult{current_.str(), false, nullptr};
}

}  // namespace vaxo_tasks
