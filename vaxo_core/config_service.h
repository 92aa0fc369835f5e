#pragma once
// Settings: the process environment first, then an optional settings file of KEY=VALUE lines.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vaxo_core {

class ConfigService {
 public:
  ConfigService() = default;
  // Reads KEY=VALUE lines ("#" comments, blank lines, optional quotes, an optional "export "
  // and a UTF-8 byte order mark at the start); throws ConfigurationError naming the file (and
  // the line) when it is a folder, cannot be read or is malformed.
  explicit ConfigService(const std::filesystem::path& settings_file);

  // The value of `key`: the environment wins, then the settings file, then `default_value`.
  std::string get_string(const std::string& key, const std::string& default_value = "") const;
  std::optional<std::string> get_optional(const std::string& key) const;
  // Integer and boolean settings; a malformed value throws ConfigurationError naming the key.
  long long get_int(const std::string& key, long long default_value) const;
  bool get_bool(const std::string& key, bool default_value) const;

  // The settings of a program run: the environment, plus the file named by VAXO_SETTINGS_FILE
  // when that is set.
  static std::shared_ptr<ConfigService> load_default();

  // For tests and the host program: values that take the place of the settings file.
  void set_override(const std::string& key, const std::string& value);
  // The names the settings file (and the overrides) give, in order.
  std::vector<std::string> file_keys() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string> file_values_;
};

}  // namespace vaxo_core
