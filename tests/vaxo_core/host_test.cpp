#include "vaxo_core/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.h"
#include "vaxo_core/exceptions.h"

using namespace vaxo_core;

TEST(Host, BuildsEverythingInTheDataFolder) {
  TempDir dir;
  auto data = dir.path() / "nested dir" / "var";
  auto host = make_host_services(std::make_shared<ConfigService>(), data);
  EXPECT_TRUE(std::filesystem::exists(data / "vaxo.db"));
  EXPECT_TRUE(std::filesystem::exists(data / "encryption.key"));
  EXPECT_TRUE(std::filesystem::exists(data / "token.secret"));
  auto client = host.client_aware_service->create_client("c");
  auto user = host.user_service->create_user(client.api_key, "u@example.com");
  auto token = host.token_service->create_token(user);
  EXPECT_EQ(host.token_service->lifetime(), std::chrono::hours(24 * 30));

  // A second start reuses the keys: old tokens and ciphers stay valid.
  auto again = make_host_services(std::make_shared<ConfigService>(), data);
  EXPECT_EQ(again.verify_token_service->verify_token_and_get_user_id(client.api_key, token.token), user.id);
  EXPECT_EQ(again.encryption_manager->decrypt(host.encryption_manager->encrypt("x")), "x");
  host.cache->set("k", "v");
  EXPECT_EQ(host.cache->get("k"), "v");
}

TEST(Host, DataFolderStoreAndKeysAreOwnerOnly) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);  // the usual mask: group and others may read what it allows
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  HostServices host;
  try {
    host = make_host_services(std::make_shared<ConfigService>(), "./var");  // relative, as the default
    host.client_aware_service->create_client("c");  // a write, so the WAL files exist
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  std::filesystem::current_path(cwd);
  ::umask(old_mask);
  const auto data = dir.path() / "var";
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(data), 0700u);
  for (const char* name : {"vaxo.db", "vaxo.db-wal", "vaxo.db-shm", "encryption.key", "token.secret"}) {
    EXPECT_EQ(mode(data / name), 0600u) << name;
  }
}

TEST(Host, ClearErrorsNamingTheSetting) {
  TempDir dir;
  struct Case { std::string key, value, named; };
  for (const Case& c : std::vector<Case>{
           {"VAXO_REDIS_URL", "redis://:hunter22@127.0.0.1:1/0", "VAXO_REDIS_URL"},
           {"VAXO_DATABASE_URL", "postgresql://u:hunter22@127.0.0.1:1/db", "VAXO_DATABASE_URL"},
           {"VAXO_ENCRYPTION_KEY", "hunter22", "VAXO_ENCRYPTION_KEY"},
           {"VAXO_TOKEN_SECRET", "hunter22", "VAXO_TOKEN_SECRET"},
           {"VAXO_TOKEN_LIFETIME_SECONDS", "hunter22", "VAXO_TOKEN_LIFETIME_SECONDS"},
           {"VAXO_LOG_LEVEL", "hunter22", "VAXO_LOG_LEVEL"}}) {
    auto config = std::make_shared<ConfigService>();
    config->set_override(c.key, c.value);
    try {
      make_host_services(config, dir.path() / c.key);
      FAIL() << c.key;
    } catch (const std::exception& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(c.named), std::string::npos) << m;
      EXPECT_EQ(m.find("hunter22"), std::string::npos) << m;
    }
  }
}
