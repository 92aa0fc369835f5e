#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "vaxo/arguments.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <iostream>

namespace vaxo {

Arguments::Arguments(const std::vector<std::string>& args, const std::vector<OptionSpec>& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      positional_.push_back(arg);
      continue;
    }
    const auto eq = arg.find('=');
    // Only the name is ever quoted: a value (an API key) stays out of messages.
    const std::string name = arg.substr(0, eq);
    const auto option = std::find_if(options.begin(), options.end(), [&](const OptionSpec& o) { return o.name == name; });
    if (option == options.end()) throw ArgumentError("unknown option " + name);
    if (!option->takes_value) {
      if (eq != std::string::npos) throw ArgumentError(name + " takes no value");
      flags_.insert(name);
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
      value = args[++i];  // an option after it means this one was given no value
    }
    if (value.empty()) throw ArgumentError(name + " needs a value");
    values_[name] = std::move(value);
  }
}

std::optional<std::string> Arguments::value(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool Arguments::flag(const std::string& name) const { return flags_.count(name) > 0; }

long long whole_number_argument(const std::string& option, const std::string& text, long long min, long long max) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < min || n > max)
    throw ArgumentError(option + " must be a number from " + std::to_string(min) + " to " + std::to_string(max));
  return n;
}

unsigned short port_argument(const std::string& text) {
  try {
    return static_cast<unsigned short>(whole_number_argument("--port", text, 0, 65535));
  } catch (const ArgumentError&) {
    throw ArgumentError("--port must be a number from 1 to 65535 (or 0 for a free port)");
  }
}

std::string listen_address_argument(const std::string& text) {
  if (text == "localhost") return "127.0.0.1";
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  if (ec) throw ArgumentError("--host must be an IP address (such as 127.0.0.1, 0.0.0.0 or ::1) or localhost");
  return text;
}

int refuse(const std::string& command, const std::string& message, const std::string& usage) {
  std::cerr << "vaxo " << command << ": " << message << "\n" << usage;
  if (!usage.empty() && usage.back() != '\n') std::cerr << "\n";
  return 2;
}

}  // namespace vaxo
