// An organisation's GraphQL node id through GitHub's GraphQL API faked on loopback: the request
// (header, document, variables), the cache entry without lifetime, and failures caching nothing.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <random>
#include <string>

#include "support/redis_keys.h"
#include "support/services.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/json.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/gql/document.h"
#include "vaxo_server_plugins/github/gql/exception.h"
#include "vaxo_server_plugins/github/helper/organization.h"

namespace {

using vaxo_core::Json;
using vaxo_server_plugins::github::helper::get_organization_node_id_from_name;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
using vaxo_test::github::FakeGithub;

// Builds the id from the length of the login in the variables, so "acme" gives "O_4". A right id
// therefore proves that the name reached GitHub's side.
FakeResponse organization_answer(const RecordedRequest& request) {
  const std::string login = request.json()["variables"]["login"];
  return FakeResponse::json({{"data", {{"organization", {{"id", "O_" + std::to_string(login.size())}}}}}});
}

// Has to match the key the helper builds. Tests use it to seed entries and to read them back, so a
// change of key parts must be made in both places.
std::string key_of(const std::string& name) {
  return vaxo_core::CacheService::build_key("github", "organization", "id", name);
}

// Each test starts with an empty in-process cache and a fake that answers with an id. Tests about
// failures replace the route.
class OrganizationNodeIdTest : public ::testing::Test {
 protected:
  void SetUp() override { github.server.on("POST", "/graphql", organization_answer); }

  FakeGithub github;
  vaxo_core::InProcessCacheService cache;
};

// Two equal lookups but one recorded request: the second answer comes from the cache.
TEST_F(OrganizationNodeIdTest, AsksOnceWithTheNextIdHeaderThenAnswersFromTheCache) {
  EXPECT_EQ(get_organization_node_id_from_name(github.auth, cache, "acme"), "O_4");
  EXPECT_EQ(get_organization_node_id_from_name(github.auth, cache, "acme"), "O_4");

  const auto calls = github.graphql_calls();
  ASSERT_EQ(calls.size(), 1u);
  // This header makes GitHub answer with node ids in its newer global format.
  EXPECT_EQ(calls[0].header("X-Github-Next-Global-ID"), "1");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer gh-token");
  EXPECT_EQ(calls[0].json()["variables"], Json({{"login", "acme"}}));
  EXPECT_NO_THROW(vaxo_server_plugins::github::gql::check_graphql_document(calls[0].json()["query"].get<std::string>()));
  EXPECT_EQ(cache.get(key_of("acme")), "O_4");
}

TEST_F(OrganizationNodeIdTest, TheNameTravelsOnlyInTheVariables) {
  // The names hold quotes, braces, a line break, a variable's name and text that would close a
  // string and open a new selection. Pasted into the document, they would alter it.
  const std::string names[] = {"acme", "ac\"me", "a{c}me", "ac\nme", "$login", "a\\\") { viewer { login } }"};
  // The names all differ, so each lookup misses the cache and sends its own request.
  for (const auto& name : names) get_organization_node_id_from_name(github.auth, cache, name);

  const auto calls = github.graphql_calls();
  ASSERT_EQ(calls.size(), std::size(names));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // One identical document for all names shows that no part of a name gets into it.
    EXPECT_EQ(calls[i].json()["query"], calls[0].json()["query"]) << names[i];
    EXPECT_EQ(calls[i].json()["variables"]["login"], names[i]);
  }
}

TEST_F(OrganizationNodeIdTest, AnEmptyEntryCountsAsMissing) {
  // If an empty entry were taken as a hit, the caller would get an empty id for as long as the
  // entry stayed.
  cache.set(key_of("acme"), "");
  EXPECT_EQ(get_organization_node_id_from_name(github.auth, cache, "acme"), "O_4");
  EXPECT_EQ(github.graphql_calls().size(), 1u);
  EXPECT_EQ(cache.get(key_of("acme")), "O_4");
}

TEST_F(OrganizationNodeIdTest, FailuresCacheNothing) {
  struct Case {
    const char* name;
    FakeResponse answer;
    // True when the helper must throw GraphQLError, false when it must throw some other exception.
    bool graphql_error;
  };
  // The first case carries both data and errors, and the errors decide. The next two are 200
  // answers without errors that still lack a usable id, so they must fail too.
  const Case cases[] = {
      {"errors",
       FakeResponse::json({{"data", {{"organization", nullptr}}},
                           {"errors",
                            {{{"type", "NOT_FOUND"},
                              {"path", {"organization"}},
                              {"message", "Could not resolve to an Organization with the login of 'acme'."}}}}}),
       true},
      {"no organization", FakeResponse::json({{"data", {{"organization", nullptr}}}}), false},
      {"no id", FakeResponse::json({{"data", {{"organization", {{"id", ""}}}}}}), false},
      {"server error", FakeResponse::status_only(500), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    github.server.on("POST", "/graphql", c.answer);
    try {
      get_organization_node_id_from_name(github.auth, cache, "acme");
      // ADD_FAILURE records the failure and goes on, whereas FAIL would leave the test and skip
      // the remaining cases.
      ADD_FAILURE() << "no error";
    } catch (const vaxo_server_plugins::github::gql::GraphQLError&) {
      // Handlers are tried in order, so this one stands before the general one to tell the two
      // kinds of failure apart.
      EXPECT_TRUE(c.graphql_error);
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.graphql_error) << e.what();
      // The access token must not show up in an error text, which may end in logs.
      EXPECT_EQ(std::string(e.what()).find("gh-token"), std::string::npos);
    }
    // The size is checked instead of one key, which also catches an entry stored under another
    // key.
    EXPECT_EQ(cache.size(), 0u);
  }

  // The next lookup asks GitHub again.
  github.server.on("POST", "/graphql", organization_answer);
  // Forgets the failed requests so that the count below covers this lookup alone.
  github.server.clear_requests();
  EXPECT_EQ(get_organization_node_id_from_name(github.auth, cache, "acme"), "O_4");
  EXPECT_EQ(github.graphql_calls().size(), 1u);
}

TEST(OrganizationNodeIdRedisTest, TheEntryHasNoLifetime) {
  const auto url = vaxo_test::redis_url();
  // The lines below dereference url, so this check has to come first.
  VAXO_REQUIRE_SERVICE(url, "Redis");
  // A random prefix keeps runs that share one Redis apart and lets the cleanup delete just this
  // run's keys.
  const std::string prefix = "gh19-gql-organization-" + std::to_string(std::random_device{}()) + ":";
  vaxo_core::RedisCacheService redis(*url, prefix);
  FakeGithub github;
  github.server.on("POST", "/graphql", organization_answer);

  EXPECT_EQ(get_organization_node_id_from_name(github.auth, redis, "acme"), "O_4");
  EXPECT_EQ(get_organization_node_id_from_name(github.auth, redis, "acme"), "O_4");
  EXPECT_EQ(github.graphql_calls().size(), 1u);
  // A direct connection knows nothing of the cache's prefix, so the prefix is put before the key
  // by hand.
  vaxo_core::RedisConnection connection(vaxo_core::RedisUrl::parse(*url));
  // Redis answers -1 for a key without expiry and -2 for a missing key, so this also proves that
  // the entry exists under the expected key.
  EXPECT_EQ(connection.checked({"TTL", prefix + key_of("acme")}).integer(), -1);
  // The checks above use EXPECT, so a failed one still reaches this cleanup.
  vaxo_test::delete_redis_keys(*url, prefix);
}

}  // namespace
