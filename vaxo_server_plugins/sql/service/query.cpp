#include "vaxo_server_plugins/sql/service/query.h"

#include <malloc.h>
#include <soci/soci.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <set>
#include <string_view>

#include "vaxo_server_plugins/sql/service/rows.h"
#include "vaxo_server_plugins/sql/service/url.h"

namespace vaxo_server_plugins::sql::service {
namespace {

// How long this program waits past the statement time-out for the server's own time-out
// error before it gives up on the connection.
constexpr std::chrono::seconds kServerGrace{2};

// Answers from this size on leave memory behind in the allocator once they are freed.
constexpr std::size_t kLargeAnswerBytes = std::size_t{32} * 1024 * 1024;

// Gives memory freed after large answers back to the system (glibc keeps freed memory that is
// not at the top of its heap). A large answer is freed only once it has been written to the
// client, some time after the query returned: a thread of its own trims every few seconds
// during the minute after the last large answer, and sleeps otherwise.
void trim_memory_soon() {
  using clock = std::chrono::steady_clock;
  struct Trimmer {
    std::mutex mutex;
    std::condition_variable wake;
    clock::time_point until{};
  };
  static Trimmer* trimmer = [] {
    auto* t = new Trimmer;  // lives as long as the process, like its thread
    std::thread([t] {
      std::unique_lock lock(t->mutex);
      while (true) {
        t->wake.wait(lock, [t] { return clock::now() < t->until; });
        t->wake.wait_for(lock, std::chrono::seconds(5));
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
      }
    }).detach();
    return t;
  }();
  {
    std::lock_guard lock(trimmer->mutex);
    trimmer->until = clock::now() + std::chrono::minutes(1);
  }
  trimmer->wake.notify_one();
}

Json run(soci::session& session, Backend backend, const std::string& query, const std::optional<Json>& variables,
         std::size_t& answer_bytes) {
  const bool has_values = variables && variables->is_object() && !variables->empty();
  std::vector<detail::ParameterUse> uses;
  if (query.find(':') != std::string::npos) uses = detail::find_parameters(query);
  // Every name the text uses needs a value: SQLite would otherwise run the statement with
  // NULL in its place. Values for names the text does not use are ignored.
  std::set<std::string_view> missing;  // reported in name order
  for (const auto& use : uses)
    if (!has_values || !variables->contains(use.name)) missing.insert(use.name);
  if (!missing.empty())
    throw DatabaseError("A value is required for bind parameter '" + std::string(*missing.begin()) + "'");
  static const Json no_values = Json::object();
  const Json& values = has_values ? *variables : no_values;

  detail::Limits limits;
  limits.timeout = statement_timeout();
  // SQLite runs in this process: its deadline is the time-out itself.
  limits.deadline = std::chrono::steady_clock::now() + limits.timeout +
                    (backend == Backend::sqlite ? std::chrono::seconds(0) : kServerGrace);
  limits.max_bytes = max_result_bytes();
  Json result;
  switch (backend) {
    case Backend::postgresql:
      result = detail::run_postgresql(session, query, uses, values, limits);
      break;
    case Backend::mysql:
      result = detail::run_mysql(session, query, uses, values, limits);
      break;
    case Backend::sqlite:
      result = detail::run_sqlite(session, query, uses, values, limits);
      break;
  }
  answer_bytes = limits.answer_bytes;
  return result;
}

}  // namespace

Json query_sql(const std::string& db_url_string, const std::string& query, const std::optional<Json>& variables,
               const DatabaseOwner* owner) {
  if (db_url_string.empty() || query.empty()) throw std::invalid_argument("Database URL and query must be provided");

  std::string password;
  try {
    const std::string safe_url = SqlUrlService::build_safe_url(db_url_string);
    ConnectionTarget target = resolve_connection(safe_url, owner);
    password = target.password;
    Json result;
    {
      // Every statement stands alone: no transaction is opened, so each change is committed
      // by the database as it runs (autocommit) and the reported count is what persists.
      std::unique_ptr<soci::session> session = open_session(target);
      std::size_t answer_bytes = 0;
      result = run(*session, target.backend, query, variables, answer_bytes);
      if (answer_bytes >= kLargeAnswerBytes) trim_memory_soon();
    }
    return result;
  } catch (const DatabaseError& e) {
    std::throw_with_nested(DatabaseError("Database error: " + scrub(e.what(), password)));
  } catch (const soci::soci_error& e) {
    std::throw_with_nested(DatabaseError("Database error: " + scrub(e.get_error_message(), password)));
  } catch (const vaxo_core::ValueError&) {
    // The answer's size limit, with its own message; the rows read so far are freed.
    trim_memory_soon();
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument("Query execution error: " + scrub(e.what(), password)));
  }
}

}  // namespace vaxo_server_plugins::sql::service
