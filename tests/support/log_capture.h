#pragma once
// Collects what one logger writes while the capture lives, at debug level and above.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

#include "vaxo_core/logging.h"

namespace vaxo_test {

class LogCapture {
 public:
  // `name`: the logger (vaxo_core::get_logger); empty for spdlog's default logger. `pattern`: how
  // each line is written ("%v" the message alone, "%l %v" with its level).
  explicit LogCapture(const std::string& name = "", const std::string& pattern = "%v")
      : logger_(name.empty() ? spdlog::default_logger() : vaxo_core::get_logger(name)),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)),
        level_(logger_->level()) {
    sink_->set_pattern(pattern);
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  // How often `part` occurs in what was written.
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    const std::string all = text();
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace vaxo_test
