#pragma once
// Named loggers on spdlog, writing to standard error. Never log secrets.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace vaxo_core {

class ConfigService;

// The logger of that name, made on first use at the process's log level.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);
// Sets the level of every logger from VAXO_LOG_LEVEL (debug, info, warning, error, critical,
// off; default info). An unknown level is a ConfigurationError naming the setting.
void configure_logging(const ConfigService& config);

}  // namespace vaxo_core
