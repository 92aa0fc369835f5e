/*
 * Parses KEY=VALUE lines into a map once, at construction, and answers typed lookups from the
 * process environment and that map. Every getter goes through get_optional, so the order of
 * precedence is decided in one place. The map is shared between threads: lookups take the mutex
 * shared, set_override takes it exclusively.
 */
#include "vaxo_core/config_service.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/setting_values.h"
#include "vaxo_core/text.h"

namespace vaxo_core {

ConfigService::ConfigService(const std::filesystem::path& settings_file) {
  std::error_code ec;
  // A folder opens as a stream that reads nothing: refused, rather than read as no settings.
  if (std::filesystem::is_directory(settings_file, ec))
    throw ConfigurationError("The settings file " + settings_file.string() + " is a folder (VAXO_SETTINGS_FILE)");
  std::ifstream in(settings_file);
  if (!in) throw ConfigurationError("Cannot read the settings file " + settings_file.string());
  std::string line;
  // Counts skipped lines too, so an error names the line an editor shows.
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string_view text = line;
    // A byte order mark, as some editors save UTF-8, is no part of the first key.
    if (number == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    text = trim(text);
    // Only a leading "#" starts a comment: in KEY=a # b the value is "a # b".
    if (text.empty() || text.front() == '#') continue;
    if (text.rfind("export ", 0) == 0) text = trim(text.substr(7));
    // The first "=" splits the line, so "export KEY=a=b" gives the key KEY and the value "a=b".
    auto eq = text.find('=');
    if (eq == std::string_view::npos || trim(text.substr(0, eq)).empty()) {
      throw ConfigurationError("Malformed line " + std::to_string(number) + " in the settings file " +
                               settings_file.string() + " (expected KEY=VALUE)");
    }
    std::string key(trim(text.substr(0, eq)));
    std::string_view value = trim(text.substr(eq + 1));
    // The length check keeps a lone quote from serving as both ends; one matching pair is removed.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A key given twice keeps its last value.
    file_values_[key] = std::string(value);
  }
  // getline stops alike at the end and on a read error; without this check a partly read file
  // would pass as complete.
  if (in.bad()) throw ConfigurationError("Cannot read the settings file " + settings_file.string());
}

std::vector<std::string> ConfigService::file_keys() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(file_values_.size());
  for (const auto& [key, value] : file_values_) keys.push_back(key);
  return keys;
}

// A variable set to nothing still hides the file's value; get_int and get_bool then return their
// default, get_string the empty text.
std::optional<std::string> ConfigService::get_optional(const std::string& key) const {
  // As the start-up check reads it: blanks around a value are no part of it (the settings
  // file's values are read so already).
  if (const char* env = std::getenv(key.c_str())) return std::string(setting_text(env));
  std::shared_lock lock(mutex_);
  auto it = file_values_.find(key);
  if (it != file_values_.end()) return std::string(setting_text(it->second));
  return std::nullopt;
}

std::string ConfigService::get_string(const std::string& key, const std::string& default_value) const {
  auto value = get_optional(key);
  return value ? *value : default_value;
}

long long ConfigService::get_int(const std::string& key, long long default_value) const {
  auto value = get_optional(key);
  if (!value || value->empty()) return default_value;
  const auto n = read_whole_number(*value);
  if (!n) throw ConfigurationError("Setting " + key + " must be an integer");
  return *n;
}

bool ConfigService::get_bool(const std::string& key, bool default_value) const {
  auto value = get_optional(key);
  if (!value || value->empty()) return default_value;
  // Tests whether a boolean was read, not its value, so "false" is returned rather than refused.
  if (const auto b = read_boolean(*value)) return *b;
  throw ConfigurationError("Setting " + key + " must be a boolean (true/false)");
}

// Replaces the file's value only: an environment variable of the same name still wins.
void ConfigService::set_override(const std::string& key, const std::string& value) {
  std::unique_lock lock(mutex_);
  file_values_[key] = value;
}

}  // namespace vaxo_core

namespace vaxo_core {

std::shared_ptr<ConfigService> ConfigService::load_default() {
  // An empty variable counts as unset.
  if (const char* file = std::getenv("VAXO_SETTINGS_FILE"); file != nullptr && *file != '\0') {
    return std::make_shared<ConfigService>(std::filesystem::path(file));
  }
  return std::make_shared<ConfigService>();
}

}  // namespace vaxo_core
