#include "vaxo_core/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <mutex>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/text.h"

namespace vaxo_core {

namespace {
std::mutex g_mutex;
std::atomic<spdlog::level::level_enum> g_level{spdlog::level::info};
}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(g_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::stderr_color_mt(name);
  logger->set_level(g_level.load());
  return logger;
}

void configure_logging(const ConfigService& config) {
  std::string text = ascii_lower(trim(config.get_string("VAXO_LOG_LEVEL", "info")));
  if (text == "warn") text = "warning";
  spdlog::level::level_enum level;
  if (text == "debug") level = spdlog::level::debug;
  else if (text == "trace") level = spdlog::level::trace;
  else if (text == "info") level = spdlog::level::info;
  else if (text == "warning") level = spdlog::level::warn;
  else if (text == "error") level = spdlog::level::err;
  else if (text == "critical") level = spdlog::level::critical;
  else if (text == "off") level = spdlog::level::off;
  else throw ConfigurationError("Setting VAXO_LOG_LEVEL must be one of debug, info, warning, error, critical, off");
  std::lock_guard lock(g_mutex);
  g_level = level;
  spdlog::set_level(level);
}

}  // namespace vaxo_core
