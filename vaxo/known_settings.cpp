#include "vaxo/known_settings.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "vaxo_core/database.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/redis.h"
#include "vaxo_core/setting_values.h"
#include "vaxo_core/store_keys.h"
#include "vaxo_core/text.h"
#include "vaxo_http/url.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/sql/service/engine.h"

extern char** environ;

namespace vaxo {

namespace {

using vaxo_core::ConfigurationError;
using Kind = SettingKind;

KnownSetting text(std::string_view name) { return {name}; }
KnownSetting integer(std::string_view name, long long min, long long max = LLONG_MAX) {
  return {name, Kind::integer, min, max};
}
KnownSetting seconds(std::string_view name, long long min) { return {name, Kind::seconds, min}; }
KnownSetting boolean(std::string_view name) { return {name, Kind::boolean}; }
KnownSetting url(std::string_view name) { return {name, Kind::http_url}; }
KnownSetting choice(std::string_view name, std::vector<std::string_view> choices) {
  return {name, Kind::choice, 0, LLONG_MAX, std::move(choices)};
}
KnownSetting choice_list(std::string_view name, std::vector<std::string_view> choices) {
  return {name, Kind::choice_list, 0, LLONG_MAX, std::move(choices)};
}
KnownSetting environment_only(KnownSetting setting) {
  setting.source = SettingSource::environment;
  return setting;
}
KnownSetting environment_for_sign_in(KnownSetting setting) {
  setting.source = SettingSource::environment_for_sign_in;
  return setting;
}
KnownSetting not_empty(KnownSetting setting) {
  setting.may_be_empty = false;
  return setting;
}

// The prefixes of the known settings; a name with one of them is taken for an attempt at one.
constexpr std::string_view kPrefixes[] = {"VAXO_",   "GITHUB_", "GOOGLE_",           "TWITTER_", "PELORA_",
                                          "E2B_",    "CODE_INTERPRETER_",           "ACIDEV_",  "CURSOR_",
                                          "ALLOWED_"};
// Variables of the build and test scripts, which share the environment of the programs they run.
constexpr std::string_view kScriptPrefixes[] = {"VAXO_BUILD_", "VAXO_TEST_", "VAXO_BENCH_"};
// How far a name of the environment with another program's prefix may be from a setting to be
// taken for a misspelling of it.
constexpr std::size_t kEnvironmentEdits = 2;
// Names taken for settings that are options of a command instead.
constexpr struct {
  std::string_view name, option;
} kCommandOptions[] = {{"VAXO_PORT", "--port of vaxo serve"}, {"VAXO_HOST", "--host of vaxo serve"}};

bool has_prefix(std::string_view name, std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; }

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

namespace sql = vaxo_server_plugins::sql::service;

bool is_choice(const KnownSetting& setting, std::string_view text) {
  const std::string lower = vaxo_core::ascii_lower(vaxo_core::trim(text));
  return std::find(setting.choices.begin(), setting.choices.end(), lower) != setting.choices.end();
}

// What the setting takes, for the message that refuses a value.
std::string expected(const KnownSetting& s) {
  switch (s.kind) {
    case Kind::text:
      return s.min > 0 ? "be at least " + std::to_string(s.min) + " characters" : "not be empty";
    case Kind::integer: return vaxo_core::whole_number_expectation(s.min, s.max);
    case Kind::seconds:
      return s.min == 0 ? "be a number of seconds, 0 or more" : "be a number of seconds above 0";
    case Kind::boolean: return "be true or false (or 1/0, yes/no, on/off)";
    case Kind::choice: return "be one of " + joined(s.choices);
    case Kind::choice_list: return "be a comma-separated list of " + joined(s.choices);
    case Kind::http_url: return "be an http:// or https:// URL with a host";
    case Kind::redis_url: return "look like redis://[[user]:password@]host[:port][/db] (rediss://, TLS, is not supported)";
    case Kind::database_url:
      return "be postgresql://user:password@host:port/db (or postgres://...) for a shared store, or "
             "sqlite:PATH (sqlite:///absolute/path) for an SQLite file";
    case Kind::json_object: return "be the text of a JSON object";
    case Kind::key:
      return vaxo_core::key_setting_expectation(static_cast<std::size_t>(s.min), static_cast<std::size_t>(s.max));
  }
  return "be valid";
}

// Whether the readers of the setting take `value` as it is (an empty one stands for the default
// unless the setting says otherwise).
bool accepts(const KnownSetting& s, const std::string& value) {
  // The readers' own reading of the text (vaxo_core/setting_values.h).
  const std::string_view text = vaxo_core::setting_text(value);
  if (text.empty()) return s.may_be_empty;
  switch (s.kind) {
    case Kind::text: return static_cast<long long>(text.size()) >= s.min;
    case Kind::integer: {
      const auto n = vaxo_core::read_whole_number(text);
      return n && *n >= s.min && *n <= s.max;
    }
    case Kind::seconds: {
      const auto v = vaxo_core::read_number(text);
      return v && (s.min == 0 ? *v >= 0 : *v > 0);
    }
    case Kind::boolean: return vaxo_core::read_boolean(text).has_value();
    case Kind::choice: return is_choice(s, text);
    case Kind::choice_list:
      for (const std::string& part : vaxo_core::split(text, ','))
        if (!vaxo_core::trim(part).empty() && !is_choice(s, part)) return false;
      return true;
    case Kind::http_url:
      try {
        const auto parsed = vaxo_http::parse_url(text);
        return (parsed.scheme == "http" || parsed.scheme == "https") && !parsed.host.empty();
      } catch (const std::invalid_argument&) {
        return false;
      }
    case Kind::redis_url:
      // The reader's own refusal, which says why (ConfigurationError, never the value).
      vaxo_core::RedisUrl::parse(text);
      return true;
    case Kind::database_url:
      if (vaxo_core::starts_with(text, "postgresql://") || vaxo_core::starts_with(text, "postgres://")) {
        vaxo_core::postgres_conninfo(std::string(text), std::string(s.name));
        return true;
      }
      return vaxo_core::starts_with(text, "sqlite:") && text.find_first_not_of('/', 7) != std::string_view::npos;
    case Kind::json_object: return vaxo_json::parse_or_discarded(text).is_object();
    case Kind::key:
      // The reader's own reading (ConfigurationError naming the setting, never the value).
      vaxo_core::key_setting_bytes(s.name, text, static_cast<std::size_t>(s.min), static_cast<std::size_t>(s.max));
      return true;
  }
  return false;
}

// The known setting nearest to `name` and its distance.
std::pair<std::string_view, std::size_t> nearest_setting(std::string_view name) {
  std::string_view best;
  std::size_t best_distance = SIZE_MAX;
  for (const KnownSetting& s : known_settings()) {
    const std::size_t d = edit_distance(name, s.name);
    if (d < best_distance) {
      best = s.name;
      best_distance = d;
    }
  }
  return {best, best_distance};
}

// Whether `distance` edits from `name` still make a close name: at most one edit in three
// characters of the name given, and one for names of up to five (the rule rustc suggests
// names by), so that a short or a different name is not matched to whatever is nearest.
bool close_enough(std::string_view name, std::size_t distance) { return distance <= std::max<std::size_t>(name.size(), 3) / 3; }

// The unknown name `name` with what to suggest for it: the option it stands for, else the
// known setting nearest to it when that is close.
UnknownSetting hint_for(std::string_view name, bool in_environment) {
  UnknownSetting out{std::string(name), {}, {}, in_environment};
  for (const auto& o : kCommandOptions) {
    if (name == o.name) {
      out.option = o.option;
      return out;
    }
  }
  const auto [nearest, distance] = nearest_setting(name);
  if (close_enough(name, distance)) out.nearest = nearest;
  return out;
}

}  // namespace

const std::vector<KnownSetting>& known_settings() {
  static const std::vector<KnownSetting> table{
      text("VAXO_DATA_DIR"),
      text("VAXO_SETTINGS_FILE"),
      not_empty(choice("VAXO_LOG_LEVEL", {"trace", "debug", "info", "warn", "warning", "error", "critical", "off"})),
      {"VAXO_DATABASE_URL", Kind::database_url},
      integer("VAXO_DATABASE_POOL_SIZE", 1),
      {"VAXO_REDIS_URL", Kind::redis_url},
      text("VAXO_REDIS_PREFIX"),
      integer("VAXO_REDIS_POOL_SIZE", 1),
      {"VAXO_ENCRYPTION_KEY", Kind::key, vaxo_core::EncryptionManager::kKeySize, vaxo_core::EncryptionManager::kKeySize},
      {"VAXO_TOKEN_SECRET", Kind::key, vaxo_core::kTokenSecretMinSize, vaxo_core::kTokenSecretMaxSize},
      integer("VAXO_TOKEN_LIFETIME_SECONDS", 1),
      environment_only(text("VAXO_WHITELISTED_KEYS")),
      environment_for_sign_in(url("VAXO_API_URL")),
      integer("VAXO_IO_THREADS", 0),
      integer("VAXO_WORKERS", 0),
      integer("VAXO_WORKER_QUEUE", 0),
      integer("VAXO_PLUGIN_WORKER_SHARE", 0),
      integer("VAXO_CLIENT_WORKER_SHARE", 0),
      integer("VAXO_HOST_WORKERS", 0),
      integer("VAXO_MAX_CONNECTIONS", 0),
      integer("VAXO_MAX_CONNECTIONS_PER_ADDRESS", 0),
      integer("VAXO_MAX_HELD_ANSWER_BYTES", 1),
      integer("VAXO_MAX_BODY_BYTES", 0),
      integer("VAXO_MCP_MAX_BODY_BYTES", 1),
      integer("VAXO_MAX_HEADER_BYTES", 0),
      integer("VAXO_IDLE_TIMEOUT", 1),
      integer("VAXO_HEADER_TIMEOUT", 1),
      integer("VAXO_READ_TIMEOUT", 1),
      integer("VAXO_WRITE_TIMEOUT", 1),
      integer("VAXO_SHUTDOWN_TIMEOUT", 1),
      text("VAXO_UPLOAD_DIR"),
      integer("VAXO_UPLOAD_SPOOL_BYTES", 0),
      boolean("VAXO_TRUST_PROXY"),
      integer("VAXO_WORKER_CONCURRENCY", 1, 1024),
      text("VAXO_TASK_PREFIX"),
      integer("VAXO_TASK_RESULT_TTL", 1),
      seconds("VAXO_TASK_START_DEADLINE", 1),
      seconds("VAXO_TASK_VISIBILITY_TIMEOUT", 1),
      seconds("VAXO_TASK_WAIT_SECONDS", 1),
      seconds("VAXO_TASK_SOFT_TIME_LIMIT", 1),
      seconds("VAXO_ROUTE_TIME_LIMIT", 0),
      seconds("VAXO_TASK_TIME_LIMIT", 1),
      integer("VAXO_TASK_MAX_DELIVERIES", 1),
      integer("VAXO_CALLBACK_URLS_TTL", 1),
      integer("VAXO_CALLBACK_THREADS", 1, 100000),
      integer("VAXO_CALLBACK_CLIENT_THREADS", 1, 100000),
      integer("VAXO_CALLBACK_CLIENT_QUEUE", 1, 100000),
      choice_list("VAXO_CALLBACK_ALLOWED_ADDRESSES", {"private", "loopback", "link-local", "metadata", "none"}),
      choice_list("VAXO_FOLLOW_ALLOWED_ADDRESSES", {"private", "loopback", "link-local", "metadata", "none"}),
      text("VAXO_MCP_ALLOWED_ORIGINS"),
      text("VAXO_ALLOWED_HOSTS"),
      integer("VAXO_MCP_REGISTRATIONS_PER_MINUTE", 0),
      integer("VAXO_MCP_MAX_REGISTRATIONS", 0),
      environment_only(text("VAXO_SQLITE_ROOT")),
      environment_only(integer(sql::kConnectTimeoutSetting, 1, sql::kMaxSqlSeconds)),
      environment_only(integer(sql::kStatementTimeoutSetting, 1, sql::kMaxSqlSeconds)),
      environment_only(integer(sql::kMaxResultBytesSetting, 1, sql::kMaxSqlResultBytes)),
      text("TWITTER_CLIENT_ID"),
      text("TWITTER_CLIENT_SECRET"),
      url("TWITTER_API_BASE_URL"),
      url("TWITTER_AUTHORIZATION_BASE_URL"),
      url("TWITTER_TOKEN_BASE_URL"),
      not_empty(url("GITHUB_API_BASE_URL")),
      not_empty(url("GITHUB_WEB_BASE_URL")),
      not_empty(url("GITHUB_GRAPHQL_URL")),
      not_empty(text("GITHUB_DEFAULT_OWNER")),
      integer("GITHUB_GRAPHQL_TIMEOUT", 1),
      integer("GITHUB_MAX_PAGES", 1),
      integer("GITHUB_MAX_WALK_BYTES", 1),
      text("GITHUB_CLIENT_ID"),
      text("GITHUB_CLIENT_SECRET"),
      text("GITHUB_API_KEY"),
      text("E2B_API_KEY"),
      text("E2B_DOMAIN"),
      text("E2B_TEMPLATE_PYTHON"),
      url("E2B_API_URL"),
      url("E2B_SANDBOX_URL"),
      integer("CODE_INTERPRETER_MAX_OUTPUT_BYTES", 1),
      integer("CODE_INTERPRETER_MAX_FILES", 1),
      integer("CODE_INTERPRETER_MAX_FILE_BYTES", 1),
      integer("CODE_INTERPRETER_MAX_OUTPUT_DIRS", 1),
      integer("CODE_INTERPRETER_DOWNLOAD_SECONDS", 1),
      text("ACIDEV_API_KEY"),
      url("ACIDEV_BASE_URL"),
      environment_only(text("VAXO_API_KEY")),
      environment_only(text("ALLOWED_EMAIL_DOMAIN")),
      environment_for_sign_in(text("GOOGLE_CLIENT_ID")),
      environment_for_sign_in(text("GOOGLE_CLIENT_SECRET")),
      environment_only(url("GOOGLE_TOKENINFO_URL")),
      environment_only(url("GOOGLE_USERINFO_URL")),
      environment_only(url("GOOGLE_TOKEN_URL")),
      url("GOOGLE_AUTH_URI"),
      url("GOOGLE_TOKEN_URI"),
      url("GOOGLE_REVOKE_URI"),
      url("GOOGLE_OAUTH2_API_BASE_URL"),
      url("GOOGLE_ADMIN_DIRECTORY_API_BASE_URL"),
      integer("GOOGLE_API_TIMEOUT_SECONDS", 1),
      {"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", Kind::json_object},
      text("GOOGLE_SERVICE_ACCOUNT_SUBJECT"),
      url("GOOGLE_DRIVE_API_BASE_URL"),
      url("GOOGLE_DRIVE_UPLOAD_BASE_URL"),
      integer("GOOGLE_DRIVE_MAX_DOWNLOAD_BYTES", 1),
      integer("VAXO_CONVERT_TIMEOUT_SECONDS", 0),
      integer("VAXO_CONVERT_MEMORY_BYTES", 0),
      integer("VAXO_CONVERT_BUDGET_BYTES", 0),
      integer("VAXO_CONVERT_BUDGET_WAIT_SECONDS", 0),
      integer("VAXO_CONVERT_MAX_OUTPUT_BYTES", 1),
      url("GOOGLE_DOCS_API_BASE_URL"),
      url("GOOGLE_GMAIL_API_BASE_URL"),
      url("PELORA_BASE_URL"),
      url("PELORA_AUTHORIZATION_URL"),
      text("PELORA_API_VERSION"),
      text("PELORA_CLIENT_ID"),
      text("PELORA_CLIENT_SECRET"),
      url("CURSOR_API_BASE_URL"),
  };
  return table;
}

const KnownSetting* find_setting(std::string_view name) {
  for (const KnownSetting& s : known_settings())
    if (s.name == name) return &s;
  return nullptr;
}

void check_settings(const vaxo_core::ConfigService& config) {
  for (const KnownSetting& s : known_settings()) {
    const std::string name(s.name);
    std::optional<std::string> value;
    if (s.source == SettingSource::environment) {
      if (const char* env = std::getenv(name.c_str())) value = env;
    } else {
      value = config.get_optional(name);
    }
    if (value && !accepts(s, *value)) throw ConfigurationError("Setting " + name + " must " + expected(s));
  }
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Optimal string alignment: rows i-2, i-1 and i of the table.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::vector<UnknownSetting> unknown_settings(const vaxo_core::ConfigService& config) {
  std::vector<UnknownSetting> out;
  auto known_prefix = [](std::string_view name) {
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [&](std::string_view prefix) { return has_prefix(name, prefix); });
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!known_prefix(name) || find_setting(name) != nullptr) continue;
    if (std::any_of(std::begin(kScriptPrefixes), std::end(kScriptPrefixes),
                    [&](std::string_view prefix) { return has_prefix(name, prefix); }))
      continue;
    if (!has_prefix(name, "VAXO_") && nearest_setting(name).second > kEnvironmentEdits) continue;
    out.push_back(hint_for(name, true));
  }
  for (const std::string& name : config.file_keys()) {
    if (!known_prefix(name) || find_setting(name) != nullptr) continue;
    out.push_back(hint_for(name, false));
  }
  return out;
}

void warn_about_unknown_settings(const vaxo_core::ConfigService& config) {
  auto log = vaxo_core::get_logger("vaxo.settings");
  for (const UnknownSetting& u : unknown_settings(config)) {
    const char* where = u.in_environment ? "Environment variable" : "Settings file name";
    if (!u.option.empty())
      log->warn("{} {} is no setting and is ignored; did you mean the option {}?", where, u.name, u.option);
    else if (!u.nearest.empty())
      log->warn("{} {} is no setting and is ignored; did you mean {}?", where, u.name, u.nearest);
    else
      log->warn("{} {} is no setting and is ignored", where, u.name);
  }
}

std::shared_ptr<vaxo_core::ConfigService> load_checked_settings() {
  std::shared_ptr<vaxo_core::ConfigService> config;
  try {
    config = vaxo_core::ConfigService::load_default();
    vaxo_core::configure_logging(*config);
    check_settings(*config);
  } catch (const ConfigurationError& e) {
    // The refusal names the setting; the page says what it takes.
    throw ConfigurationError(std::string(e.what()) + " (every setting: " + kSettingsPage + ")");
  }
  warn_about_unknown_settings(*config);
  return config;
}

}  // namespace vaxo
