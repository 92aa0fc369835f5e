/*
 * Exercises the client, user and token services over a SQL store, with the same tests instantiated
 * for sqlite and for postgresql. The fixture builds the three services on one client service: a
 * client's API key comes first, users are created under that key, tokens are made for a user, and
 * verifying a token takes the key and the token together. Some tests go beneath the services with
 * direct SQL to read or change rows. Others set VAXO_WHITELISTED_KEYS, which belongs to the whole
 * process, and unset it again so that it does not reach later tests.
 */
#include "vaxo_core/auth.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store_fixture.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/json.h"

using namespace vaxo_core;

class Auth : public StoreFixture {
 protected:
  // A skip in the base SetUp returns from that function only, so IsSkipped is asked before db_ is
  // used. The client service is made first because the other two are given it.
  void SetUp() override {
    StoreFixture::SetUp();
    if (IsSkipped()) return;
    clients_ = std::make_shared<ClientAwareService>(db_);
    users_ = std::make_shared<UserService>(db_, clients_);
    tokens_ = std::make_shared<TokenService>(secret_, std::chrono::hours(1), clients_);
  }
  // Kept as a member because the expiry test signs a token by hand with the same secret as
  // tokens_.
  std::string secret_ = std::string(32, 's');
  std::shared_ptr<ClientAwareService> clients_;
  std::shared_ptr<UserService> users_;
  std::shared_ptr<TokenService> tokens_;
};

TEST_P(Auth, ApiKeysAreHashedAndLookedUp) {
  auto created = clients_->create_client("acme", true);
  EXPECT_TRUE(created.api_key.starts_with(API_KEY_PREFIX));
  EXPECT_GE(created.api_key.size(), 3u + 32u);
  auto found = clients_->get_client_by_api_key(created.api_key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, created.client.id);
  EXPECT_EQ(found->name, "acme");
  EXPECT_TRUE(found->can_get_integrations);
  EXPECT_TRUE(clients_->is_api_key_valid(created.api_key));
  EXPECT_FALSE(clients_->get_client_by_api_key(""));
  // One character too many must miss: a key matches as a whole, not by its beginning.
  EXPECT_FALSE(clients_->get_client_by_api_key(created.api_key + "x"));
  EXPECT_FALSE(clients_->is_api_key_valid("vx_unknown"));
  EXPECT_FALSE(clients_->create_client("other").client.can_get_integrations);

  // Only the hash is stored.
  soci::session sql(db_->pool());
  std::string hash;
  sql << "SELECT api_key_hash FROM vaxo_clients WHERE id = :id", soci::use(created.client.id), soci::into(hash);
  // The hash covers the whole key, prefix included. Hashing it another way would leave keys
  // already handed out without a matching row.
  EXPECT_EQ(hash, sha256_hex(created.api_key));

  // A master key is never a client key.
  ::setenv("VAXO_WHITELISTED_KEYS", (" m1 ,," + created.api_key).c_str(), 1);
  // The setting is split at commas, blanks around a name are trimmed and empty pieces dropped: "
  // m1 ,,KEY" gives "m1" and KEY.
  EXPECT_EQ(whitelisted_keys(), (std::vector<std::string>{"m1", created.api_key}));
  // The client's row is still in the store; being listed is enough to refuse the key.
  EXPECT_FALSE(clients_->get_client_by_api_key(created.api_key));
  EXPECT_TRUE(is_master_key("m1"));
  EXPECT_TRUE(is_master_key(created.api_key));
  // Trimming applies to the setting and not to the key asked about, so "m1 " misses, as do a
  // shorter, longer, empty or differently cased key.
  for (const std::string miss : {"m", "m1 ", "M1", "m1x", ""}) EXPECT_FALSE(is_master_key(miss)) << miss;
  // A changed setting counts at the next check.
  ::setenv("VAXO_WHITELISTED_KEYS", "m2", 1);
  EXPECT_FALSE(is_master_key("m1"));
  EXPECT_TRUE(is_master_key("m2"));
  ::unsetenv("VAXO_WHITELISTED_KEYS");
  EXPECT_FALSE(is_master_key("m1"));
}

// Within one call's scope each key still finds its own client, an unknown key finds none, and
// a look-up of another service (another store) is never answered from this one's.
TEST_P(Auth, LookupScopeFindsEachKeysOwnClient) {
  const auto first = clients_->create_client("first");
  const auto second = clients_->create_client("second");
  {
    const ClientLookupScope call;
    // The second round repeats the same look-ups in the same scope, so an answer kept from the
    // first round must still belong to its own key.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(clients_->get_client_by_api_key(first.api_key)->id, first.client.id);
      EXPECT_EQ(clients_->get_client_by_api_key(second.api_key)->id, second.client.id);
      std::string unknown = first.api_key;
      unknown.back() = unknown.back() == 'A' ? 'B' : 'A';  // same length, another key
      EXPECT_FALSE(clients_->get_client_by_api_key(unknown));
    }
    // Another service over a store without the client: not found there.
    EXPECT_TRUE(clients_->get_client_by_api_key(first.api_key));
    soci::session sql(db_->pool());
    sql << "DELETE FROM vaxo_clients WHERE id = :id", soci::use(first.client.id);
    const auto other = std::make_shared<ClientAwareService>(db_);
    // The row was deleted by direct SQL, so finding the client here would mean the answer came
    // from clients_ through the scope.
    EXPECT_FALSE(other->get_client_by_api_key(first.api_key));
    // A master key is refused also after the same key was found in the call.
    ::setenv("VAXO_WHITELISTED_KEYS", second.api_key.c_str(), 1);
    // This key was found in both rounds above, so the master key check has to win over any answer
    // kept in the scope.
    EXPECT_FALSE(clients_->get_client_by_api_key(second.api_key));
    ::unsetenv("VAXO_WHITELISTED_KEYS");
  }
  EXPECT_EQ(clients_->get_client_by_api_key(second.api_key)->id, second.client.id);
}

TEST_P(Auth, UsersPerClient) {
  auto a = clients_->create_client("a");
  auto b = clients_->create_client("b");
  EXPECT_FALSE(users_->get_user_by_identifier(a.api_key, "ann@example.com"));
  auto ann = users_->create_user(a.api_key, "ann@example.com");
  EXPECT_EQ(ann.client_id, a.client.id);
  EXPECT_EQ(users_->create_user(a.api_key, "ann@example.com").id, ann.id);  // found, not duplicated
  EXPECT_EQ(users_->get_user_by_identifier(a.api_key, "ann@example.com")->id, ann.id);
  EXPECT_EQ(users_->get_user(a.api_key, ann.id)->identifier, "ann@example.com");
  // An id alone is not enough: a user is visible only through the key of its own client, and the
  // same identifier under two clients makes two users.
  EXPECT_FALSE(users_->get_user(b.api_key, ann.id));
  EXPECT_FALSE(users_->get_user_by_identifier(b.api_key, "ann@example.com"));
  EXPECT_NE(users_->create_user(b.api_key, "ann@example.com").id, ann.id);
  EXPECT_THROW(users_->create_user("vx_nobody", "x"), InvalidClientException);
}

// A store that answers but refuses a statement (here a key hash written twice) raises its
// driver's error, which says why without the statement or the values it was given.
TEST_P(Auth, ARefusalOfTheStoreSaysWhyWithoutTheStatementOrItsValues) {
  const std::string hash = sha256_hex("vx_the-key-of-a-caller");
  std::string id = "first";
  // Takes id and hash by reference, so the second call writes id "second" with the same hash and
  // the clash is over the hash, not the id.
  const auto insert = [&] {
    db_->run([&](soci::session& sql) {
      sql << "INSERT INTO vaxo_clients (id, name, api_key_hash, can_get_integrations, created_at) "
             "VALUES (:i, 'n', :h, 0, 't')",
          soci::use(id), soci::use(hash);
    });
  };
  insert();
  id = "second";
  try {
    insert();
    ADD_FAILURE() << "the second key hash was taken";
  } catch (const vaxo_core::InfrastructureError& e) {
    // Handlers are tried in order, so an InfrastructureError ends here whatever its base class is.
    ADD_FAILURE() << "a refusal was taken for a failure: " << e.what();
  } catch (const soci::soci_error& e) {
    const std::string message = e.what();
    // Both databases use this word when a unique value is repeated.
    EXPECT_NE(message.find("constraint"), std::string::npos) << message;
    for (const std::string& hidden : {hash, std::string("INSERT"), std::string(":h"), std::string("second")})
      EXPECT_EQ(message.find(hidden), std::string::npos) << message;
  }
}

TEST_P(Auth, TokensAreBoundToClientAndExpire) {
  auto a = clients_->create_client("a");
  auto b = clients_->create_client("b");
  auto ann = users_->create_user(a.api_key, "ann@example.com");
  auto token = tokens_->create_token(ann);
  EXPECT_EQ(token.expires_at - token.issued_at, std::chrono::hours(1));
  EXPECT_EQ(tokens_->verify_token_and_get_user_id(a.api_key, token.token), ann.id);

  EXPECT_THROW(tokens_->verify_token_and_get_user_id(b.api_key, token.token), UnauthorizedException);
  EXPECT_THROW(tokens_->verify_token_and_get_user_id("vx_nobody", token.token), UnauthorizedException);
  EXPECT_THROW(tokens_->verify_token_and_get_user_id(a.api_key, "garbage"), UnauthorizedException);
  std::string tampered = token.token;
  // 'A' becomes 'B' and anything else becomes 'A', so the token always changes. The last character
  // would be a poor choice: 43 base64url characters hold 258 bits for a 256-bit signature, so some
  // changes there decode to the same bytes.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_THROW(tokens_->verify_token_and_get_user_id(a.api_key, tampered), UnauthorizedException);
  TokenService other_secret(std::string(32, 'x'), std::chrono::hours(1), clients_);
  EXPECT_THROW(other_secret.verify_token_and_get_user_id(a.api_key, token.token), UnauthorizedException);

  // A correctly signed token whose expiry has passed.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Issued 100 seconds ago and expired one second ago. The signature and client are right, so
  // expiry is the one reason left to refuse it, and it has its own error type.
  Json payload = {{"sub", ann.id}, {"cid", a.client.id}, {"iat", now - 100}, {"exp", now - 1}, {"jti", "j"}};
  std::string input = base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(payload.dump());
  // The signature is taken over the encoded header and payload joined by a dot, not over the raw
  // JSON.
  std::string expired = input + "." + base64url_encode(hmac_sha256(secret_, input));
  EXPECT_THROW(tokens_->verify_token_and_get_user_id(a.api_key, expired), ExpiredTokenError);

  // Claims once read are kept: the same answers come again, for every token above.
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(tokens_->verify_token_and_get_user_id(a.api_key, token.token), ann.id);
    EXPECT_THROW(tokens_->verify_token_and_get_user_id(b.api_key, token.token), UnauthorizedException);
    EXPECT_THROW(tokens_->verify_token_and_get_user_id(a.api_key, tampered), UnauthorizedException);
    EXPECT_THROW(tokens_->verify_token_and_get_user_id(a.api_key, expired), ExpiredTokenError);
    EXPECT_THROW(other_secret.verify_token_and_get_user_id(a.api_key, token.token), UnauthorizedException);
  }
}

// Five tests by two names give ten runs, so an expectation added above has to hold on both
// databases.
INSTANTIATE_TEST_SUITE_P(Backends, Auth, ::testing::Values("sqlite", "postgresql"));
