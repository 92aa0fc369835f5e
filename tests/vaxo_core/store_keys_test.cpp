#include "vaxo_core/store_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "store_fixture.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/host.h"
#include "vaxo_core/text.h"

using namespace vaxo_core;
namespace fs = std::filesystem;

namespace {

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The check value is keyed: it matches its key alone, differs with every salt, and holds no
// form of the key.
TEST(StoreKeyChecks, CheckValuesMatchTheirKeyAloneAndHoldNoFormOfIt) {
  const std::string key = random_bytes(32);
  const std::string a = key_check_value(key), b = key_check_value(key);
  EXPECT_NE(a, b);  // a fresh salt each time
  EXPECT_TRUE(key_matches_check(key, a));
  EXPECT_TRUE(key_matches_check(key, b));
  EXPECT_FALSE(key_matches_check(random_bytes(32), a));
  EXPECT_FALSE(key_matches_check(key.substr(0, 31), a));
  for (const std::string& form : {key, hex_encode(key), base64_encode(key), base64url_encode(key), sha256_hex(key),
                                  base64url_encode(sha256(key))})
    EXPECT_EQ(a.find(form), std::string::npos);
  std::string tampered = a;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  for (const std::string& bad : {tampered, std::string(), std::string("v1:"), std::string("v2") + a.substr(2),
                                 std::string("v1:!!:x"), a.substr(0, a.rfind(':'))})
    EXPECT_FALSE(key_matches_check(key, bad)) << bad;
}

class StoreKeys : public StoreFixture {
 protected:
  // The host services of a process started on this test's store with `data` as its data folder.
  HostServices start(const fs::path& data, const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    auto config = std::make_shared<ConfigService>();
    config->set_override("VAXO_DATABASE_URL", url_);
    config->set_override("VAXO_DATABASE_POOL_SIZE", "2");  // many starts: few connections each
    for (const auto& [name, value] : settings) config->set_override(name, value);
    return make_host_services(config, data);
  }
  // The message of the refusal to start, "" when it started.
  std::string refusal(const fs::path& data, const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    try {
      start(data, settings);
      return "";
    } catch (const ConfigurationError& e) {
      return e.what();
    }
  }
  ThirdPartyIntegrationAuth save_integration(HostServices& host, const std::string& secret) {
    ThirdPartyIntegrationAuth record;
    record.client_id = "c1";
    record.user_id = "u1";
    record.connector = "github";
    record.user_identifier = "alice";
    record.auth_string = secret;
    return host.third_party_integration_service->create_integration(record);
  }
  void forget_checks() {
    soci::session sql(db_->pool());
    sql << "DELETE FROM vaxo_key_checks";
  }
  std::size_t checks() {
    soci::session sql(db_->pool());
    long long n = 0;
    sql << "SELECT COUNT(*) FROM vaxo_key_checks", soci::into(n);
    return static_cast<std::size_t>(n);
  }
};

// A process given a missing or another key refuses to start, naming the setting or file and what
// to do, and makes no new key; the store's own keys, by file or by setting, still start.
TEST_P(StoreKeys, AKeyThatIsMissingOrNotTheStoresIsRefused) {
  const fs::path data = dir_.path() / "var";
  std::string token, api_key;
  {
    auto host = start(data);
    save_integration(host, "gh-token-1");
    auto client = host.client_aware_service->create_client("app");
    api_key = client.api_key;
    token = host.token_service->create_token(host.user_service->create_user(api_key, "ann@example.com")).token;
  }
  EXPECT_EQ(checks(), 2u);
  const fs::path key_file = data / "encryption.key", secret_file = data / "token.secret";
  const std::string key_text = file_text(key_file), secret_text = file_text(secret_file);
  const std::string other_key = base64_encode(random_bytes(32));
  const std::string other_secret = base64_encode(random_bytes(40));
  const std::string key_base64(trim(key_text));

  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> named;  // what the message must name
  } cases[] = {
      {"key file removed", [&] { fs::remove(key_file); }, {}, {"VAXO_ENCRYPTION_KEY", key_file.string()}},
      {"another key file", [&] { std::ofstream(key_file) << other_key << "\n"; }, {}, {key_file.string(), "not the one"}},
      {"another key set", [] {}, {{"VAXO_ENCRYPTION_KEY", other_key}}, {"VAXO_ENCRYPTION_KEY", "not the one"}},
      {"another data folder", [] {}, {}, {"VAXO_ENCRYPTION_KEY", "a new one is not made"}},
      {"secret file removed", [&] { fs::remove(secret_file); }, {},
       {"VAXO_TOKEN_SECRET", secret_file.string(), "vaxo admin rotate-token-secret"}},
      {"another secret set", [] {}, {{"VAXO_TOKEN_SECRET", other_secret}}, {"VAXO_TOKEN_SECRET", "not the one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const fs::path folder = std::string(c.name) == "another data folder" ? dir_.path() / "elsewhere" : data;
    const std::string message = refusal(folder, c.settings);
    for (const std::string& part : c.named) EXPECT_NE(message.find(part), std::string::npos) << message;
    for (const std::string& secret : {key_base64, other_key, other_secret, std::string(trim(secret_text))})
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(fs::exists(key_file), std::string(c.name) != "key file removed");  // no key was made in its place
    EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere" / "encryption.key"));
    std::ofstream(key_file) << key_text;
    std::ofstream(secret_file) << secret_text;
  }
  EXPECT_EQ(checks(), 2u);

  // The store's own key and secret, from the files or given by their settings.
  for (const auto& settings : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"VAXO_ENCRYPTION_KEY", key_base64}}}) {
    auto host = start(data, settings);
    EXPECT_EQ(host.third_party_integration_service->get_integration("c1", "u1", "github", "alice")->auth_string,
              "gh-token-1");
    EXPECT_FALSE(host.verify_token_service->verify_token_and_get_user_id(api_key, token).empty());
  }
}

// A store from before the checks gets them on its next start, with the key that opens its
// integrations; a key that does not open them, or no key where the store holds integrations or
// users, is refused and nothing is recorded. A store holding nothing takes new keys.
TEST_P(StoreKeys, AStoreFromBeforeTheChecksGetsThemWithTheKeyThatOpensIt) {
  const fs::path data = dir_.path() / "var";
  {
    auto host = start(data);
    save_integration(host, "gh-token-1");
  }
  forget_checks();
  const std::string other_key = base64_encode(random_bytes(32));
  std::string message = refusal(data, {{"VAXO_ENCRYPTION_KEY", other_key}});
  EXPECT_NE(message.find("VAXO_ENCRYPTION_KEY does not open the saved integrations of the store"), std::string::npos)
      << message;
  EXPECT_EQ(checks(), 0u);
  const std::string key_text = file_text(data / "encryption.key");
  fs::remove(data / "encryption.key");
  message = refusal(data);
  EXPECT_NE(message.find("holds saved integrations"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(data / "encryption.key"));
  EXPECT_EQ(checks(), 0u);

  std::ofstream(data / "encryption.key") << key_text;
  {
    auto host = start(data);
    EXPECT_EQ(host.third_party_integration_service->get_integration("c1", "u1", "github", "alice")->auth_string,
              "gh-token-1");
  }
  EXPECT_EQ(checks(), 2u);
  EXPECT_NE(refusal(data, {{"VAXO_ENCRYPTION_KEY", other_key}}).find("not the one"), std::string::npos);

  // Users without the secret that signed their tokens: refused too.
  {
    auto host = start(data);
    host.user_service->create_user(host.client_aware_service->create_client("app").api_key, "ann@example.com");
  }
  forget_checks();
  fs::remove(data / "token.secret");
  message = refusal(data);
  EXPECT_NE(message.find("holds users"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(data / "token.secret"));

  // Nothing saved yet: new keys, as for a new store.
  {
    soci::session sql(db_->pool());
    sql << "DELETE FROM vaxo_integrations";
    sql << "DELETE FROM vaxo_users";
  }
  forget_checks();  // the encryption key's, recorded by the start above
  fs::remove(data / "encryption.key");
  EXPECT_EQ(refusal(data), "");
  EXPECT_TRUE(fs::exists(data / "encryption.key"));
  EXPECT_TRUE(fs::exists(data / "token.secret"));
  EXPECT_EQ(checks(), 2u);
}

// Processes starting at once on a new store: with keys of their own (each its own data folder)
// the first to record its checks starts and every other refuses, whether it comes to the store
// after the check was written or writes its own at the same time; with the same keys, all start.
TEST_P(StoreKeys, ProcessesStartingAtOnceAgreeOnTheFirstKeys) {
  constexpr int kProcesses = 4;
  auto race = [&](const std::vector<std::pair<std::string, std::string>>& settings, const std::string& round) {
    std::atomic<int> started{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcesses; ++i) {
      threads.emplace_back([&, i] {
        const std::string message = refusal(dir_.path() / (round + std::to_string(i)), settings);
        if (message.empty()) ++started;
        // Refused as a late starter (the check is there, its key is not) or in the race itself.
        else if (message.find("not the one the store") != std::string::npos ||
                 message.find("No encryption key for the store") != std::string::npos)
          ++refused;
        else ADD_FAILURE() << message;
      });
    }
    for (auto& t : threads) t.join();
    return std::make_pair(started.load(), refused.load());
  };
  EXPECT_EQ(race({}, "own"), std::make_pair(1, kProcesses - 1));
  forget_checks();
  const std::vector<std::pair<std::string, std::string>> shared{
      {"VAXO_ENCRYPTION_KEY", base64_encode(random_bytes(32))}, {"VAXO_TOKEN_SECRET", base64_encode(random_bytes(48))}};
  EXPECT_EQ(race(shared, "shared"), std::make_pair(kProcesses, 0));
  EXPECT_EQ(checks(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreKeys, ::testing::Values("sqlite", "postgresql"));

}  // namespace
