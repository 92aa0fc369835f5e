// Google user and service-account credentials, their JSON form, and the stored token text.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fake_google.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/auth/service_account.h"
#include "vaxo_server_plugins/google/auth/stored_token.h"
#include "vaxo_server_plugins/google/client/credential.h"

namespace {

using vaxo_server_plugins::google::OAuthUserCredential;
using vaxo_server_plugins::google::ServiceAccountCredential;
using vaxo_server_plugins::google::StoredGoogleToken;
using vaxo_server_plugins::google::auth::GoogleCredentials;
using vaxo_server_plugins::google::auth::ServiceAccountGoogleCredentials;
using Json = nlohmann::ordered_json;
namespace g = vaxo_server_plugins::google;

class GoogleCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config->set_override("GOOGLE_TOKEN_URI", "http://127.0.0.1:1/token");
    config->set_override("GOOGLE_CLIENT_ID", "client-1");
    config->set_override("GOOGLE_CLIENT_SECRET", "secret-1");
  }
  GoogleCredentials make(const std::string& expiry) { return GoogleCredentials("at-1", "rt-1", expiry, config); }

  std::shared_ptr<vaxo_core::ConfigService> config = std::make_shared<vaxo_core::ConfigService>();
};

TEST_F(GoogleCredentialsTest, ExpiryIsHeldAndWrittenInJakartaTime) {
  struct Case {
    const char* given;
    const char* written;
  };
  const Case cases[] = {
      {"2025-03-01T10:00:00", "2025-03-01T17:00:00+07:00"},
      {"2025-03-01T10:00:00Z", "2025-03-01T17:00:00+07:00"},
      {"2025-03-01T10:00:00+00:00", "2025-03-01T17:00:00+07:00"},
      {"2025-03-01T17:00:00+07:00", "2025-03-01T17:00:00+07:00"},
      {"2025-03-01T10:00:00.250000", "2025-03-01T17:00:00.250000+07:00"},
      {"2025-03-01T10:00:00.000000", "2025-03-01T17:00:00+07:00"},
      {"2025-03-01T20:30:00", "2025-03-02T03:30:00+07:00"},
      {"2025-03-01T08:00:00-05:00", "2025-03-01T20:00:00+07:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto credentials = make(c.given);
    EXPECT_EQ(credentials.expiry_text(), c.written);
    EXPECT_EQ(Json::parse(credentials.to_json())["expiry"], c.written);
  }
}

TEST_F(GoogleCredentialsTest, ExpiryMustBeIsoTextAndErrorsQuoteNothing) {
  EXPECT_THROW(GoogleCredentials("at", "rt", std::nullopt, config), vaxo_core::ValueError);
  for (const char* bad : {"", "tomorrow-secretish", "2025-13-01T10:00:00", "2025-03-01T10:00:00 junk"}) {
    SCOPED_TRACE(bad);
    try {
      make(bad);
      ADD_FAILURE() << "accepted";
    } catch (const vaxo_core::ValueError& e) {
      if (*bad != '\0') {
        EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
      }
    }
  }
}

TEST_F(GoogleCredentialsTest, JsonFormRoundTripsAndReadsSettingsFromTheGivenConfig) {
  const auto original = make("2025-03-01T10:00:00.250000");
  const std::string text = original.to_json();
  EXPECT_EQ(text,
            "{\"type\": \"GoogleCredentials\", \"token\": \"at-1\", \"refresh_token\": \"rt-1\", \"expiry\": "
            "\"2025-03-01T17:00:00.250000+07:00\", \"config_data\": {\"GOOGLE_TOKEN_URI\": "
            "\"http://127.0.0.1:1/token\", \"GOOGLE_CLIENT_ID\": \"client-1\", \"GOOGLE_CLIENT_SECRET\": \"secret-1\"}}");

  const auto back = GoogleCredentials::from_json(text, config);
  EXPECT_EQ(back->expiry(), original.expiry());
  EXPECT_EQ(back->to_json(), text);

  // "config_data" is never read: the given configuration service decides.
  auto other = std::make_shared<vaxo_core::ConfigService>();
  other->set_override("GOOGLE_CLIENT_ID", "client-2");
  const auto moved = GoogleCredentials::from_json(text, other);
  auto first = std::dynamic_pointer_cast<OAuthUserCredential>(moved->get_credentials());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->client_id(), "client-2");
  EXPECT_EQ(first->token_uri(), "https://oauth2.googleapis.com/token");  // unset: Google's own
  EXPECT_EQ(first->token(), "at-1");
  EXPECT_EQ(first->refresh_token(), "rt-1");
  // Settings are read at every call; each call makes a new object.
  other->set_override("GOOGLE_CLIENT_ID", "client-3");
  auto second = std::dynamic_pointer_cast<OAuthUserCredential>(moved->get_credentials());
  EXPECT_NE(first, second);
  EXPECT_EQ(second->client_id(), "client-3");
}

TEST_F(GoogleCredentialsTest, FromJsonChoosesTheKindAndNamesMissingKeys) {
  auto user = GoogleCredentials::from_json(
      R"({"token": "t", "refresh_token": null, "expiry": "2025-03-01T10:00:00"})", config);
  EXPECT_EQ(typeid(*user), typeid(GoogleCredentials));
  EXPECT_FALSE(user->refresh_token().has_value());

  auto service = GoogleCredentials::from_json(R"({"type": "ServiceAccountGoogleCredentials", "scopes": ["s1"]})", config);
  auto* as_service = dynamic_cast<ServiceAccountGoogleCredentials*>(service.get());
  ASSERT_NE(as_service, nullptr);
  EXPECT_EQ(as_service->scopes(), std::vector<std::string>{"s1"});

  struct Case {
    const char* text;
    const char* missing;
  };
  for (const Case c : {Case{R"({"type": "GoogleCredentials", "token": "t", "refresh_token": "r"})", "'expiry'"},
                       Case{R"({"refresh_token": "r", "expiry": "2025-03-01T10:00:00"})", "'token'"},
                       Case{R"({"type": "ServiceAccountGoogleCredentials"})", "'scopes'"}}) {
    SCOPED_TRACE(c.text);
    try {
      GoogleCredentials::from_json(c.text, config);
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.missing);
    }
  }
}

TEST_F(GoogleCredentialsTest, UnparsableTextFailsWithAFixedMessage) {
  const std::string secret_text = R"({"token": "ya29.very-secret", "refresh_token": )";
  try {
    GoogleCredentials::from_json(secret_text, config);
    ADD_FAILURE() << "accepted";
  } catch (const vaxo_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Google credentials JSON does not parse");
  }
  for (const auto& read : {+[](std::string_view t) { g::read_stored_token(t); },
                           +[](std::string_view t) { g::stored_access_token(t); }}) {
    try {
      read(secret_text);
      ADD_FAILURE() << "accepted";
    } catch (const vaxo_core::VaxoException& e) {
      EXPECT_STREQ(e.what(), g::kStoredTokenUnreadableMessage);
    }
  }
  EXPECT_THROW(g::read_stored_token("[1, 2]"), vaxo_core::VaxoException);

  config->set_override("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", R"({"private_key": "-----BEGIN PRIVATE KEY-----MIIE)");
  try {
    ServiceAccountGoogleCredentials(config, {}).get_credentials();
    ADD_FAILURE() << "accepted";
  } catch (const vaxo_core::ConfigurationError& e) {
    EXPECT_STREQ(e.what(), "GOOGLE_SERVICE_ACCOUNT_CREDENTIAL does not parse as JSON");
  }
}

TEST_F(GoogleCredentialsTest, ServiceAccountReadsKeyAndSubjectFromConfigOrMap) {
  const Json key = vaxo_test::google::service_account_key("http://127.0.0.1:1/sa-token");
  config->set_override("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", key.dump() + "\n");
  config->set_override("GOOGLE_SERVICE_ACCOUNT_SUBJECT", "  admin@example.com ");
  ServiceAccountGoogleCredentials from_config(config, {"scope-a"});
  auto made = std::dynamic_pointer_cast<ServiceAccountCredential>(from_config.get_credentials());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->subject(), "admin@example.com");
  EXPECT_EQ(made->service_account_email(), "robot@vaxo-test.iam.gserviceaccount.com");
  EXPECT_EQ(Json::parse(from_config.to_json())["config_data"],
            (Json{{"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", key.dump()}, {"GOOGLE_SERVICE_ACCOUNT_SUBJECT", "admin@example.com"}}));

  config->set_override("GOOGLE_SERVICE_ACCOUNT_SUBJECT", "   ");
  EXPECT_EQ(std::dynamic_pointer_cast<ServiceAccountCredential>(from_config.get_credentials())->subject(), "");

  // A plain map is taken as it is: the subject keeps its blanks, other entries are written too.
  const Json map = {{"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", key}, {"GOOGLE_SERVICE_ACCOUNT_SUBJECT", " u@example.com "},
                    {"EXTRA", 1}};
  ServiceAccountGoogleCredentials from_map(map, {});
  EXPECT_EQ(std::dynamic_pointer_cast<ServiceAccountCredential>(from_map.get_credentials())->subject(),
            " u@example.com ");
  EXPECT_EQ(Json::parse(from_map.to_json()),
            (Json{{"type", "ServiceAccountGoogleCredentials"}, {"scopes", Json::array()}, {"config_data", map}}));

  // A key that does not read as RSA is refused, also after a good key was used.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_TRUE(vaxo_test::google::verify_jwt(made->make_assertion(now)).valid);
  const std::string bad_pem = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n";
  ServiceAccountCredential broken({"robot@x", bad_pem, "", "http://127.0.0.1:1/sa-token"}, {}, "");
  try {
    broken.make_assertion(now);
    ADD_FAILURE() << "signed";
  } catch (const vaxo_core::ConfigurationError& e) {
    EXPECT_STREQ(e.what(), "Service account key has no usable private key");
  }

  // Keys the JWT grant cannot use are refused without quoting them.
  for (const Json& bad : {Json{{"EXTRA", 1}}, Json{{"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", "text, not an object"}}}) {
    EXPECT_THROW(ServiceAccountGoogleCredentials(bad, {}).get_credentials(), vaxo_core::ConfigurationError);
  }
}

TEST(GoogleStoredTokenTest, WritesTheThreeMembersInUtcWithoutZone) {
  using std::chrono::seconds;
  const g::TimePoint whole{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}.time_since_epoch() + std::chrono::hours(10)};
  EXPECT_EQ(g::write_stored_token({"at", "rt", whole}),
            R"({"access_token": "at", "refresh_token": "rt", "expiry": "2025-03-01T10:00:00"})");
  EXPECT_EQ(g::write_stored_token({"at", std::nullopt, whole + std::chrono::milliseconds(250)}),
            R"({"access_token": "at", "refresh_token": null, "expiry": "2025-03-01T10:00:00.250000"})");
  EXPECT_EQ(g::write_stored_token({"\xc3\xa9", "rt", std::nullopt}),
            R"({"access_token": "\u00e9", "refresh_token": "rt", "expiry": null})");

  // The text the connection writes gives the route set's credential the same instant.
  auto config = std::make_shared<vaxo_core::ConfigService>();
  const std::string text = g::write_stored_token({"at", "rt", whole + std::chrono::milliseconds(250)});
  EXPECT_EQ(g::credentials_from_stored_token(text, config)->expiry(), whole + std::chrono::milliseconds(250));
  EXPECT_EQ(g::read_stored_token(text).expiry, whole + std::chrono::milliseconds(250));
}

TEST(GoogleStoredTokenTest, ReadersDifferOnMissingAndNullMembers) {
  auto config = std::make_shared<vaxo_core::ConfigService>();
  // The refresh reader is lenient.
  const auto lenient = g::read_stored_token(R"({"access_token": "at", "expiry": "", "other": 1})");
  EXPECT_EQ(lenient.access_token, "at");
  EXPECT_FALSE(lenient.refresh_token.has_value());
  EXPECT_FALSE(lenient.expiry.has_value());
  // The removal and the route set look members up plainly.
  EXPECT_THROW(g::stored_access_token(R"({"refresh_token": "rt"})"), std::out_of_range);
  EXPECT_THROW(g::credentials_from_stored_token(R"({"access_token": "at", "expiry": null})", config),
               std::out_of_range);
  EXPECT_THROW(g::credentials_from_stored_token(R"({"access_token": "at", "refresh_token": null, "expiry": null})",
                                                config),
               vaxo_core::ValueError);
}

}  // namespace
