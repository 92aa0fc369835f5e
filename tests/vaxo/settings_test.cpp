// The table of known settings: what each kind of setting accepts and refuses, and how names
// that are no setting are told from the settings they may be misspellings of.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/listening.h"
#include "support/node_client.h"
#include "support/redis_urls.h"
#include "vaxo/environment_settings.h"
#include "vaxo/known_settings.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/code_interpreter/constant.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/sql/service/engine.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_web/server.h"

namespace {

// The message refusing `value` of `name`, "" when it is accepted.
std::string refusal(const std::string& name, const std::string& value) {
  vaxo_core::ConfigService config;
  config.set_override(name, value);
  try {
    vaxo::check_settings(config);
    return "";
  } catch (const vaxo_core::ConfigurationError& e) {
    return e.what();
  }
}

TEST(KnownSettings, EachKindAcceptsWhatItsReadersTakeAndRefusesTheRest) {
  const struct {
    const char* name;
    std::vector<std::string> accepted, refused;
  } cases[] = {
      {"VAXO_WORKERS", {"0", "8", " 64 ", ""}, {"eight", "8.5", "-1", "8x", "99999999999999999999"}},
      {"VAXO_WORKER_CONCURRENCY", {"1", "1024"}, {"0", "1025"}},
      {"VAXO_CALLBACK_CLIENT_QUEUE", {"1", "100000"}, {"0", "100001", "many"}},
      {"CODE_INTERPRETER_MAX_FILES", {"1", "20"}, {"0", "-3", "twenty"}},
      {"VAXO_TASK_WAIT_SECONDS", {"0.5", "120", "1e2"}, {"0", "-1", "soon", "inf", "nan"}},
      {"VAXO_ROUTE_TIME_LIMIT", {"0", "2.5"}, {"-0.5", "x"}},
      {"VAXO_TRUST_PROXY", {"true", "FALSE", "1", "0", "yes", "No", "on", "off"}, {"maybe", "2", "truee"}},
      {"VAXO_LOG_LEVEL", {"debug", "WARN", "warning", "off"}, {"loud", "", "verbose"}},
      {"VAXO_CALLBACK_ALLOWED_ADDRESSES",
       {"private", "none", "Loopback, link-local ,metadata", "private,"},
       {"privat", "private;loopback", "public", "private,reserved", "unplaced-ipv4"}},
      {"VAXO_API_URL", {"https://api.example.com", "http://127.0.0.1:8000/base"}, {"api.example.com", "ftp://x.example", "https://", "https://:80"}},
      {"GITHUB_API_BASE_URL", {"https://github.example.com/api/v3/"}, {"", "github.example.com"}},
      {"GITHUB_DEFAULT_OWNER", {"acme"}, {""}},
      {"VAXO_REDIS_URL", {"redis://127.0.0.1:6379/0", "redis://:pw@cache:6380/2", ""}, {"localhost:6379", "rediss://h:1/0", "redis://h:0/0", "redis://h:1/x"}},
      {"VAXO_DATABASE_URL",
       {"postgresql://u:p@db:5432/vaxo", "postgres://db/vaxo", "postgresql://u@db/vaxo?sslmode=require", "sqlite:vaxo.db",
        "sqlite:///var/lib/vaxo/vaxo.db", ""},
       {"prod-store", "/var/lib/vaxo/vaxo.db", "mysql://u:p@db/vaxo", "postgresql://", "sqlite:", "sqlite:///"}},
      {"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", {R"({"type": "service_account"})"}, {"[1]", "{", "key.json"}},
      // The form token.secret holds: base64 (or base64url) of at least 32 bytes.
      {"VAXO_TOKEN_SECRET",
       {vaxo_core::base64_encode(std::string(32, 'x')), vaxo_core::base64url_encode(std::string(40, '\xfb')), ""},
       {std::string(31, 'x'), vaxo_core::base64_encode(std::string(31, 'x')), "a text secret, not the file's form!"}},
      {"VAXO_WHITELISTED_KEYS", {"anything, at all"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool environment_only = vaxo::find_setting(c.name)->source == vaxo::SettingSource::environment;
    for (const std::string& value : c.accepted) {
      if (environment_only) ::setenv(c.name, value.c_str(), 1);
      EXPECT_EQ(refusal(c.name, value), "") << value;
      ::unsetenv(c.name);
    }
    std::set<std::string> messages;  // one for all values: no value shows in it
    for (const std::string& value : c.refused) {
      if (environment_only) ::setenv(c.name, value.c_str(), 1);
      const std::string message = refusal(c.name, value);
      ::unsetenv(c.name);
      EXPECT_EQ(message.rfind(std::string("Setting ") + c.name + " must ", 0), 0u) << value << ": " << message;
      messages.insert(message);
    }
    // A URL's refusal says why (never quoting it); every other one message for all values.
    const auto kind = vaxo::find_setting(c.name)->kind;
    if (kind != vaxo::SettingKind::redis_url && kind != vaxo::SettingKind::database_url) {
      EXPECT_LE(messages.size(), 1u);
    }
  }
  // A setting read from the environment alone is checked there: the settings file's value is
  // ignored (and warned about at start), not refused.
  EXPECT_EQ(refusal("VAXO_SQL_STATEMENT_TIMEOUT", "soon"), "");
  ::setenv("VAXO_SQL_STATEMENT_TIMEOUT", "soon", 1);
  EXPECT_NE(refusal("VAXO_LOG_LEVEL", "info").find("VAXO_SQL_STATEMENT_TIMEOUT"), std::string::npos);
  ::unsetenv("VAXO_SQL_STATEMENT_TIMEOUT");
}

// What passes the start-up check is what runs: blanks around a value are no part of it, for the
// check and for every reader of the setting alike, and a value the check refuses is refused by
// its reader too, never replaced by the default.
TEST(KnownSettings, ValuesWithBlanksAroundThemAreReadAsTheCheckReadsThem) {
  namespace sql = vaxo_server_plugins::sql::service;
  const struct {
    const char* name;
    const char* value;
    std::function<long long()> read;  // what its reader takes
    long long expected;
  } cases[] = {
      {"VAXO_SQL_STATEMENT_TIMEOUT", " 3", [] { return sql::statement_timeout().count(); }, 3},
      {"VAXO_SQL_CONNECT_TIMEOUT", "7\t", [] { return sql::connect_timeout().count(); }, 7},
      {"VAXO_SQL_MAX_RESULT_BYTES", " 100000 ", [] { return static_cast<long long>(sql::max_result_bytes()); }, 100000},
      {"VAXO_WORKERS", " 5", [] { return static_cast<long long>(vaxo_web::ServerOptions::from_config({}).workers); }, 5},
      {"VAXO_TRUST_PROXY", " yes ", [] { return vaxo_web::ServerOptions::from_config({}).trust_proxy ? 1LL : 0LL; }, 1},
      {"VAXO_TASK_WAIT_SECONDS", " 2 ",
       [] { return static_cast<long long>(vaxo_tasks::TaskQueueOptions::from_config({}).wait_seconds); }, 2},
      {"CODE_INTERPRETER_MAX_FILES", " 3 ",
       [] { return static_cast<long long>(vaxo_server_plugins::code_interpreter::OutputLimits::from_config({}).max_files); },
       3},
      {"GITHUB_MAX_PAGES", "\n4 ", [] { return vaxo_server_plugins::github::GithubSettings::from_config({}).max_pages; }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv(c.name, c.value, 1);
    EXPECT_EQ(refusal(c.name, c.value), "");
    EXPECT_EQ(c.read(), c.expected);
    ::unsetenv(c.name);
  }
  // Refused by the check, refused by the reader: no default in its place.
  for (const char* value : {"3s", "0", "+3", "1000000"}) {
    SCOPED_TRACE(value);
    ::setenv("VAXO_SQL_STATEMENT_TIMEOUT", value, 1);
    EXPECT_NE(refusal("VAXO_LOG_LEVEL", "info"), "");
    EXPECT_THROW(sql::statement_timeout(), vaxo_core::ConfigurationError);
    ::unsetenv("VAXO_SQL_STATEMENT_TIMEOUT");
  }
  ::setenv("CODE_INTERPRETER_MAX_FILES", " 0", 1);
  EXPECT_THROW(vaxo_server_plugins::code_interpreter::OutputLimits::from_config({}), vaxo_core::ConfigurationError);
  ::unsetenv("CODE_INTERPRETER_MAX_FILES");
}

// The start-up check takes exactly the Redis URLs that the cache and the task queue take.
TEST(KnownSettings, RedisUrlsAreCheckedAsTheirReadersReadThem) {
  for (const auto& c : vaxo_test::accepted_redis_urls()) EXPECT_EQ(refusal("VAXO_REDIS_URL", c.url), "") << c.url;
  for (const auto& c : vaxo_test::refused_redis_urls()) {
    const std::string message = refusal("VAXO_REDIS_URL", c.url);
    EXPECT_EQ(message.rfind("Setting VAXO_REDIS_URL must ", 0), 0u) << c.url << ": " << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  }
}

// The setting names of a Markdown file's settings table rows ("| `NAME` |" or "| `A`, `B` |").
std::set<std::string> documented_settings(const std::filesystem::path& file) {
  std::istringstream text(vaxo_test::file_text(file));
  EXPECT_FALSE(text.str().empty()) << file;
  std::set<std::string> documented;
  const std::regex row(R"(^\| `([A-Z0-9_]+)`(?:, `([A-Z0-9_]+)`)? \|)");
  for (std::string line; std::getline(text, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    documented.insert(m[1]);
    if (m[2].matched) documented.insert(m[2]);
  }
  return documented;
}

// The table is the settings page's table, name for name, and the environment-only list is the
// table's; the README's short table names settings of it only.
TEST(KnownSettings, TheTableIsTheSettingsPagesTable) {
  const auto root = vaxo_test::mcp_client_dir().parent_path().parent_path();
  std::set<std::string> known;
  for (const auto& s : vaxo::known_settings()) EXPECT_TRUE(known.insert(std::string(s.name)).second) << s.name;
  EXPECT_EQ(known, documented_settings(root / "docs" / "settings.md"));
  for (const std::string& name : vaxo::environment_only_settings())
    EXPECT_NE(vaxo::find_setting(name)->source, vaxo::SettingSource::settings) << name;

  const auto in_readme = documented_settings(root / "README.md");
  EXPECT_FALSE(in_readme.empty());
  for (const std::string& name : in_readme) EXPECT_EQ(known.count(name), 1u) << name << " in README.md";
}

TEST(KnownSettings, MisspeltNamesAreToldFromOtherProgramsVariables) {
  EXPECT_EQ(vaxo::edit_distance("VAXO_LOG_LEVLE", "VAXO_LOG_LEVEL"), 1u);  // two letters swapped
  EXPECT_EQ(vaxo::edit_distance("VAXO_WORKRES", "VAXO_WORKERS"), 1u);
  EXPECT_EQ(vaxo::edit_distance("", "abc"), 3u);
  EXPECT_EQ(vaxo::edit_distance("kitten", "sitting"), 3u);

  const struct {
    const char* name;
    bool warned;
    const char* nearest;  // "": none is close
    const char* option = "";
  } environment[] = {
      {"VAXO_LOG_LEVLE", true, "VAXO_LOG_LEVEL"},
      {"VAXO_WORKRES", true, "VAXO_WORKERS"},
      {"VAXO_LOGLEVEL", true, "VAXO_LOG_LEVEL"},
      {"VAXO_API_URI", true, "VAXO_API_URL"},
      // Ours, but far from every setting: warned about, with no name to try instead.
      {"VAXO_SOMETHING_ELSE", true, ""},
      {"VAXO_TOKEN", true, ""},
      {"VAXO_DB", true, ""},
      // Options of vaxo serve, not settings.
      {"VAXO_PORT", true, "", "--port of vaxo serve"},
      {"VAXO_HOST", true, "", "--host of vaxo serve"},
      {"GITHUB_API_BASE_URK", true, "GITHUB_API_BASE_URL"},
      {"GITHUB_REF", false, ""},
      {"GOOGLE_APPLICATION_CREDENTIALS", false, ""},
      {"VAXO_TEST_EXTRA_PORT", false, ""},
      {"VAXO_BUILD_EXTRA", false, ""},
      {"PATH_EXTRA_Q", false, ""},
  };
  for (const auto& e : environment) ::setenv(e.name, "1", 1);
  vaxo_core::ConfigService config;
  config.set_override("CURSOR_API_BASE", "x");
  config.set_override("GITHUB_OWNER_OF_ALL_REPOSITORIES", "x");
  config.set_override("SOME_OTHER_TOOL", "x");  // no prefix of ours
  config.set_override("VAXO_LOG_LEVEL", "info");
  const auto unknown = vaxo::unknown_settings(config);
  for (const auto& e : environment) ::unsetenv(e.name);

  std::map<std::string, vaxo::UnknownSetting> by_name;
  for (const auto& u : unknown) by_name[u.name] = u;
  for (const auto& e : environment) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(by_name.count(e.name), e.warned ? 1u : 0u);
    if (!e.warned) continue;
    EXPECT_EQ(by_name[e.name].nearest, e.nearest);
    EXPECT_EQ(by_name[e.name].option, e.option);
    EXPECT_TRUE(by_name[e.name].in_environment);
  }
  ASSERT_EQ(by_name.count("CURSOR_API_BASE"), 1u);
  EXPECT_EQ(by_name["CURSOR_API_BASE"].nearest, "CURSOR_API_BASE_URL");  // four edits in fifteen characters
  EXPECT_FALSE(by_name["CURSOR_API_BASE"].in_environment);
  ASSERT_EQ(by_name.count("GITHUB_OWNER_OF_ALL_REPOSITORIES"), 1u);
  EXPECT_EQ(by_name["GITHUB_OWNER_OF_ALL_REPOSITORIES"].nearest, "");
  EXPECT_EQ(by_name.count("SOME_OTHER_TOOL"), 0u);
  EXPECT_EQ(by_name.count("VAXO_LOG_LEVEL"), 0u);
}

}  // namespace
