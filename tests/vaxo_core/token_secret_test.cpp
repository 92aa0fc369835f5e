// The token secret's setting takes what its file holds, so a process started with the first
// one's token.secret (and encryption.key) copied into its settings serves the same store.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "temp_dir.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/host.h"
#include "support/listening.h"

using namespace vaxo_core;

namespace {

using vaxo_test::file_text;

TEST(TokenSecret, TheFilesTextCopiedIntoTheSettingServesTheSameStore) {
  TempDir dir;
  const auto first = dir.path() / "first";
  std::string api_key, token, user_id;
  {
    auto host = make_host_services(std::make_shared<ConfigService>(), first);
    api_key = host.client_aware_service->create_client("acme", false).api_key;
    auto user = host.user_service->create_user(api_key, "ann@example.com");
    user_id = user.id;
    token = host.token_service->create_token(user).token;
  }
  auto config = std::make_shared<ConfigService>();
  config->set_override("VAXO_DATABASE_URL", "sqlite:" + (first / "vaxo.db").string());
  // As an operator pastes them: with the file's line break.
  config->set_override("VAXO_TOKEN_SECRET", file_text(first / "token.secret"));
  config->set_override("VAXO_ENCRYPTION_KEY", file_text(first / "encryption.key"));
  auto second = make_host_services(config, dir.path() / "second");
  EXPECT_EQ(second.verify_token_service->verify_token_and_get_user_id(api_key, token), user_id);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "second" / "token.secret"));

  // A text that is not that form is refused, naming the setting alone.
  for (const std::string& value : {std::string(40, '!'), std::string("c2hvcnQ=")}) {
    config->set_override("VAXO_TOKEN_SECRET", value);
    try {
      make_host_services(config, dir.path() / "third");
      ADD_FAILURE() << value;
    } catch (const ConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find("VAXO_TOKEN_SECRET must be the base64 of at least 32 bytes"),
                std::string::npos)
          << e.what();
      EXPECT_EQ(std::string(e.what()).find(value), std::string::npos);
    }
  }
}

// A secret an earlier version took as plain text (64 hex characters are base64 too, of other
// bytes) is refused naming the form the setting takes and the conversion, which, run as
// printed, gives the setting that serves the store and its tokens.
TEST(TokenSecret, AnEarlierVersionsTextSecretIsRefusedNamingItsConversion) {
  TempDir dir;
  const std::string text = hex_encode(random_bytes(32));
  auto config = std::make_shared<ConfigService>();
  config->set_override("VAXO_TOKEN_SECRET", base64_encode(text));  // the store signs with the text's bytes
  std::string api_key, token, user_id;
  {
    auto host = make_host_services(config, dir.path());
    api_key = host.client_aware_service->create_client("acme", false).api_key;
    auto user = host.user_service->create_user(api_key, "ann@example.com");
    user_id = user.id;
    token = host.token_service->create_token(user).token;
  }
  config->set_override("VAXO_TOKEN_SECRET", text);
  try {
    make_host_services(config, dir.path());
    ADD_FAILURE() << "the text was taken";
  } catch (const ConfigurationError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("is not the one the store"), std::string::npos) << message;
    EXPECT_NE(message.find("VAXO_TOKEN_SECRET is read as base64, the form token.secret holds"), std::string::npos)
        << message;
    EXPECT_NE(message.find("printf %s \"$OLD\" | base64 -w0"), std::string::npos) << message;
    EXPECT_EQ(message.find(text), std::string::npos);
  }
  FILE* shell = ::popen(("OLD=" + text + "; printf %s \"$OLD\" | base64 -w0").c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string converted;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, shell) != nullptr) converted += buffer;
  ASSERT_EQ(::pclose(shell), 0);
  config->set_override("VAXO_TOKEN_SECRET", converted);
  auto host = make_host_services(config, dir.path());
  EXPECT_EQ(host.verify_token_service->verify_token_and_get_user_id(api_key, token), user_id);
}

}  // namespace
