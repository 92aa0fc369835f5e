#include "vaxo_tasks/worker/test_tasks.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"

namespace vaxo_tasks_test {

using vaxo_tasks::Json;

namespace {

void append_line(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

void register_test_tasks(vaxo_tasks::TaskRegistry& registry) {
  registry.add("test.echo", [](vaxo_tasks::TaskContext&, const Json& args) {
    if (args.contains("mark_file")) append_line(args["mark_file"].get<std::string>(), std::to_string(getpid()));
    if (int ms = args.value("sleep_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Json{{"value", args.value("value", Json())}, {"pid", static_cast<long long>(getpid())}};
  });

  registry.add(
      "test.flaky",
      [](vaxo_tasks::TaskContext& ctx, const Json& args) {
        if (ctx.retries < args.value("fail_times", 0)) ctx.retry("flaky failure");
        return Json{{"attempts", ctx.retries + 1}};
      },
      vaxo_tasks::RetryPolicy{3, 0.05});

  registry.add("test.fail", [](vaxo_tasks::TaskContext&, const Json& args) -> Json {
    throw vaxo_core::NotFoundException(args.value("message", "failed"));
  });

  registry.add("test.sum", [](vaxo_tasks::TaskContext&, const Json& args) {
    const Json& results = args.at(0);
    long long sum = 0;
    Json values = Json::array();
    std::set<long long> pids;
    for (const auto& r : results) {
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

  registry.add("test.services", [](vaxo_tasks::TaskContext& ctx, const Json& args) {
    const std::string key = args.at("key").get<std::string>();
    ctx.app.cache_service->set(key, args.at("value").get<std::string>(), 60);
    auto cached = ctx.app.cache_service->get(key);
    return Json{{"cached", cached ? Json(*cached) : Json()},
                {"setting", ctx.app.config_service->get_string(args.at("setting").get<std::string>(), "")}};
  });
}

}  // namespace vaxo_tasks_test
