// vaxo worker [--concurrency N] [--data-dir D]: runs background jobs taken from the task queue in
// Redis (VAXO_REDIS_URL) until SIGTERM or SIGINT, then finishes its running jobs and exits 0.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "vaxo/arguments.h"
#include "vaxo/commands.h"
#include "vaxo/known_settings.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/data_files.h"
#include "vaxo_core/database.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/host.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/store_keys.h"
#include "vaxo_core/text.h"
#include "vaxo_process/cpus.h"
#include "vaxo_server_plugins/background_task/tasks.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker.h"

namespace vaxo {

namespace {

constexpr const char* kUsage = "usage: vaxo worker [--concurrency N] [--data-dir D]";

// The most jobs one worker runs at once (--concurrency, VAXO_WORKER_CONCURRENCY).
constexpr long long kMaxConcurrency = 1024;

// The worker's encryption key (VAXO_ENCRYPTION_KEY, else the key file of its data folder), which
// must open the credentials that requests hand to its jobs. Checked against the store when the
// worker has one (VAXO_DATABASE_URL, else an SQLite store in its data folder) as `vaxo serve`
// checks it; without one it can only say so. The worker never makes a store: one missing where
// the folder's token secret says there was one is refused as `vaxo serve` refuses it.
std::shared_ptr<vaxo_core::EncryptionManager> checked_encryption(const vaxo_core::ConfigService& config,
                                                                 const std::filesystem::path& dir) {
  const vaxo_core::FoundKey found = vaxo_core::find_encryption_key(config, dir);
  const std::string url(vaxo_core::trim(config.get_string("VAXO_DATABASE_URL")));
  const std::filesystem::path sqlite_store = dir / "vaxo.db";
  const auto new_store_check = vaxo_core::new_store_check(dir);
  std::error_code ec;
  const bool store_there = std::filesystem::exists(sqlite_store, ec);
  if (url.empty() && !store_there) new_store_check(true);
  if (!url.empty() || store_there) {
    vaxo_core::StoreOptions options;
    options.before_new_store = [&](bool missing) {
      new_store_check(missing);
      throw vaxo_core::ConfigurationError("The store " + sqlite_store.string() + (missing ? " is gone" : " is empty") +
                                          "; vaxo worker makes no store: start vaxo serve on this data folder first");
    };
    vaxo_core::Database store(url.empty() ? sqlite_store.string() : url, 1, "VAXO_DATABASE_URL", std::move(options));
    return std::make_shared<vaxo_core::EncryptionManager>(vaxo_core::EncryptionManager::from_key(
        vaxo_core::settle_store_key(store, vaxo_core::kEncryptionKey, found, vaxo_core::integrations_of(store))));
  }
  auto log = vaxo_core::get_logger("vaxo.worker");
  std::string key;
  if (found.key) {
    key = *found.key;
  } else {
    key = vaxo_core::load_or_create_secret_file(dir, std::string(vaxo_core::kEncryptionKey.file_name),
                                                vaxo_core::EncryptionManager::kKeySize);
    log->warn("Made a new encryption key {}", found.file.string());
  }
  log->warn("No store to check the encryption key of {} against (VAXO_DATABASE_URL is not set and there is no {}): "
            "jobs can read the credentials that requests hand them only if every vaxo serve uses this same key",
            found.origin(vaxo_core::kEncryptionKey), sqlite_store.string());
  return std::make_shared<vaxo_core::EncryptionManager>(vaxo_core::EncryptionManager::from_key(key));
}

}  // namespace

int run_worker(const std::vector<std::string>& args) {
  if (asks_for_help(args)) {
    std::cout << kUsage << "\n" << kSettingsHelp;
    return 0;
  }
  if (asks_for_version(args)) return print_version();
  std::optional<int> concurrency;
  std::optional<std::string> data_dir;
  try {
    const Arguments given(args, {{"--concurrency"}, {"--data-dir"}});
    if (!given.positional().empty()) throw ArgumentError("unexpected argument " + given.positional().front());
    if (auto n = given.value("--concurrency"))
      concurrency = static_cast<int>(whole_number_argument("--concurrency", *n, 1, kMaxConcurrency));
    data_dir = given.value("--data-dir");
  } catch (const ArgumentError& e) {
    return refuse("worker", e.what(), kUsage);
  }

  try {
    auto config = load_checked_settings();
    auto options = vaxo_tasks::TaskQueueOptions::from_config(*config);
    if (!options.redis_url) {
      std::cerr << "vaxo worker: VAXO_REDIS_URL is not set; the worker takes its jobs from Redis "
                   "and needs it\n";
      return 1;
    }
    if (!concurrency) {
      // As many jobs as the CPUs this process may use (its affinity mask and cgroup quota).
      const auto fallback = static_cast<long long>(std::min<std::size_t>(vaxo_process::usable_cpus(), kMaxConcurrency));
      const long long n = config->get_int("VAXO_WORKER_CONCURRENCY", fallback);
      if (n < 1 || n > kMaxConcurrency)
        throw vaxo_core::ConfigurationError("Setting VAXO_WORKER_CONCURRENCY must be between 1 and 1024");
      concurrency = static_cast<int>(n);
    }
    const std::filesystem::path dir = data_dir ? std::filesystem::path(*data_dir) : vaxo_core::default_data_dir(*config);
    vaxo_core::create_private_directory(dir);  // it may hold the key file
    vaxo_core::remove_abandoned_aside_files(dir);
    auto encryption = checked_encryption(*config, dir);  // before anything connects to Redis

    auto app = std::make_shared<vaxo_tasks::TaskApp>(options, vaxo_core::make_cache_service(*config),
                                                     config);
    app->encryption_manager = std::move(encryption);
    vaxo_server_plugins::background_task::apply_plugin_task_settings(*config);
    vaxo_server_plugins::background_task::register_plugin_tasks(app->registry());
    vaxo_tasks::set_current_app(app);
    const int rc = vaxo_tasks::run_worker_until_signal(*app, vaxo_tasks::WorkerOptions{*concurrency, {}});
    vaxo_tasks::set_current_app(nullptr);
    return rc;
  } catch (const std::exception& e) {
    std::cerr << "vaxo worker: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vaxo

