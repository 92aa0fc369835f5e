#pragma once
// The Redis side of the task queue. Keys, all under the queue's prefix P:
//   P:queue                 stream of jobs (one field "m": the job message, JSON), group "workers"
//   P:delayed               sorted set of job messages waiting for their retry, by due time (ms)
//   P:result:<id>           a finished job's outcome, JSON, with the result lifetime (a chord
//                           member's only when it failed: its value goes to its chord's results)
//   P:chord:<id>            hash {n, merge}: a chord's size and its merge message
//   P:chord:<id>:results    hash index -> member result (JSON)
//   P:chord:<id>:done       set once the merge was queued or the chord failed
//   P:leases                sorted set of the leases of queued families (job_lease.h), by the
//                           time of their next renewal (ms)
//   P:revoked:<family>      set when the family's caller gave up on it (TaskApp::revoke) or a
//                           member failed it; a family is named by its chord's id or its single
//                           job's id.
//   P:waiter:<family>       the mark of a waited family's caller (waiter_marks.h): written with
//                           the family, renewed by the caller's server to an expiry on Redis'
//                           clock, deleted when the caller gives up; a job of the family runs
//                           only while it lives.
//   P:control               channel on which callers ping the workers
//   P:pong:<ping id>        list of the workers that answered one ping
// The family's records (the chord's hashes and markers, the revoked marker) live until its start
// deadline and the queue's hard time limit have passed, the result lifetime at least: every job
// of the family that may still start or run finds them (record_until).
// A job message: {"id", "task", "args", "retries", "chord": {"id", "index"} (members),
// "chord_results": true (merges), "places": the group index of each of a merge's inputs (a
// chord that names places, ChordPlaces), "lease": its family's lease registration (job_lease.h),
// "waited": true (a waited family's), "queued_at": when its family was queued and "start_by":
// the latest its jobs may start (ms since the epoch, both; a retry keeps them)}.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/redis.h"
#include "vaxo_tasks/job_lease.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_tasks {

// The queue talks to Redis through the shared connection layer.
using vaxo_core::RedisConnection;
using vaxo_core::RedisPool;
using vaxo_core::RedisReply;
using vaxo_core::reply_is_nil;
using vaxo_core::reply_str;

// Redis failed after a family was sent to it: it may have been queued (in part).
class EnqueueUncertain : public vaxo_core::InfrastructureError {
 public:
  using InfrastructureError::InfrastructureError;
};

// One job taken from the stream.
struct Delivery {
  std::string entry_id;  // the stream entry, acknowledged when done
  std::string text;      // the raw message
  Json message;
  long long deliveries = 1;  // times taken by a worker, this time included (Redis' count)
};

class RedisBroker {
 public:
  RedisBroker(const TaskQueueOptions& options);

  static constexpr const char* kGroup = "workers";
  // Connections of the callers' pool (queueing, results, pings) open at once in one process;
  // workers' threads keep connections of their own.
  static constexpr std::size_t kPoolSize = 16;

  const TaskQueueOptions& options() const { return options_; }
  RedisPool& pool() { return pool_; }
  const std::string& stream_key() const { return stream_key_; }
  const std::string& delayed_key() const { return delayed_key_; }
  const std::string& leases_key() const { return leases_key_; }
  const std::string& control_channel() const { return control_channel_; }
  std::string result_key(const std::string& id) const { return prefix_ + ":result:" + id; }
  std::string chord_key(const std::string& id) const { return prefix_ + ":chord:" + id; }
  std::string pong_key(const std::string& ping_id) const { return prefix_ + ":pong:" + ping_id; }
  std::string revoked_key(const std::string& family) const { return prefix_ + ":revoked:" + family; }
  std::string waiter_key(const std::string& family) const { return prefix_ + ":waiter:" + family; }
  // The family a job message belongs to: its chord's id for a member, else its own id (a merge's
  // id is its chord's).
  static std::string family_of(const Json& message);

  // What a caller's Redis calls are bounded by: the wait for a connection, the connect and
  // every read and write end by then.
  using Until = std::optional<std::chrono::steady_clock::time_point>;

  // Sets when the message's family was queued and the latest its jobs may start (now and the
  // start deadline, unless set already).
  void stamp(Json& message) const;
  // Callers. With a lease, the messages carry it and it is registered in the same step; the
  // registration is returned ("" without a lease), and written to `registration` before Redis is
  // asked. With `mark_expiry` (ms on Redis' clock), the family is a waited one: its messages say
  // so and its waiter mark is written in the same step. Throws InfrastructureError when Redis
  // cannot be reached (nothing was sent), and EnqueueUncertain when it fails once the family was
  // sent.
  std::string enqueue(Json message, const JobLease* lease = nullptr, std::string* registration = nullptr,
                      std::optional<long long> mark_expiry = std::nullopt, Until until = std::nullopt);
  std::string enqueue_chord(const std::string& chord_id, Json merge_message, std::vector<Json> member_messages,
                            const JobLease* lease = nullptr, std::string* registration = nullptr,
                            std::optional<long long> mark_expiry = std::nullopt, Until until = std::nullopt);
  // Ends a family its caller gave up on, in one step: its waiter mark is deleted and, unless its
  // result is there already (then false, nothing else changes), its result is recorded as
  // `record` (an outcome's text), the family is marked revoked until `keep_until` (ms since the
  // epoch), its lease registration (may be "") unregistered and, for a chord, its merge barred
  // from being queued.
  bool revoke(const std::string& family, bool chord, const std::string& registration, const std::string& record,
              long long keep_until, Until until = std::nullopt);
  // A finished job's outcome; with `as_text`, a success's value stays the text it was stored as
  // (`result_text`).
  std::optional<TaskOutcome> read_result(const std::string& id, bool as_text = false, Until until = std::nullopt);
  // Each Redis call of a ping ends within `bound` past its wait.
  std::vector<std::string> ping(double timeout_seconds, std::chrono::milliseconds bound = std::chrono::seconds(30));

  // Redis' clock (ms since the epoch) at the local time `at`, as the last reading of it shows it:
  // never ahead of it (the reading is taken as made when its answer came). A reading older than
  // 10 s is taken again first (one TIME, bounded by `until`). Throws what Redis throws.
  long long redis_clock_at(std::chrono::steady_clock::time_point at, Until until = std::nullopt);
  // Notes a reading of Redis' clock (its TIME answer) that came at `answered`.
  void note_redis_clock(const RedisReply& time, std::chrono::steady_clock::time_point answered);
  // Gives each waiter mark its new expiry (ms on Redis' clock; a mark that is gone stays gone) in
  // one round trip, which reads Redis' clock too.
  void renew_marks(const std::vector<std::pair<std::string, long long>>& marks, Until until);
  // The time until which the family's records are kept: its start deadline, with the queue's hard
  // time limit and a minute to spare, the result lifetime from now at least (ms since the epoch).
  long long record_until(long long start_by) const;

  // Workers: each call takes the connection of the calling thread.
  void ensure_group(RedisConnection& c);
  std::optional<Delivery> read(RedisConnection& c, const std::string& consumer,
                               std::chrono::milliseconds block);
  // Takes jobs that have been idle for the visibility time-out from dead consumers, with how
  // often each has been taken now.
  std::vector<Delivery> autoclaim(RedisConnection& c, const std::string& consumer,
                                  std::size_t count);
  // Whether a job of its family may run: not when the family was revoked, nor, for a waited
  // family, once its waiter mark is gone; a waited family's job may run until `until`: the send
  // time of the read and the mark's remaining life, which is never later than the mark's end.
  struct Permit {
    bool revoked = false;
    bool waited = false;
    std::optional<std::chrono::steady_clock::time_point> until;  // a waited family's
    bool allows() const { return !revoked && (!waited || until.has_value()); }
  };
  // The permits of the messages' families (one round trip for all of them).
  std::vector<Permit> permits(RedisConnection& c, const std::vector<const Json*>& messages);
  // The latest a job of the message's family may start (ms since the epoch): its "start_by", or
  // for a message without one its "queued_at" and this process's start deadline.
  long long start_by(const Json& message) const;
  // Whether the message's family is past its start deadline: its job is not to start.
  bool outlived(const Json& message) const;
  // Acknowledges and deletes a job of a revoked family without recording anything, and
  // unregisters its lease: returned, for the caller to remove its entry.
  std::optional<JobLease> drop(RedisConnection& c, const Delivery& d);
  // Resets the idle time of jobs this worker is still running.
  void refresh(RedisConnection& c, const std::string& consumer,
               const std::vector<std::string>& entry_ids);
  // Moves retries that are due into the stream; returns how many.
  long long move_due(RedisConnection& c);
  // An outcome as it is stored: a success's record (a chord member's: its value) or a
  // failure's, as text.
  struct Written {
    bool failed = false;
    bool member = false;
    std::string text;
  };
  // The outcome written as text; the moved form frees the value once written, before the text
  // goes to Redis.
  Written written(const Delivery& d, const TaskOutcome& outcome);
  Written written(const Delivery& d, TaskOutcome&& outcome);
  // Records the outcome, acknowledges the entry and counts a chord member. When the outcome ends
  // the job's family (its merge or single job finished, or a member failed), its lease is
  // unregistered in the same step and returned: the caller removes its entry. A family's result
  // is written once: one already there (a revoked family's "given up") stays.
  std::optional<JobLease> finish(RedisConnection& c, const Delivery& d, const TaskOutcome& outcome);
  std::optional<JobLease> finish(RedisConnection& c, const Delivery& d, const Written& outcome);
  // The registered leases whose renewal is due (at most `most`), each now due again a third of
  // its lifetime later; leases past the time they may be renewed until are unregistered.
  std::vector<JobLease> renew_due_leases(RedisConnection& c, std::size_t most);
  // Hands the job to its next run and acknowledges the entry.
  void schedule_retry(RedisConnection& c, const Delivery& d, const Json& next_message,
                      double countdown_seconds);
  // The results of a chord's members in group order, for its merge.
  Json chord_results(RedisConnection& c, const std::string& chord_id);
  // The places a merge message names (empty for none). Throws std::invalid_argument for a
  // "places" member that is no list of indexes.
  static ChordPlaces chord_places(const Json& merge_message);
  // (A merge that reads them one at a time uses ChordMemberTexts.)
  // Forgets consumers of stopped workers: no pending job and idle for more than `idle`.
  void forget_idle_consumers(RedisConnection& c, std::chrono::milliseconds idle);
  // Answers a ping.
  void answer_ping(RedisConnection& c, const std::string& ping_id, const std::string& worker);

  // A record this long or longer is read in parts when its text is asked for (read_result).
  static constexpr std::size_t kPartedReadBytes = std::size_t{4} << 20;

  static Json outcome_to_json(const TaskOutcome& o);
  static TaskOutcome outcome_from_json(const Json& j);
  static TaskOutcome outcome_from_json(Json&& j);  // the result moved out of `j`

 private:
  std::optional<Delivery> parse_entry(const redisReply* entry);
  // Puts the lease's registration into the message and returns it.
  std::string register_lease(Json& message, const JobLease& lease) const;
  // The message's record_until, as text.
  std::string records_until(const Json& message) const;
  // The time of a new lease's first renewal (ms), as text.
  static std::string first_renewal(const JobLease& lease);
  // A success's value text of the record under `key`, whose first kPartedReadBytes are `first`,
  // the rest read in parts of kPartedReadBytes; none when the record is no success's or changed
  // meanwhile.
  std::optional<std::string> read_success_text_in_parts(RedisConnection& c, const std::string& key,
                                                        std::string_view first);
  TaskQueueOptions options_;
  std::string prefix_;
  std::string stream_key_;
  std::string delayed_key_;
  std::string leases_key_;
  std::string control_channel_;
  std::string ttl_;
  RedisPool pool_;
  mutable std::mutex clock_mutex_;
  std::optional<long long> redis_ms_;  // the last reading of Redis' clock
  std::chrono::steady_clock::time_point redis_read_at_{};  // when its answer came
};

// A chord's member results read from Redis one at a time, for a merge registered with
// `members_one_by_one`: only the member being read is held (as Redis' reply), a member named at
// several places read again at each. Texts from Redis are outside input: they come unchecked
// (MemberResult::checked false).
class ChordMemberTexts : public MemberResults {
 public:
  // Checks that every member's result is there: ServiceUnavailableError "The results of chord
  // <id> are no longer in Redis" otherwise, as chord_results fails; and that every place names
  // a member (std::invalid_argument).
  ChordMemberTexts(RedisBroker& broker, RedisConnection& c, const std::string& chord_id, ChordPlaces places = {});
  std::size_t size() const override { return places_.empty() ? size_ : places_.size(); }
  MemberResult next() override;
  // Read again from Redis, one at a time as before.
  bool rewindable() const override { return true; }
  void rewind() override {
    current_ = RedisReply();
    current_member_ = kNoMember;
    held_.clear();
    held_bytes_ = 0;
    next_ = 0;
  }

 private:
  static constexpr std::size_t kNoMember = static_cast<std::size_t>(-1);
  // Texts of members named again at a later place, kept (up to this many bytes in all) so that a
  // member named at many places is read from Redis once rather than at each.
  static constexpr std::size_t kHeldBytes = std::size_t{16} << 20;

  RedisBroker& broker_;
  std::string chord_id_;
  std::string results_key_;
  std::size_t size_ = 0;  // members
  ChordPlaces places_;
  std::vector<std::size_t> last_place_;  // of each member, with places
  std::size_t next_ = 0;
  RedisReply current_;
  std::size_t current_member_ = kNoMember;  // whose text current_ is
  std::unordered_map<std::size_t, RedisReply> held_;
  std::size_t held_bytes_ = 0;
};

}  // namespace vaxo_tasks
