#pragma once
// Every setting of the program (the table of docs/settings.md), with the kind of value it takes,
// and the checks that `vaxo serve`, `vaxo worker` and `vaxo admin` make at start: a malformed
// value stops the start naming the setting (never its value), and a name that looks like a
// setting but is none (a misspelling) is warned about with the nearest known name. Each setting
// is still read where it is used; this table only checks what those readers will find.
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/config_service.h"

namespace vaxo {

// The page that describes every setting, as the commands' help and a refused setting name it.
inline constexpr const char* kSettingsPage = "docs/settings.md";
// The lines of `vaxo serve --help` and `vaxo worker --help` after the usage.
inline constexpr const char* kSettingsHelp =
    "Settings (VAXO_DATA_DIR, VAXO_DATABASE_URL, VAXO_REDIS_URL, ...) come from the environment, then\n"
    "from the file that VAXO_SETTINGS_FILE names; docs/settings.md describes each one.\n";

enum class SettingKind {
  text,          // any text (names, keys, secrets, paths, comma-separated lists)
  integer,       // a whole number within [min, max]
  seconds,       // a number of seconds (fractions allowed) above 0, or from 0 when min is 0
  boolean,       // true/false, 1/0, yes/no, on/off (any case)
  choice,        // one of `choices` (any case)
  choice_list,   // comma-separated names of `choices` (any case), blanks around them ignored
  http_url,      // an absolute http:// or https:// URL with a host
  redis_url,     // redis://[[user]:password@]host[:port][/db] (vaxo_core/redis.h)
  database_url,  // postgresql:// (or postgres://) URL, or sqlite:PATH
  json_object,   // the text of a JSON object
  key,           // base64 (or base64url) of from min to max bytes, as the key files hold
};

// Where the readers of a setting look for it.
enum class SettingSource {
  settings,     // the environment, then the settings file
  environment,  // the process environment alone
  // the plug-ins read it from both, the MCP Google sign-in from the environment alone
  environment_for_sign_in,
};

struct KnownSetting {
  std::string_view name;
  SettingKind kind = SettingKind::text;
  long long min = 0;  // integer: lowest value; seconds: 0 allows 0; text: fewest characters when set
  long long max = LLONG_MAX;
  std::vector<std::string_view> choices{};
  SettingSource source = SettingSource::settings;
  bool may_be_empty = true;       // an empty value stands for the default
};

// The table, in the order of docs/settings.md.
const std::vector<KnownSetting>& known_settings();
// The entry of `name`; nullptr for a name that is no setting.
const KnownSetting* find_setting(std::string_view name);

// Throws vaxo_core::ConfigurationError naming the first setting whose value (from the
// environment, else the settings file; a setting read from the environment alone, from there
// alone) its readers would refuse or silently replace by the default. The message names the
// setting and what it takes, never the value given.
void check_settings(const vaxo_core::ConfigService& config);

// A name given in the environment or the settings file that is no setting but looks like one,
// with what it may have meant: the option of a command it stands for (VAXO_PORT: "--port of
// vaxo serve"), else the known setting nearest to it when that is close (at most one edit in
// three characters of the name given, as optimal-string-alignment distance counts them).
struct UnknownSetting {
  std::string name;
  std::string nearest;  // empty: no setting is close
  std::string option;   // empty: no option
  bool in_environment = false;  // else in the settings file
};
// In the settings file: every name with the prefix of a known setting (VAXO_, GITHUB_,
// GOOGLE_, ...). In the environment, which other programs share: every VAXO_ name but those of
// the build and test scripts (VAXO_BUILD_*, VAXO_TEST_*, VAXO_BENCH_*), and a name of another
// known prefix only when it is within two edits of a known setting (GITHUB_REF is not taken
// for a misspelling).
std::vector<UnknownSetting> unknown_settings(const vaxo_core::ConfigService& config);
// One warning for each (logger "vaxo.settings").
void warn_about_unknown_settings(const vaxo_core::ConfigService& config);

// The edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The settings of a command's start: the environment and VAXO_SETTINGS_FILE, the log level
// applied, every value checked (check_settings) and unknown names warned about. Throws
// vaxo_core::ConfigurationError for a settings file that cannot be read or a malformed value,
// its message ending with the page that describes the settings (kSettingsPage).
std::shared_ptr<vaxo_core::ConfigService> load_checked_settings();

}  // namespace vaxo
