// vaxo serve [--host H] [--port P] [--data-dir D]: builds the host services and the HTTP
// application with the plug-ins, serves it until SIGINT or SIGTERM, then stops gracefully.
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "vaxo/arguments.h"
#include "vaxo/commands.h"
#include "vaxo/environment_settings.h"
#include "vaxo/known_settings.h"
#include "vaxo/plugins.h"
#include "vaxo_core/child_process.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/host.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/background_task/tasks.h"
#include "vaxo_server_plugins/common/callback_sender.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_web/server.h"

namespace vaxo {

namespace {

// Past the grace period (VAXO_SHUTDOWN_TIMEOUT) the server closes what is left and waits for
// its threads; this much more, and the process ends whatever still runs.
constexpr std::chrono::seconds kShutdownMargin{2};

// Requests that wait for background jobs, or run them in their own thread, are stopped this long
// before the grace period ends (half of it at most), so that they answer (503) and give their
// jobs up while the server still writes answers.
constexpr std::chrono::milliseconds kAnswerMargin{2000};

// How long the children left at the end are waited for once killed, at least (a killed child
// ends at once; its runner reaps it).
constexpr std::chrono::milliseconds kChildReapWait{500};

// Stops the requests' work with the task application at `when`, unless the requests have all
// ended before (`cancel`); its thread is joined on the way out.
class RequestStopper {
 public:
  RequestStopper(vaxo_tasks::TaskApp& app, std::chrono::steady_clock::time_point when)
      : thread_([this, &app, when] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_until(lock, when, [this] { return cancelled_; })) app.stop_requests();
        }) {}
  ~RequestStopper() { cancel(); }
  RequestStopper(const RequestStopper&) = delete;
  RequestStopper& operator=(const RequestStopper&) = delete;

  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  std::thread thread_;  // last: started once the rest is there
};

constexpr const char* kUsage = "usage: vaxo serve [--host 127.0.0.1] [--port 8000] [--data-dir ./var]";

struct ServeArgs {
  std::string host = "127.0.0.1";  // as given (the MCP checks know "localhost")
  std::string listen_address = "127.0.0.1";
  unsigned short port = 8000;
  std::optional<std::string> data_dir;
};

// Throws ArgumentError naming what is wrong.
ServeArgs parse_args(const std::vector<std::string>& args) {
  const Arguments given(args, {{"--host"}, {"--port"}, {"--data-dir"}});
  if (!given.positional().empty()) throw ArgumentError("unexpected argument " + given.positional().front());
  ServeArgs out;
  if (auto host = given.value("--host")) {
    out.listen_address = listen_address_argument(*host);
    out.host = *host;
  }
  if (auto port = given.value("--port")) out.port = port_argument(*port);
  out.data_dir = given.value("--data-dir");
  return out;
}

// The host application: the plug-ins' routes and the OpenAPI document.
std::shared_ptr<vaxo_web::App> build_app(const vaxo_core::HostServices& services, MountedPlugins& mounted,
                                         const std::string& listen_host) {
  auto app = std::make_shared<vaxo_web::App>("Vaxo", version());
  mounted = mount_plugins(*app, services, listen_host);
  app->enable_openapi("/openapi.json");
  return app;
}

// The margin by which the requests' work is stopped before a grace period ends.
std::chrono::steady_clock::duration answer_margin(std::chrono::steady_clock::duration grace) {
  return std::min<std::chrono::steady_clock::duration>(kAnswerMargin, grace / 2);
}

// How long a stop signal leaves the requests' work: the grace period less its answer margin.
std::chrono::steady_clock::duration stop_notice(std::chrono::steady_clock::duration grace) {
  return grace - answer_margin(grace);
}

// The task application of the server: the host's cache, settings and encryption, and every
// plug-in job. With VAXO_REDIS_URL the searches queue their jobs for `vaxo worker` processes
// when one answers; otherwise (and when none answers) they run them in the request. A waiting
// caller's mark lives no longer than the notice a stop gives the requests, so that a wait
// answers by the stop whatever Redis does.
std::shared_ptr<vaxo_tasks::TaskApp> make_task_app(const vaxo_core::HostServices& services,
                                                   std::chrono::steady_clock::duration grace) {
  auto queue = vaxo_tasks::TaskQueueOptions::from_config(*services.config);
  const double notice = std::chrono::duration<double>(stop_notice(grace)).count();
  queue.waiter_mark_seconds = std::min(queue.waiter_mark_seconds, std::max(0.1, notice));
  auto task_app = std::make_shared<vaxo_tasks::TaskApp>(queue, services.cache, services.config);
  task_app->encryption_manager = services.encryption_manager;
  vaxo_server_plugins::background_task::register_plugin_tasks(task_app->registry());
  vaxo_tasks::set_current_app(task_app);
  return task_app;
}

}  // namespace

int run_serve(const std::vector<std::string>& args) {
  if (asks_for_help(args)) {
    std::cout << kUsage << "\n" << kSettingsHelp;
    return 0;
  }
  if (asks_for_version(args)) return print_version();
  ServeArgs parsed;
  try {
    parsed = parse_args(args);
  } catch (const ArgumentError& e) {
    return refuse("serve", e.what(), kUsage);
  }
  std::shared_ptr<vaxo_core::ConfigService> config;
  try {
    config = load_checked_settings();
  } catch (const std::exception& e) {
    std::cerr << "vaxo serve: " << e.what() << "\n";
    return 1;
  }
  warn_about_environment_only_settings(*config);
  auto log = vaxo_core::get_logger("vaxo.serve");
  // Every connection holds a descriptor: the soft limit (often 1,024) is raised to the hard one.
  const std::size_t open_files = vaxo_web::raise_open_file_limit();

  const std::filesystem::path data_dir = parsed.data_dir ? std::filesystem::path(*parsed.data_dir)
                                                         : vaxo_core::default_data_dir(*config);
  vaxo_core::HostServices services;
  std::shared_ptr<vaxo_tasks::TaskApp> task_app;
  std::shared_ptr<vaxo_web::App> app;
  MountedPlugins mounted;
  vaxo_web::ServerOptions options;
  try {
    services = vaxo_core::make_host_services(config, data_dir);
    options = vaxo_web::ServerOptions::from_config(*config);
    task_app = make_task_app(services, options.shutdown_timeout);
    app = build_app(services, mounted, parsed.host);
  } catch (const std::exception& e) {
    std::cerr << "vaxo serve: " << e.what() << "\n";
    return 1;
  }
  options.host = parsed.listen_address;
  options.port = parsed.port;
  // One stop for all of a request's work: its waits for jobs, its runs of them, its outbound
  // calls, its children and its other waits end together at the stop margin.
  options.work_stop = task_app->requests_stop_flag();
  // No call of a request to Redis or the store outlasts the notice of a stop.
  vaxo_core::set_requests_stop_notice(stop_notice(options.shutdown_timeout));

  vaxo_web::Server server(app, options);
  try {
    server.start();
  } catch (const std::system_error& e) {
    std::cerr << "vaxo serve: " << e.what() << "\n";
    return 1;
  }
  log->info("Open-file limit {}, at most {} connections", open_files, server.max_connections());
  log->info("Vaxo listening on http://{}:{} (data folder {})", parsed.host, server.port(), data_dir.string());
  vaxo_web::Server::wait_for_signal();
  const auto grace_ends = std::chrono::steady_clock::now() + options.shutdown_timeout;
  // Requests in flight get the grace period; a handler that never returns must not keep the
  // process alive past it: the logs are flushed and the process ends.
  std::thread([grace = options.shutdown_timeout, log] {
    std::this_thread::sleep_for(grace + kShutdownMargin);
    log->error("shutdown: requests still running {} s after the signal; exiting now",
               std::chrono::duration_cast<std::chrono::seconds>(grace + kShutdownMargin).count());
    vaxo_core::kill_child_processes();  // with their process groups
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    ::_exit(1);
  }).detach();
  {
    const auto stop_at = grace_ends - answer_margin(options.shutdown_timeout);
    task_app->stop_requests_at(stop_at);  // no wait, nor its caller's mark, outlasts it
    vaxo_core::announce_requests_stop(stop_at);  // nor a request's call to Redis or the store
    RequestStopper stopper(*task_app, stop_at);
    server.stop();
  }
  task_app->stop_requests();
  // Every request has ended: a child still running (its runner's work was not stopped) goes
  // with its process group, and none starts again.
  if (!vaxo_core::stop_child_processes(std::max(grace_ends, std::chrono::steady_clock::now() + kChildReapWait)))
    log->error("shutdown: child processes were killed but not all reaped");
  // The callback deliveries the requests handed over get what is left of the grace period.
  vaxo_server_plugins::common::stop_callback_sender(std::max(
      std::chrono::milliseconds(0),
      std::chrono::duration_cast<std::chrono::milliseconds>(grace_ends - std::chrono::steady_clock::now())));
  log->info("Vaxo stopped");
  vaxo_tasks::set_current_app(nullptr);
  return 0;
}

}  // namespace vaxo
