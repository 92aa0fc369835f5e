// The `vaxo` program's own arguments, the log-level setting and the warning about settings that
// are read from the environment only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/log_capture.h"
#include "support/node_client.h"
#include "support/services.h"
#include "vaxo/environment_settings.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"

namespace {

std::string vaxo_binary() { return (std::filesystem::path(vaxo_test::bin_dir()) / "vaxo" / "vaxo").string(); }

TEST(VaxoProgram, HelpListsEveryCommandAndExitsZeroBadCommandsExitTwo) {
  if (!std::filesystem::exists(vaxo_binary())) GTEST_SKIP() << "build the vaxo program first";
  for (const char* help : {"--help", "-h", "help"}) {
    auto [status, out] = vaxo_test::run_command(vaxo_binary() + " " + help + " 2>/dev/null");
    EXPECT_EQ(status, 0) << help;
    for (const char* command : {"vaxo serve", "vaxo worker", "vaxo admin create-client", "vaxo admin create-user",
                                "vaxo internal", "--can-get-integrations"})
      EXPECT_NE(out.find(command), std::string::npos) << help << " lacks " << command << ":\n" << out;
  }
  for (const char* bad : {"", "bogus", "--nonsense"}) {
    auto [status, out] = vaxo_test::run_command(vaxo_binary() + " " + bad + " 2>&1 >/dev/null");
    EXPECT_EQ(status, 2) << bad;
    EXPECT_NE(out.find("usage: vaxo {serve|worker|admin|internal}"), std::string::npos) << out;
  }
}

// Each command's --help (or -h) is its usage on standard output and exit 0, as `vaxo --help`;
// bad arguments still give the usage on standard error and exit 2.
TEST(VaxoProgram, CommandHelpGoesToStandardOutputAndExitsZero) {
  if (!std::filesystem::exists(vaxo_binary())) GTEST_SKIP() << "build the vaxo program first";
  for (const char* command : {"serve", "worker", "admin", "internal"}) {
    for (const char* help : {"--help", "-h"}) {
      const std::string run = vaxo_binary() + " " + command + " " + help;
      auto [status, out] = vaxo_test::run_command(run + " 2>/dev/null");
      EXPECT_EQ(status, 0) << run;
      EXPECT_NE(out.find(std::string("usage: vaxo ") + command), std::string::npos) << run << ":\n" << out;
      // The commands that run services say where their settings are described.
      if (std::string(command) == "serve" || std::string(command) == "worker") {
        EXPECT_NE(out.find("docs/settings.md"), std::string::npos) << run << ":\n" << out;
      }
      auto [err_status, err] = vaxo_test::run_command(run + " 2>&1 >/dev/null");
      EXPECT_EQ(err, "") << run;
    }
  }
  for (const char* bad : {"serve --bogus", "worker --bogus", "admin bogus"}) {
    auto [status, err] = vaxo_test::run_command(vaxo_binary() + " " + bad + " 2>&1 >/dev/null");
    EXPECT_EQ(status, 2) << bad;
    EXPECT_NE(err.find("usage: vaxo "), std::string::npos) << bad << ":\n" << err;
  }
}

TEST(VaxoProgram, LogLevelErrorListsExactlyTheAcceptedNames) {
  vaxo_core::ConfigService config;
  config.set_override("VAXO_LOG_LEVEL", "loud");
  std::string message;
  try {
    vaxo_core::configure_logging(config);
    ADD_FAILURE() << "accepted an unknown level";
  } catch (const vaxo_core::ConfigurationError& e) {
    message = e.what();
  }
  // Every name the message lists is accepted, and every accepted name is listed.
  const std::string list = message.substr(message.find("one of ") + 7);
  std::vector<std::string> listed;
  const std::regex word("[a-z]+");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), word); it != std::sregex_iterator(); ++it)
    if (it->str() != "or") listed.push_back(it->str());
  for (const char* name : {"trace", "debug", "info", "warn", "warning", "error", "critical", "off"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name << " missing from: " << message;
  for (const std::string& name : listed) {
    config.set_override("VAXO_LOG_LEVEL", name);
    EXPECT_NO_THROW(vaxo_core::configure_logging(config)) << name;
  }
  config.set_override("VAXO_LOG_LEVEL", "info");
  vaxo_core::configure_logging(config);
}

TEST(VaxoProgram, WarnsAboutEnvironmentOnlySettingsGivenInTheSettingsFile) {
  for (const std::string& name : vaxo::environment_only_settings()) ASSERT_EQ(std::getenv(name.c_str()), nullptr) << name;
  vaxo_core::ConfigService config;
  config.set_override("GOOGLE_CLIENT_ID", "id.apps.googleusercontent.com");
  config.set_override("GOOGLE_CLIENT_SECRET", "very-secret-value");
  config.set_override("VAXO_API_URL", "https://api.example.com");
  config.set_override("VAXO_SQL_STATEMENT_TIMEOUT", "5");
  config.set_override("VAXO_LOG_LEVEL", "info");  // read from the settings file too: no warning
  ::setenv("GOOGLE_TOKEN_URL", "https://token.example.com", 1);
  config.set_override("GOOGLE_TOKEN_URL", "https://token.example.com");  // in both: no warning

  EXPECT_EQ(vaxo::environment_only_settings_in_file(config),
            (std::vector<std::string>{"VAXO_API_URL", "VAXO_SQL_STATEMENT_TIMEOUT", "GOOGLE_CLIENT_ID",
                                      "GOOGLE_CLIENT_SECRET"}));
  vaxo_test::LogCapture log("vaxo.settings", "%l %v");
  vaxo::warn_about_environment_only_settings(config);
  ::unsetenv("GOOGLE_TOKEN_URL");
  EXPECT_EQ(log.count("warning Setting "), 4u) << log.text();
  // The Google client is used by the Google plug-ins from the file: only the MCP sign-in
  // ignores it there.
  for (const char* name : {"GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET"}) {
    EXPECT_NE(log.text().find(std::string("Setting ") + name +
                              " is in the settings file but not in the environment: the Google plug-ins use it, but "
                              "the MCP Google sign-in reads it from the environment only"),
              std::string::npos)
        << log.text();
  }
  EXPECT_NE(log.text().find("Setting VAXO_SQL_STATEMENT_TIMEOUT is in the settings file but not in the environment: "
                            "it is read from the environment only, so it has no effect"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("MCP Google sign-in reads it from the environment only"), std::string::npos);
  EXPECT_EQ(log.text().find("no effect", log.text().find("GOOGLE_CLIENT")), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("very-secret-value"), std::string::npos);
  EXPECT_EQ(log.text().find("sign-in is on"), std::string::npos) << log.text();
}

// With the MCP Google sign-in on and VAXO_API_URL not in the environment, the issuer and the
// resource metadata name the default public host: said at start, once.
TEST(VaxoProgram, WarnsWhenTheGoogleSignInHasNoPublicUrl) {
  struct Case {
    bool sign_in;
    const char* api_url_env;
    const char* api_url_file;
    bool warned;
  } cases[] = {{true, nullptr, nullptr, true},
               {true, nullptr, "https://api.example.com", true},
               {true, "", nullptr, true},
               {true, "https://api.example.com", nullptr, false},
               {false, nullptr, nullptr, false}};
  for (const auto& c : cases) {
    if (c.sign_in) {
      ::setenv("GOOGLE_CLIENT_ID", "id.apps.googleusercontent.com", 1);
      ::setenv("GOOGLE_CLIENT_SECRET", "very-secret-value", 1);
    }
    if (c.api_url_env) ::setenv("VAXO_API_URL", c.api_url_env, 1);
    vaxo_core::ConfigService config;
    if (c.api_url_file) config.set_override("VAXO_API_URL", c.api_url_file);
    vaxo_test::LogCapture log("vaxo.settings", "%l %v");
    vaxo::warn_about_environment_only_settings(config);
    for (const char* name : {"GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET", "VAXO_API_URL"}) ::unsetenv(name);
    const std::string text = log.text();
    const std::string expected = "The MCP Google sign-in is on but VAXO_API_URL is not set in the environment: the "
                                 "sign-in's issuer and the resource_metadata of the MCP endpoints name "
                                 "https://api.vaxo.ai";
    EXPECT_EQ(text.find(expected) != std::string::npos, c.warned) << text;
    EXPECT_EQ(log.count("warning "), c.warned ? 1u : 0u) << text;
  }
}

}  // namespace
