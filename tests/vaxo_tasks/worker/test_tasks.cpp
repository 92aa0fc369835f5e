/*
 * Fills a registry with small tasks steered by their JSON arguments: they sleep, fail, retry,
 * abort or report what they saw. A test can follow a run through its JSON result and through lines
 * appended to a mark file, which remain even when the run never returns a result. Process ids in
 * results and marks tell which process ran a task. The summing tasks read results shaped like
 * those of test.echo, so the two must change together.
 */
#include "vaxo_tasks/worker/test_tasks.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_http/client.h"

namespace vaxo_tasks_test {

using vaxo_tasks::Json;

namespace {

// O_APPEND places each write at the current end of the file, and the newline goes out in the same
// write as the line, so worker processes sharing a mark file do not overwrite each other's lines.
// A failed open throws and so fails the calling task.
void append_line(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

void register_test_tasks(vaxo_tasks::TaskRegistry& registry) {
  registry.add("test.lease", [](vaxo_tasks::TaskContext& ctx, const Json& args) {
    if (!ctx.app.cache_service) throw std::runtime_error("no cache service");
    const auto entry = ctx.app.cache_service->get(args.at("key").get<std::string>());
    if (!entry) throw std::runtime_error("The lease entry is gone");
    // Sleeping after the read means an absent key fails at once, without the delay.
    if (int ms = args.value("sleep_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (args.value("fail", false)) throw std::runtime_error("failed on purpose");
    return Json{{"value", *entry}};
  });

  registry.add("test.echo", [](vaxo_tasks::TaskContext&, const Json& args) {
    // Marked before the sleep, so a test can see that the task has started while it is still
    // running.
    if (args.contains("mark_file")) append_line(args["mark_file"].get<std::string>(), std::to_string(getpid()));
    if (int ms = args.value("sleep_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Json{{"value", args.value("value", Json())}, {"pid", static_cast<long long>(getpid())}};
  });

  registry.add(
      "test.flaky",
      [](vaxo_tasks::TaskContext& ctx, const Json& args) {
        // With fail_times 2, the runs with retries 0 and 1 ask for another try and the run with
        // retries 2 returns attempts 3.
        if (ctx.retries < args.value("fail_times", 0)) ctx.retry("flaky failure");
        return Json{{"attempts", ctx.retries + 1}};
      },
      vaxo_tasks::RetryPolicy{3, 0.05});

  // The body only throws, so without the explicit return type the lambda would return void.
  registry.add("test.fail", [](vaxo_tasks::TaskContext&, const Json& args) -> Json {
    if (args.value("unavailable", false)) throw vaxo_core::InfrastructureError(args.value("message", "failed"));
    throw vaxo_core::NotFoundException(args.value("message", "failed"));
  });

  registry.add("test.sum", [](vaxo_tasks::TaskContext&, const Json& args) {
    const Json& results = args.at(0);
    long long sum = 0;
    Json values = Json::array();
    // A set drops repeats and sorts: results from processes 12, 10 and 12 give [10, 12], so its
    // size is the number of distinct processes.
    std::set<long long> pids;
    for (const auto& r : results) {
      // Given [{"value": 2, "pid": 10}, 3], the sum is 5, the values are [2, 3] and the pids [10].
      // An object without "value" throws.
      const Json v = r.is_object() ? r.at("value") : r;
      sum += v.get<long long>();
      values.push_back(v);
      if (r.is_object() && r.contains("pid")) pids.insert(r["pid"].get<long long>());
    }
    if (args.size() > 1 && args[1].contains("mark_file")) append_line(args[1]["mark_file"].get<std::string>(), "merge");
    Json pid_list = Json::array();
    for (auto p : pids) pid_list.push_back(p);
    return Json{{"sum", sum}, {"values", values}, {"pids", pid_list}};
  });

  registry.add(
      "test.sum_each",
      [](vaxo_tasks::TaskContext& ctx, const Json& args) -> Json {
        if (ctx.member_results == nullptr) throw std::invalid_argument("no member results");
        // The members must come through the context alone, so their place in the arguments has to
        // hold null.
        if (!args.at(0).is_null()) throw std::invalid_argument("the results are in the arguments too");
        long long sum = 0;
        Json values = Json::array();
        Json forms = Json::array();
        for (std::size_t i = 0, n = ctx.member_results->size(); i < n; ++i) {
          const vaxo_tasks::MemberResult member = ctx.member_results->next();
          // A member arrives either already parsed or as text to parse here; the parsed value
          // takes precedence.
          const Json result = member.value != nullptr ? *member.value : Json::parse(member.text);
          forms.push_back(member.value != nullptr ? "value" : member.checked ? "checked text" : "text");
          const Json v = result.is_object() ? result.at("value") : result;
          sum += v.get<long long>();
          values.push_back(v);
        }
        std::string text = Json{{"sum", sum}, {"values", values}, {"forms", forms}}.dump();
        // Reserved before the hand-over, so the record can grow around the text without a
        // reallocation.
        text.reserve(text.size() + vaxo_tasks::kResultTextRoom);
        ctx.set_result_text(std::move(text));
        // Differs from the text handed over, so a test would notice if this were stored instead.
        return Json("ignored");
      },
      vaxo_tasks::RetryPolicy{}, vaxo_tasks::TaskOptions{.members_one_by_one = true});

  registry.add("test.text", [](vaxo_tasks::TaskContext& ctx, const Json& args) -> Json {
    const auto bytes = args.value("bytes", std::size_t{0});
    std::string text = R"({"value":")";
    // The 2 leaves space for the closing quote and brace. For bytes 15, the 10-byte opening gets
    // "abc" and the ending makes 15; below 12 the value is empty and the text stays 12 bytes long.
    for (std::size_t i = 0; text.size() + 2 < bytes; ++i) text.push_back(static_cast<char>('a' + i % 26));
    text += "\"}";
    if (args.value("room", true)) text.reserve(text.size() + vaxo_tasks::kResultTextRoom);
    ctx.set_result_text(std::move(text));
    return Json("ignored");
  });

  // Sleeps through both of its limits without a single check.
  registry.add(
      "test.stuck",
      [](vaxo_tasks::TaskContext&, const Json& args) {
        const std::string marks = args.value("mark_file", "");
        if (!marks.empty()) append_line(marks, std::to_string(getpid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(args.value("sleep_ms", 0)));
        // Reached only if the process outlives the whole sleep, so this line tells a finished run
        // from one stopped midway.
        if (!marks.empty()) append_line(marks, "end");
        return Json{{"value", "late"}};
      },
      vaxo_tasks::RetryPolicy{.soft_time_limit = 0.2, .time_limit = 0.4});

  // Goes through items, each under a guard that logs its error and goes on, then checks the
  // limit once more before it would store what it gathered.
  registry.add(
      "test.items",
      [](vaxo_tasks::TaskContext& ctx, const Json& args) {
        long long done = 0;
        for (int i = 0; i < args.value("items", 0); ++i) {
          try {
            ctx.check_soft_time_limit();
            std::this_thread::sleep_for(std::chrono::milliseconds(args.value("item_ms", 0)));
            if (args.contains("mark_file")) append_line(args["mark_file"].get<std::string>(), "item");
            // Counted last, so an item whose limit check or mark threw is left out of the total.
            ++done;
          } catch (const std::exception&) {
          }
        }
        // Outside the guard, so an error from this check leaves the task; inside the loop it would
        // be swallowed and a short count returned as success.
        ctx.check_soft_time_limit();
        return Json{{"done", done}};
      },
      vaxo_tasks::RetryPolicy{3, 0.01});

  registry.add("test.abort", [](vaxo_tasks::TaskContext&, const Json& args) -> Json {
    // Written first because abort ends the process without unwinding or returning a result.
    append_line(args.at("mark_file").get<std::string>(), std::to_string(getpid()));
    ::prctl(PR_SET_DUMPABLE, 0);  // no core file
    std::abort();
  });

  registry.add("test.calls", [](vaxo_tasks::TaskContext&, const Json& args) {
    if (args.contains("mark_file")) append_line(args["mark_file"].get<std::string>(), std::to_string(getpid()));
    const vaxo_http::Client client;
    const std::string url = args.at("url").get<std::string>();
    int made = 0;
    for (int i = 0; i < args.value("calls", 0); ++i) {
      // The gap falls between calls only: 3 calls with gap_ms 100 sleep twice, 200 ms in all.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(args.value("gap_ms", 0)));
      client.get(url);
      ++made;
    }
    return Json{{"calls", made}};
  });

  registry.add("test.services", [](vaxo_tasks::TaskContext& ctx, const Json& args) {
    const std::string key = args.at("key").get<std::string>();
    ctx.app.cache_service->set(key, args.at("value").get<std::string>(), 60);
    auto cached = ctx.app.cache_service->get(key);
    // A key that cannot be read back shows as JSON null, distinct from an empty string.
    return Json{{"cached", cached ? Json(*cached) : Json()},
                {"setting", ctx.app.config_service->get_string(args.at("setting").get<std::string>(), "")}};
  });
}

}  // namespace vaxo_tasks_test
