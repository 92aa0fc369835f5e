#include "vaxo_core/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/text.h"

namespace vaxo_core {

namespace {
std::mutex g_mutex;
std::atomic<spdlog::level::level_enum> g_level{spdlog::level::info};

// Byte length of the character at `i` that would break a log line or steer a terminal: C0
// controls and DEL (1), C1 controls U+0080..U+009F (2), U+2028 and U+2029 (3); 0 for others.
std::size_t control_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto last = static_cast<unsigned char>(s[i + 2]);
    if (last == 0xA8 || last == 0xA9) return 3;
  }
  return 0;
}

// `text` with its control characters escaped.
std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = control_length(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (n == 1) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
    } else if (n == 2) {
      const auto code = static_cast<unsigned char>(text[i + 1]);  // U+0080..U+009F
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 15];
    } else {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    }
    i += n;
  }
  return out;
}

// The standard line layout of spdlog, with the message's control characters escaped first.
class EscapingFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    std::string clipped;
    if (text.size() > kMaxLogMessageBytes) {
      std::size_t cut = kMaxLogMessageBytes;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
      clipped.append(text.substr(0, cut)).append("... (").append(std::to_string(text.size())).append(" bytes)");
      text = clipped;
    }
    std::size_t i = 0;
    while (i < text.size() && control_length(text, i) == 0) ++i;
    if (i == text.size()) {
      if (clipped.empty()) {
        inner_->format(msg, dest);
        return;
      }
      spdlog::details::log_msg copy = msg;
      copy.payload = spdlog::string_view_t(clipped.data(), clipped.size());
      inner_->format(copy, dest);
      return;
    }
    std::string escaped = escape_log_text(text);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    inner_->format(copy, dest);
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<EscapingFormatter>(); }

 private:
  std::unique_ptr<spdlog::formatter> inner_ = std::make_unique<spdlog::pattern_formatter>();
};

// Every logger, those made later included, writes through the escaping formatter, and to
// standard error: spdlog's default logger (which writes to standard output) is replaced by one
// on standard error, so that a command's standard output carries only what it prints as its
// result and every log line is in one stream.
void install_escaping_formatter() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto fallback = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    fallback->set_level(g_level.load());
    spdlog::set_default_logger(std::move(fallback));
    spdlog::set_formatter(std::make_unique<EscapingFormatter>());
  });
}

// Installed before main, so that lines of the default logger are escaped and on standard error
// from the start.
[[maybe_unused]] const bool g_escaping_installed = (install_escaping_formatter(), true);

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  if (auto existing = spdlog::get(name)) return existing;
  install_escaping_formatter();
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
  else throw ConfigurationError("Setting VAXO_LOG_LEVEL must be one of trace, debug, info, warn (or warning), error, critical, off");
  install_escaping_formatter();
  std::lock_guard lock(g_mutex);
  g_level = level;
  spdlog::set_level(level);
}

}  // namespace vaxo_core
