#pragma once
// Named loggers on spdlog, writing to standard error. Never log secrets.
//
// Every log line goes to standard error, spdlog's default logger (`spdlog::info(...)`) and its
// clones included: standard output is left to what a command prints as its result.
// Every logged message, whatever the logger (spdlog's default logger and its clones included),
// is written on one line: control characters in it appear escaped (\r, \n, \t, \xNN for other
// C0 controls and DEL, \u0080..\u009f, \u2028, \u2029), so that outside text cannot forge lines;
// and a message longer than kMaxLogMessageBytes keeps its first bytes followed by
// "... (N bytes)", so that an id or an answer of megabytes quoted in a message cannot make
// megabyte lines.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vaxo_core {

inline constexpr std::size_t kMaxLogMessageBytes = 2048;

class ConfigService;

// The logger of that name, made on first use at the process's log level.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);
// Sets the level of every logger from VAXO_LOG_LEVEL (debug, info, warning, error, critical,
// off; default info). An unknown level is a ConfigurationError naming the setting.
void configure_logging(const ConfigService& config);

}  // namespace vaxo_core
