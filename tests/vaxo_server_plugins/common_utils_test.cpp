// URL, e-mail, dictionary, MIME type, cache-value, credential and integration-error helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/background_task/utils.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/common/dict.h"
#include "vaxo_server_plugins/common/email.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/common/mimetypes.h"
#include "vaxo_server_plugins/utils/email.h"
#include "vaxo_server_plugins/utils/request.h"

namespace {

using vaxo_core::Json;
namespace common = vaxo_server_plugins::common;
namespace utils = vaxo_server_plugins::utils;
namespace auth = vaxo_server_plugins::auth;

// Cases fill these fields by position, and all four are strings, so swapping two of them still
// compiles and only shows up as a wrong expectation.
struct QueryCase {
  std::string url, key, value, expected;
};

TEST(AppendQueryParam, FollowsFormQueryRules) {
  // The query is parsed, changed and written again, so it comes back normalised. For a=1&b=&a=3
  // the last a wins and the blank b is dropped, as is the bare word flag. An existing key is
  // replaced in place, keys are case-sensitive, and a semicolon is data rather than a separator.
  // The fragment stays at the end, even when it holds a question mark.
  const std::vector<QueryCase> cases = {
      {"/done", "user_identifier", "jane doe", "/done?user_identifier=jane+doe"},
      {"/done?a=1&b=&a=3#top", "user_identifier", "x/y", "/done?a=3&user_identifier=x%2Fy#top"},
      {"/done?user_identifier=old&c=a+b", "user_identifier", "new", "/done?user_identifier=new&c=a+b"},
      {"/done#frag?x=1", "user_identifier", "u1", "/done?user_identifier=u1#frag?x=1"},
      {"/done?flag&x=%7E%21", "k", "v", "/done?x=~%21&k=v"},
      {"/done?a=1;b=2", "k", "v", "/done?a=1%3Bb%3D2&k=v"},
      {"/done?", "k", "v", "/done?k=v"},
      {"/done?K=1", "k", "v", "/done?K=1&k=v"},
      {"/done?x=%zz1", "k", "v", "/done?x=%25zz1&k=v"},
      {"/done", "", "", "/done?="},
      {"/done#", "k", "v", "/done?k=v"},
      {"HTTPS://App.example.com/cb?state=1", "error", "cancelled_error",
       "https://App.example.com/cb?state=1&error=cancelled_error"},
      {"https://app.example.com:8443/a/b?x=%C3%A9", "k", "é", "https://app.example.com:8443/a/b?x=%C3%A9&k=%C3%A9"},
      {"/d?x=%FF", "k", "v", "/d?x=%EF%BF%BD&k=v"},
  };
  // The URL is streamed into the message because a failure inside the loop would not otherwise say
  // which case it came from.
  for (const auto& c : cases) EXPECT_EQ(utils::append_query_param(c.url, c.key, c.value), c.expected) << c.url;
}

TEST(AppendQueryParam, RefusesNetworkLocationsThatDoNotReadAsOne) {
  // Brackets that do not pair or hold no IPv6 host, and characters that compatibility
  // normalisation turns into "/", "?", "#", "@" or ":" (U+2100 is "a/c", U+FF03 "#", U+FF20 "@",
  // U+FE13 ":", U+FF1F "?").
  for (const char* bad : {"http://[::1/cb", "http://::1]/cb", "http://[not-an-address]/cb", "http://[1.2.3.4]/cb",
                          "http://[v1]/cb", "http://[fe80::1%]/cb", "http://a\u2100b.example/cb",
                          "http://x\uFF03y.example/cb", "http://user\uFF20evil.example/cb",
                          "http://host\uFE1380/cb", "https://h\uFF1Fq.example/"})
    EXPECT_THROW(utils::append_query_param(bad, "k", "v"), std::invalid_argument) << bad;
  // Hosts that stay one network location are kept as written.
  const struct {
    const char* url;
    const char* expected;
  } kept[] = {
      {"http://[::1]:8080/cb", "http://[::1]:8080/cb?k=v"},
      {"http://[v1.fe]/cb", "http://[v1.fe]/cb?k=v"},
      {"http://[fe80::1%25eth0]/cb", "http://[fe80::1%25eth0]/cb?k=v"},
      {"http://\uFF45xample.com/cb", "http://\uFF45xample.com/cb?k=v"},
      {"http://bücher.example/cb", "http://bücher.example/cb?k=v"},
  };
  // U+FF45 normalises to a plain letter e, which delimits nothing, so the host passes and keeps
  // its original spelling. The version literal [v1.fe] has the dot and text that the refused [v1]
  // lacks, and the zone after the percent sign is not empty as it is in the refused [fe80::1%].
  for (const auto& c : kept) EXPECT_EQ(utils::append_query_param(c.url, "k", "v"), c.expected) << c.url;
}

TEST(CallbackUrlCheck, OnlyAbsoluteHttpUrls) {
  for (const char* good : {"http://127.0.0.1:8080/cb", "https://app.example.com/done?x=1"})
    EXPECT_TRUE(utils::is_absolute_http_url(good)) << good;
  for (const char* bad : {"", "/relative", "javascript:alert(1)", "ftp://example.com/x", "https://",
                          "file:///etc/passwd", "http://exa mple.com/"})
    EXPECT_FALSE(utils::is_absolute_http_url(bad)) << bad;
}

TEST(Emails, ValidatesWholeAddresses) {
  // The check is a loose pattern: dots at either end of the local part and hyphens at either end
  // of a domain label are accepted.
  for (const char* good : {"Jane.Doe@Example.com", "a+b@x.io", ".a.@x.io", "a@-x-.io", "a_b@sub.domain.org"})
    EXPECT_TRUE(utils::is_valid_emails({good})) << good;
  // The last label needs at least two characters and only letters, so c, c0m and i-o all fail. The
  // match covers the whole string, which is why surrounding spaces and even a trailing newline are
  // refused instead of trimmed.
  for (const char* bad : {"a@localhost", "a@x.c", "a@x.c0m", "a@x..io", "a@b@x.io", "é@x.io", " a@x.io",
                          "a@x.io ", "a@x.io\n", "@x.io", "a@x.i-o"})
    EXPECT_FALSE(utils::is_valid_emails({bad})) << bad;
  // An empty list counts as invalid rather than vacuously valid, and one bad address fails the
  // whole list.
  EXPECT_FALSE(utils::is_valid_emails({}));
  EXPECT_FALSE(utils::is_valid_emails({"a@x.io", "bad"}));
  EXPECT_EQ(utils::render_html_template("<p>hi</p>"), "\n<p>hi</p>\n");
}

TEST(EmailDomain, SplitsAtTheOneAt) {
  EXPECT_EQ(common::extract_domain_from_an_email_address("jane@Example.COM"), "Example.COM");
  // Exactly one at sign gives a result even if nothing follows it, so callers must tell an empty
  // domain apart from nullopt.
  EXPECT_EQ(common::extract_domain_from_an_email_address("jane@"), "");
  EXPECT_EQ(common::extract_domain_from_an_email_address("@"), "");
  EXPECT_EQ(common::extract_domain_from_an_email_address("@x.io"), "x.io");
  // With no at sign, or more than one, there is no single place to split, and the result is
  // nullopt.
  EXPECT_EQ(common::extract_domain_from_an_email_address("jane"), std::nullopt);
  EXPECT_EQ(common::extract_domain_from_an_email_address("a@b@c"), std::nullopt);
}

TEST(CombineDictRecursive, FirstMapWinsAndNestedMapsMerge) {
  // The two inputs cover each kind of clash: scalar against scalar, map against map at two depths,
  // list against map, and map against scalar.
  Json first = Json::parse(R"({"a": 1, "style": {"bold": true, "font": {"size": 10}}, "list": [1], "m": {"x": 1}})");
  Json second = Json::parse(
      R"({"z": 0, "a": 2, "style": {"italic": true, "font": {"size": 12, "family": "Arial"}}, "list": {"k": 1}, "m": 5})");
  const Json first_copy = first, second_copy = second;
  Json merged = common::combine_dict_recursive(first, second);
  // Comparing the dumped text also pins key order: keys of the first map come first, then the new
  // ones from the second, so z ends up last. In font, size stays 10 and family is added. Where
  // only one side is a map, as with list and m, the first value is kept whole.
  EXPECT_EQ(merged.dump(),
            R"({"a":1,"style":{"bold":true,"font":{"size":10,"family":"Arial"},"italic":true},"list":[1],"m":{"x":1},"z":0})");
  // The merge must build a new value; neither argument may be changed by it.
  EXPECT_EQ(first, first_copy);
  EXPECT_EQ(second, second_copy);
  EXPECT_EQ(common::combine_dict_recursive(Json::object(), second).dump(), second.dump());
  EXPECT_EQ(common::combine_dict_recursive(first, Json::object()), first);
}

TEST(MimeTypes, MembersAreTheirTexts) {
  using M = common::MimeTypes;
  EXPECT_EQ(M::MD, M::MARKDOWN);
  EXPECT_EQ(M::OCTET_STREAM, "application/octet-stream");
  EXPECT_EQ(M::OCTET_STREAM, M::DB);
  // The transparent comparator std::less<> lets find take a text literal without building a
  // std::string first.
  std::map<std::string, int, std::less<>> by_type{{std::string(M::PDF), 1}, {std::string(M::MD), 2}};
  // MD and MARKDOWN share one text, so this emplace meets an existing key and inserts nothing; the
  // size stays 2.
  by_type.emplace(std::string(M::MARKDOWN), 3);
  EXPECT_EQ(by_type.size(), 2u);
  EXPECT_EQ(by_type.find("application/pdf")->second, 1);
  EXPECT_NE(M::PDF, "APPLICATION/PDF");
  EXPECT_EQ("mimeType='" + std::string(M::GOOGLE_DOCS) + "'", "mimeType='application/vnd.google-apps.document'");
}

TEST(CacheEncoding, WritesPythonStyleJsonAndReadsBack) {
  // A string is stored bare, without quotes or escapes, whether it arrives as std::string or as a
  // Json string.
  EXPECT_EQ(common::serialize_cache_data(std::string("plain é")), "plain é");
  EXPECT_EQ(common::serialize_cache_data(Json("plain é")), "plain é");
  Json list = Json::array({Json{{"b", 1}, {"a", "é"}}, Json{{"n", nullptr}}});
  // Other values become JSON with a space after each comma and colon, non-ASCII characters
  // escaped, and keys in insertion order.
  EXPECT_EQ(common::serialize_cache_data(list), R"([{"b": 1, "a": "\u00e9"}, {"n": null}])");
  EXPECT_EQ(common::serialize_cache_data(Json(nullptr)), "null");
  // The fraction is written out so that the value reads back as a floating-point number and not an
  // integer.
  EXPECT_EQ(common::serialize_cache_data(Json(1.0)), "1.0");

  EXPECT_EQ(common::deserialize_cache_data(R"([{"b": 1, "a": "\u00e9"}, {"n": null}])"), list);
  // Text that does not parse as JSON comes back as a string, which is how bare strings survive the
  // round trip. Text that does parse yields the parsed value, so 42 with spaces around it becomes
  // a number.
  EXPECT_EQ(common::deserialize_cache_data(""), Json(""));
  EXPECT_EQ(common::deserialize_cache_data("processing"), Json("processing"));
  EXPECT_EQ(common::deserialize_cache_data("https://x.io/cb"), Json("https://x.io/cb"));
  EXPECT_EQ(common::deserialize_cache_data("  42 "), Json(42));
  EXPECT_EQ(common::deserialize_cache_data("null"), Json(nullptr));
  EXPECT_EQ(common::deserialize_cache_data(R"("quoted")"), Json("quoted"));
  // NaN and -Infinity are not standard JSON but are accepted as bare values; inside quotes the
  // same letters stay text. NaN never equals itself, hence the isnan check.
  Json nan = common::deserialize_cache_data(R"({"x": NaN, "y": [-Infinity], "s": "NaN"})");
  EXPECT_TRUE(std::isnan(nan["x"].get<double>()));
  EXPECT_EQ(nan["y"][0].get<double>(), -INFINITY);
  EXPECT_EQ(nan["s"], "NaN");
  // These two bytes are not valid UTF-8. That is an error, not a case for the plain string
  // fallback.
  EXPECT_THROW(common::deserialize_cache_data(std::string("\xff\xfe", 2)), std::invalid_argument);
}

TEST(BearerToken, HeadersAndJsonRoundTrip) {
  // The token mixes a quote, a backslash, a newline, a control character, a two-byte character and
  // a four-byte one, so each kind of JSON escaping is exercised.
  const std::string token = "t\"o\\k\n\x01\xc3\xa9\xf0\x9f\x98\x80";
  auth::BearerTokenAuthentication bearer(token);
  auto h1 = bearer.to_headers();
  auto h2 = bearer.to_headers();
  // Each call must return its own map; adding a header to h1 may not show up in h2.
  h1["Accept"] = "x";
  EXPECT_EQ(h2.size(), 1u);
  EXPECT_EQ(h2.at("Authorization"), "Bearer " + token);
  const std::string text = bearer.to_json();
  // Calling rfind with position 0 is a prefix test, so this also fixes type as the first key.
  EXPECT_EQ(text.rfind(R"({"type": "BearerTokenAuthentication", "token": ")", 0), 0u) << text;
  // Characters above U+FFFF are written as a surrogate pair. For U+1F600, subtracting 0x10000
  // leaves 0xF600, whose upper and lower ten bits give d83d and de00.
  EXPECT_NE(text.find(R"(\u00e9\ud83d\ude00)"), std::string::npos) << text;
  // The base class reader picks the concrete class from the type field, which the cast below
  // confirms.
  auto back = auth::AuthenticationScheme::from_json(text);
  EXPECT_EQ(back->get_token(), token);
  EXPECT_NE(dynamic_cast<auth::BearerTokenAuthentication*>(back.get()), nullptr);

  EXPECT_EQ(auth::BearerTokenAuthentication("").to_headers().at("Authorization"), "Bearer ");
  EXPECT_EQ(auth::BearerTokenAuthentication("").to_json(), R"({"type": "BearerTokenAuthentication", "token": ""})");
}

TEST(BearerToken, ReaderErrors) {
  // Only std::invalid_argument is turned into text; any other exception leaves the lambda and
  // fails the test.
  auto message_of = [](const std::string& text) {
    try {
      auth::AuthenticationScheme::from_json(text);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // A missing type and a null type are reported alike, as None.
  EXPECT_EQ(message_of(R"({"token": "x"})"), "Unknown authentication scheme type: None");
  EXPECT_EQ(message_of(R"({"type": null, "token": "x"})"), "Unknown authentication scheme type: None");
  EXPECT_EQ(message_of(R"({"type": "BasicAuthentication", "api_key": "x"})"),
            "Unknown authentication scheme type: BasicAuthentication");
  EXPECT_ANY_THROW(auth::AuthenticationScheme::from_json("not json"));
  EXPECT_ANY_THROW(auth::AuthenticationScheme::from_json(R"(["BearerTokenAuthentication"])"));
  // Called on the concrete class, the reader ignores the type field and needs only the token,
  // whose absence raises std::out_of_range.
  EXPECT_EQ(auth::BearerTokenAuthentication::from_json(R"({"type": "Other", "token": "abc"})")->get_token(), "abc");
  EXPECT_THROW(auth::BearerTokenAuthentication::from_json(R"({"type": "BearerTokenAuthentication"})"),
               std::out_of_range);
}

TEST(IntegrationErrors, MessagesStatusesAndCodes) {
  common::IntegrationDoesNotExistException missing_default("github");
  EXPECT_STREQ(missing_default.what(), "Integration does not exist: No DEFAULT account found on github. Please integrate first.");
  EXPECT_EQ(missing_default.status_code(), 404);
  // An explicitly empty account name is not replaced by DEFAULT, which leaves two spaces in the
  // message.
  EXPECT_STREQ(common::IntegrationDoesNotExistException("sql", "").what(),
               "Integration does not exist: No  account found on sql. Please integrate first.");

  common::IntegrationExistsException exists("sql", "db-1");
  EXPECT_STREQ(exists.what(),
               "Integration conflict: Account db-1 is already exists on sql integration. To reintegrate, please "
               "remove old integration first.");
  EXPECT_EQ(exists.status_code(), 409);

  common::OAuth2CallbackException cancelled(common::VaxoOAuth2ErrorEnum::CANCELLED_ERROR, "https://x.io/cb?a=1");
  // error() gives the text that goes into the redirect URL, while what() carries the enumerator
  // name.
  EXPECT_EQ(cancelled.error(), "cancelled_error");
  EXPECT_STREQ(cancelled.what(), "OAuth2 callback error: VaxoOAuth2ErrorEnum.CANCELLED_ERROR");
  EXPECT_EQ(cancelled.status_code(), 302);
  EXPECT_EQ(cancelled.callback_url(), "https://x.io/cb?a=1");
  EXPECT_EQ(common::oauth2_error_redirect_url(cancelled), "https://x.io/cb?a=1&error=cancelled_error");
  // The enumerator and its text order their words differently, so the text cannot be derived by
  // lowercasing the name.
  EXPECT_EQ(common::OAuth2CallbackException(common::VaxoOAuth2ErrorEnum::USER_DUPLICATE_ERROR, "").error(),
            "duplicate_user_error");

  common::InvalidOAuth2StateException invalid;
  EXPECT_STREQ(invalid.what(), "invalid_request");
  EXPECT_EQ(invalid.status_code(), 400);
}

TEST(IntegrationErrors, OAuth2ErrorMapping) {
  using E = common::VaxoOAuth2ErrorEnum;
  EXPECT_EQ(common::oauth2_error_for_text("access_denied"), E::CANCELLED_ERROR);
  EXPECT_EQ(common::oauth2_error_for_text("Access_Denied"), E::INTEGRATION_ERROR);
  EXPECT_EQ(common::oauth2_error_for_text("server_error"), E::INTEGRATION_ERROR);

  // The mapping goes by exact type, not by inheritance: this subclass falls through to
  // INTEGRATION_ERROR although its base maps to USER_DUPLICATE_ERROR.
  struct DerivedDuplicate : vaxo_core::UserAlreadyExistsException {};
  EXPECT_EQ(common::oauth2_error_for_exception(vaxo_core::UserAlreadyExistsException()), E::USER_DUPLICATE_ERROR);
  EXPECT_EQ(common::oauth2_error_for_exception(DerivedDuplicate()), E::INTEGRATION_ERROR);
  EXPECT_EQ(common::oauth2_error_for_exception(common::IntegrationExistsException("x", "y")), E::INTEGRATION_ERROR);
  EXPECT_EQ(common::oauth2_error_for_exception(std::runtime_error("boom")), E::INTEGRATION_ERROR);
}

TEST(WorkerAvailability, AnswersFromThePingAndSwallowsErrors) {
  namespace bt = vaxo_server_plugins::background_task;
  int pings = 0;
  EXPECT_TRUE(bt::is_worker_available([&] {
    ++pings;
    return std::vector<std::string>{"worker-1"};
  }));
  EXPECT_FALSE(bt::is_worker_available([&] {
    ++pings;
    return std::vector<std::string>{};
  }));
  // The return type must be spelled out because a body that only throws would be deduced as
  // returning void.
  EXPECT_FALSE(bt::is_worker_available([&]() -> std::vector<std::string> {
    ++pings;
    throw vaxo_core::ServiceUnavailableError("redis down");
  }));
  // One ping per call shows that answers are neither cached nor retried, even after an empty reply
  // or an exception.
  EXPECT_EQ(pings, 3);
  EXPECT_FALSE(bt::is_worker_available());  // no task application in this process
}

}  // namespace
