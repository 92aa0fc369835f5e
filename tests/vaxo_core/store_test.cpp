#include "vaxo_core/integration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/services.h"
#include "temp_dir.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/database.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "store_fixture.h"

using namespace vaxo_core;

class IntegrationStore : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (IsSkipped()) return;
    encryption_ = std::make_shared<EncryptionManager>(EncryptionManager::from_key(std::string(32, 'e')));
    store_ = std::make_shared<ThirdPartyIntegrationService>(db_, encryption_);
  }
  ThirdPartyIntegrationAuth record(const std::string& identifier, const std::string& user = "u1") {
    return ThirdPartyIntegrationAuth{.client_id = "c1",
                                     .user_id = user,
                                     .connector = "github",
                                     .user_identifier = identifier,
                                     .auth_string = "token-of-" + identifier,
                                     .auth_scopes = {"repo", "read:org"}};
  }
  std::shared_ptr<EncryptionManager> encryption_;
  std::shared_ptr<ThirdPartyIntegrationService> store_;
};

TEST_P(IntegrationStore, CreateReadAndDuplicates) {
  auto& s = *store_;
  EXPECT_FALSE(s.has_integration("c1", "u1", "github"));
  auto stored = s.create_integration(record("alice"));
  EXPECT_TRUE(is_uuid(stored.id));
  EXPECT_TRUE(stored.is_selected);  // the first one becomes the default
  EXPECT_TRUE(s.has_integration("c1", "u1", "github"));
  EXPECT_FALSE(s.has_integration("c1", "u2", "github"));
  EXPECT_FALSE(s.has_integration("c2", "u1", "github"));

  auto got = s.get_integration("c1", "u1", "github", "alice");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, stored.id);
  EXPECT_EQ(got->auth_string, "token-of-alice");
  EXPECT_EQ(got->auth_scopes, (std::vector<std::string>{"repo", "read:org"}));
  // Both look-ups give back every stored field, each in its place.
  for (const auto& found : {got, s.get_specific_or_default_integration("c1", "u1", "github", std::nullopt)}) {
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, stored.id);
    EXPECT_EQ(std::tie(found->client_id, found->user_id, found->connector, found->user_identifier),
              std::tie(stored.client_id, stored.user_id, stored.connector, stored.user_identifier));
    EXPECT_EQ(found->auth_string, "token-of-alice");
    EXPECT_EQ(found->auth_scopes, stored.auth_scopes);
    EXPECT_TRUE(found->is_selected);
    EXPECT_EQ(found->created_at, stored.created_at);
    EXPECT_EQ(found->updated_at, stored.updated_at);
  }
  EXPECT_FALSE(s.get_integration("c1", "u1", "github", "bob"));
  EXPECT_FALSE(s.get_integration("c1", "u1", "google", "alice"));

  EXPECT_THROW(s.create_integration(record("alice")), UserAlreadyExistsException);
  // Another user, client or connector may hold the same identifier.
  s.create_integration(record("alice", "u2"));
  auto other = record("alice");
  other.connector = "google";
  s.create_integration(other);

  // Credentials are encrypted at rest.
  soci::session sql(db_->pool());
  std::string raw;
  sql << "SELECT auth_string FROM vaxo_integrations WHERE id = :id", soci::use(stored.id), soci::into(raw);
  EXPECT_EQ(raw.find("token-of-alice"), std::string::npos);
  EXPECT_EQ(encryption_->decrypt(raw), "token-of-alice");
}

TEST_P(IntegrationStore, DefaultSelectionUpdateAndDelete) {
  auto& s = *store_;
  EXPECT_FALSE(s.get_specific_or_default_integration("c1", "u1", "github", std::nullopt));
  auto a = s.create_integration(record("alice"));
  auto b = s.create_integration(record("bob"));
  EXPECT_FALSE(b.is_selected);
  EXPECT_EQ(s.get_specific_or_default_integration("c1", "u1", "github", std::nullopt)->user_identifier, "alice");
  EXPECT_EQ(s.get_specific_or_default_integration("c1", "u1", "github", "")->user_identifier, "alice");
  EXPECT_EQ(s.get_specific_or_default_integration("c1", "u1", "github", "bob")->user_identifier, "bob");
  EXPECT_FALSE(s.get_specific_or_default_integration("c1", "u1", "github", "carol"));

  s.set_selected_integration("c1", "u1", "github", "bob");
  EXPECT_EQ(s.get_specific_or_default_integration("c1", "u1", "github", std::nullopt)->user_identifier, "bob");
  EXPECT_FALSE(s.get_integration("c1", "u1", "github", "alice")->is_selected);
  EXPECT_THROW(s.set_selected_integration("c1", "u1", "github", "carol"), NotFoundException);

  auto updated = s.update_integration_auth(a, "new-token", {"gist"});
  EXPECT_EQ(updated.auth_string, "new-token");
  EXPECT_EQ(s.get_integration("c1", "u1", "github", "alice")->auth_string, "new-token");
  EXPECT_EQ(s.get_integration("c1", "u1", "github", "alice")->auth_scopes, std::vector<std::string>{"gist"});

  auto list = s.get_integrations("c1", "u1", "github");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].user_identifier, "alice");

  // Deleting the default leaves the remaining one as the default.
  s.delete_integration("c1", "u1", "github", "bob");
  EXPECT_THROW(s.delete_integration("c1", "u1", "github", "bob"), NotFoundException);
  EXPECT_EQ(s.get_specific_or_default_integration("c1", "u1", "github", std::nullopt)->user_identifier, "alice");
  EXPECT_THROW(s.update_integration_auth(b, "x", {}), NotFoundException);
}

TEST_P(IntegrationStore, ByConnectorAndBulkDelete) {
  auto& s = *store_;
  auto a = s.create_integration(record("a", "u1"));
  auto b = s.create_integration(record("b", "u2"));
  auto other = record("c");
  other.connector = "google";
  s.create_integration(other);
  auto all = s.get_integrations_by_connector("github");
  ASSERT_EQ(all.size(), 2u);
  s.delete_integrations({a.id, b.id, "no-such-id"});
  EXPECT_TRUE(s.get_integrations_by_connector("github").empty());
  EXPECT_EQ(s.get_integrations_by_connector("google").size(), 1u);
  s.delete_integrations({});
}

TEST_P(IntegrationStore, ConcurrentCallersShareThePool) {
  std::vector<std::thread> threads;
  std::atomic<int> created{0}, refused{0};
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      try {
        store_->create_integration(record("same"));
        ++created;
      } catch (const UserAlreadyExistsException&) {
        ++refused;
      }
      store_->create_integration(record("id-" + std::to_string(t)));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 11);
  EXPECT_EQ(store_->get_integrations("c1", "u1", "github").size(), 13u);
}

// Look-ups and the count run on statements kept per pooled session: concurrent callers each
// get their own answer, and later writes made on other sessions are seen.
TEST_P(IntegrationStore, ConcurrentLookupsSeeLaterWrites) {
  store_->create_integration(record("alice", "u1"));
  store_->create_integration(record("bob", "u1"));
  store_->create_integration(record("carol", "u2"));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string user = t % 2 ? "u1" : "u2";
      const std::string expected = t % 2 ? "alice" : "carol";
      for (int i = 0; i < 100; ++i) {
        auto by_default = store_->get_specific_or_default_integration("c1", user, "github", std::nullopt);
        auto by_keys = store_->get_integration("c1", "u1", "github", "bob");
        if (!by_default || by_default->user_identifier != expected || by_default->auth_string != "token-of-" + expected ||
            !by_keys || by_keys->user_identifier != "bob" || store_->get_integration("c1", user, "github", "nobody") ||
            !store_->has_integration("c1", user, "github") || store_->has_integration("c1", user, "google"))
          ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  store_->set_selected_integration("c1", "u1", "github", "bob");
  store_->delete_integration("c1", "u2", "github", "carol");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(store_->get_specific_or_default_integration("c1", "u1", "github", std::nullopt)->user_identifier, "bob");
    EXPECT_FALSE(store_->get_specific_or_default_integration("c1", "u2", "github", std::nullopt));
    EXPECT_FALSE(store_->has_integration("c1", "u2", "github"));
    EXPECT_TRUE(store_->has_integration("c1", "u1", "github"));
    EXPECT_EQ(store_->get_integrations("c1", "u1", "github").size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, IntegrationStore, ::testing::Values("sqlite", "postgresql"));
