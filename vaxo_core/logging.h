#pragma once
// Named loggers on spdlog, writing to standard error. Never log secrets.
//
// Every logged message, whatever the logger (spdlog's default logger and its clones included),
// is written on one line: control characters in it appear escaped (\r, \n, \t, \xNN for other
// C0 controls and DEL, \u0080..\u009f, \u2028, \u2029), so that outside text cannot forge lines.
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
