// Request headers and the inbound API-key check.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/mcp/header_manager.h"

namespace {

using namespace vaxo_server_plugins::handler;
using auth::ApiKeyAuthenticationSchema;
using vaxo_model::Json;

// The two spellings of X-Api-Key share one entry and the later line wins, so the value is
// "second". An underscore is not folded into a dash: "content_type" is a name of its own, and
// content_type() still answers "application/json" although the underscored line comes later.
TEST(HttpHeaders, CaseInsensitiveLastWins) {
  HttpHeaders h({{"X-API-KEY", "first"}, {"x-api-key", "second"}, {"Accept", "text/html"},
                 {"Content-Type", "application/json"}, {"content_type", "underscored"}, {"X-Empty", ""}});
  EXPECT_EQ(h.get_header("X-Api-Key"), "second");
  EXPECT_EQ(h.get_header("ACCEPT"), "text/html");
  EXPECT_EQ(h.accept(), "text/html");
  EXPECT_EQ(h.content_type(), "application/json");
  EXPECT_EQ(h.get_header("content_type"), "underscored");
  // A header sent with an empty value is present and gives "", while an absent one gives
  // std::nullopt. The API-key check below depends on the two staying apart.
  EXPECT_EQ(h.get_header("x-empty"), "");
  EXPECT_EQ(h.authorization(), std::nullopt);
  EXPECT_EQ(h.get_header("missing"), std::nullopt);

  vaxo_web::Headers raw{{"Authorization", "Bearer t"}, {"authorization", "Bearer u"}};
  EXPECT_EQ(HttpHeaders(raw).authorization(), "Bearer u");
}

TEST(ExposedDefaultHeaders, FromMap) {
  auto empty = ExposedDefaultHeaders::from_map(Json::object());
  // A missing key leaves x_api_key as an empty string, because that field is a plain string; the
  // optional fields stay unset instead.
  EXPECT_EQ(empty.x_api_key, "");
  EXPECT_EQ(empty.authorization, std::nullopt);
  EXPECT_EQ(empty.x_forwarded_proto, std::nullopt);

  auto some = ExposedDefaultHeaders::from_map(Json{{"x_api_key", "k"}, {"x_request_id", "r"}});
  EXPECT_EQ(some.x_api_key, "k");
  // An unconverted name matches no field.
  EXPECT_EQ(ExposedDefaultHeaders::from_map(Json{{"x-api-key", "k"}}).x_api_key, "");

  // The default covers a missing key, not an explicit null, and a number is not turned into text.
  EXPECT_THROW(ExposedDefaultHeaders::from_map(Json{{"x_api_key", nullptr}}), vaxo_model::ValidationError);
  EXPECT_THROW(ExposedDefaultHeaders::from_map(Json{{"accept", 3}}), vaxo_model::ValidationError);
}

TEST(ExposedDefaultHeaders, FromRawHeaders) {
  vaxo_web::Headers raw{{"X-Api-Key", "key"},          {"Authorization", "Bearer t"},
                        {"X-Vaxo-Integration", "work"}, {"Content-Type", "application/json"},
                        {"Accept", "*/*"},              {"User-Agent", "ua"},
                        {"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-Proto", "https"},
                        {"X-Other", "ignored"}};
  auto h = ExposedDefaultHeaders::from_headers(raw);
  // Comparing the whole dump also proves that X-Other was dropped, since an extra key would make
  // the two objects differ.
  EXPECT_EQ(vaxo_model::dump(h), Json::parse(R"({"x_api_key": "key", "authorization": "Bearer t",
      "x_vaxo_integration": "work", "content_type": "application/json", "accept": "*/*", "user_agent": "ua",
      "x_forwarded_for": "1.2.3.4", "x_forwarded_proto": "https"})"));
}

// The lines of a list field (Accept, X-Forwarded-For, X-Forwarded-Proto) are one list, in order,
// whatever their letter case and in whichever form the handlers get the headers: the record, the
// case-insensitive view, and the MCP layer's maps behind them. Any other repeated field keeps
// its last line.
TEST(ExposedDefaultHeaders, AListFieldKeepsAllItsLines) {
  // The lines of the list fields are interleaved with each other and with User-Agent, and one is
  // in lower case, so the join has to group by name while keeping arrival order.
  const vaxo_web::Headers raw{{"X-Api-Key", "key"},          {"X-Forwarded-For", "9.8.1.1"},
                              {"Accept", "text/html"},       {"User-Agent", "first"},
                              {"x-forwarded-for", "127.0.51.1"}, {"X-Forwarded-Proto", "http"},
                              {"Accept", "application/json"}, {"X-Forwarded-Proto", "https"},
                              {"User-Agent", "last"},        {"X-Forwarded-For", "10.0.0.7"}};
  const Json expected = Json::parse(R"({"x_api_key": "key", "authorization": null, "x_vaxo_integration": null,
      "content_type": null, "accept": "text/html, application/json", "user_agent": "last",
      "x_forwarded_for": "9.8.1.1, 127.0.51.1, 10.0.0.7", "x_forwarded_proto": "http, https"})");
  vaxo_web::Request request("POST", "/mcp", raw);
  // This form goes through the MCP layer's header map and back into pairs, so the repeated lines
  // have to come out of that round trip already joined or still complete.
  const auto from_request_map =
      ExposedDefaultHeaders::from_headers(mcp::header_pairs(mcp::headers_of_request(&request)));
  // The result may be empty, hence the assertion before it is dereferenced in the loop below.
  const auto with_key = mcp::pairs_with_api_key(raw);
  ASSERT_TRUE(with_key);
  for (const auto& [form, headers] : {std::pair{"route", ExposedDefaultHeaders::from_headers(raw)},
                                      std::pair{"mcp map", from_request_map},
                                      std::pair{"mcp pairs", ExposedDefaultHeaders::from_headers(*with_key)}}) {
    EXPECT_EQ(vaxo_model::dump(headers), expected) << form;
  }
  const HttpHeaders http(raw);
  EXPECT_EQ(http.get_header("x-forwarded-for"), "9.8.1.1, 127.0.51.1, 10.0.0.7");
  EXPECT_EQ(http.accept(), "text/html, application/json");
  EXPECT_EQ(http.get_header("user-agent"), "last");
}

// A name written with "_" never stands in for the "-" header that the API-key check reads.
TEST(ExposedDefaultHeaders, UnderscoreNamesAreLeftOut) {
  // Both orders are tried because the last line wins for equal names: if "_" and "-" were treated
  // alike, one of the two orders would yield "smuggled".
  for (const auto& raw : {vaxo_web::Headers{{"X-Api-Key", "checked"}, {"X_Api_Key", "smuggled"}},
                          vaxo_web::Headers{{"X_Api_Key", "smuggled"}, {"X-Api-Key", "checked"}}}) {
    auto exposed = ExposedDefaultHeaders::from_headers(raw);
    EXPECT_EQ(exposed.x_api_key, "checked");
    // The check's own header lookup must give the same key as the record, or a request could be
    // checked under one key and handled under another.
    EXPECT_EQ(HttpHeaders(raw).get_header(ApiKeyAuthenticationSchema::HEADER_KEY), "checked");
  }
  EXPECT_EQ(ExposedDefaultHeaders::from_headers(vaxo_web::Headers{{"x_vaxo_integration", "other"}}).x_vaxo_integration,
            std::nullopt);
}

// Plays the host's client store with one valid key, "vx_client". The key "boom" makes it fail, and
// the counter shows whether a check reached the store at all.
class FakeClients : public vaxo_core::ClientAwareService {
 public:
  bool is_api_key_valid(const std::string& api_key) override {
    ++calls;
    if (api_key == "boom") throw std::runtime_error("store down");
    return api_key == "vx_client";
  }
  int calls = 0;
};

// The environment belongs to the whole process, so the variable is cleared before and after each
// test to keep one test's keys out of the next.
class ApiKeyAuth : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("VAXO_WHITELISTED_KEYS"); }
  void TearDown() override { unsetenv("VAXO_WHITELISTED_KEYS"); }
  std::shared_ptr<FakeClients> clients = std::make_shared<FakeClients>();
  // Initialised from clients, so it has to stay declared after it: members are built in
  // declaration order.
  ApiKeyAuthenticationSchema schema{clients};
};

TEST_F(ApiKeyAuth, WhitelistedKeysReadAtEveryCheck) {
  EXPECT_TRUE(schema.whitelisted_keys().empty());
  // The text is split at commas, each piece is trimmed and blank pieces are dropped. Order and
  // duplicates are kept, so six pieces give three keys with "master1" twice.
  setenv("VAXO_WHITELISTED_KEYS", " master1 ,, master2,master1, ,", 1);
  EXPECT_EQ(schema.whitelisted_keys(), (std::vector<std::string>{"master1", "master2", "master1"}));
  // An empty variable counts like an unset one. The same schema object sees the change, so the
  // list cannot be kept from an earlier call.
  setenv("VAXO_WHITELISTED_KEYS", "", 1);
  EXPECT_TRUE(schema.whitelisted_keys().empty());
}

TEST_F(ApiKeyAuth, DecisionTable) {
  setenv("VAXO_WHITELISTED_KEYS", "master,second", 1);
  struct Case {
    std::optional<std::string> key;
    bool only_whitelisted;
    bool expected;
    // Expected number of lookups in the client service.
    int host_calls;
  };
  // A whitelisted key is accepted without a lookup. Otherwise the client service decides, unless
  // only whitelisted keys are allowed. An absent header is refused without a lookup, but an empty
  // one is looked up. " master", "MASTER", "maste" and "masterx" show that keys are compared
  // whole, untrimmed and with their case.
  const Case cases[] = {
      {"master", false, true, 0},     {"master", true, true, 0},    {"vx_client", false, true, 1},
      {"vx_client", true, false, 0},  {"vx_other", false, false, 1}, {std::nullopt, false, false, 0},
      {std::nullopt, true, false, 0}, {"", false, false, 1},        {"", true, false, 0},
      {" master", false, false, 1},   {"MASTER", false, false, 1},  {"second", true, true, 0},
      {"maste", false, false, 1},     {"masterx", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.key ? "'" + *c.key + "'" : std::string("none")) + (c.only_whitelisted ? " only" : ""));
    // Reset for each row, since all rows share one fake and its counter would add up.
    clients->calls = 0;
    HttpHeaders headers = c.key ? HttpHeaders{{"x-api-key", *c.key}} : HttpHeaders{};
    EXPECT_EQ(schema.is_authenticated(headers, c.only_whitelisted), c.expected);
    EXPECT_EQ(clients->calls, c.host_calls);
  }
  // The header is found whatever the case of its name.
  EXPECT_TRUE(schema.is_authenticated(HttpHeaders{{"X-API-KEY", "master"}}));
}

TEST_F(ApiKeyAuth, VerifyRaisesUnauthorized) {
  // Caught by hand so that the text and the status code can be checked too; FAIL() covers the case
  // where nothing is thrown.
  try {
    schema.verify_authenticated(HttpHeaders{});
    FAIL();
  } catch (const vaxo_core::UnauthorizedException& e) {
    EXPECT_STREQ(e.what(), "Invalid API key.");
    EXPECT_EQ(e.status_code(), 401);
  }
  EXPECT_NO_THROW(schema.verify_authenticated(HttpHeaders{{"X-Api-Key", "vx_client"}}));
  // The host's own failure passes unchanged.
  EXPECT_THROW(schema.verify_authenticated(HttpHeaders{{"X-Api-Key", "boom"}}), std::runtime_error);
  // Without a client service only master keys pass.
  ApiKeyAuthenticationSchema bare;
  EXPECT_FALSE(bare.is_authenticated(HttpHeaders{{"X-Api-Key", "vx_client"}}));
}

// verify_authenticated goes through the virtual check.
TEST_F(ApiKeyAuth, VerifyUsesOverriddenCheck) {
  // The headers passed below are empty, which the normal check refuses, so the call can pass only
  // if this override is reached.
  struct AlwaysYes : ApiKeyAuthenticationSchema {
    bool is_authenticated(const HttpHeaders&, bool) override { return true; }
  } yes;
  EXPECT_NO_THROW(yes.verify_authenticated(HttpHeaders{}));
}

}  // namespace
