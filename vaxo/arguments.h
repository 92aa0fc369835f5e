#pragma once
// The command-line reader of the commands: options as "--name value" or "--name=value", flags
// as "--name", everything else positional. A refused argument is an ArgumentError whose message
// names it and what it takes ("unknown option --prot", "--port must be a number from 1 to
// 65535"), never a value it was given; the command prints it in one line before its usage and
// exits 2 (`refuse`).
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vaxo {

class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string name;  // "--port"
  bool takes_value = true;
};

class Arguments {
 public:
  // Reads `args` against the options a command takes; throws ArgumentError for an unknown
  // option, an option without its value (an empty one, or another option in its place), a
  // flag given a value.
  Arguments(const std::vector<std::string>& args, const std::vector<OptionSpec>& options);

  // The value of an option (the last one given), or nothing.
  std::optional<std::string> value(const std::string& name) const;
  bool flag(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
  std::vector<std::string> positional_;
};

// A whole number from `min` to `max` given to `option`; ArgumentError "<option> must be a
// number from <min> to <max>" otherwise.
long long whole_number_argument(const std::string& option, const std::string& text, long long min, long long max);

// The port of "--port": 1 to 65535, or 0 for a free port the system picks.
unsigned short port_argument(const std::string& text);

// The address `vaxo serve --host` listens on: an IPv4 or IPv6 address, or "localhost" (which
// listens on 127.0.0.1). ArgumentError otherwise.
std::string listen_address_argument(const std::string& text);

// Prints "vaxo <command>: <message>" and the usage on standard error; gives the exit code 2.
int refuse(const std::string& command, const std::string& message, const std::string& usage);

}  // namespace vaxo
