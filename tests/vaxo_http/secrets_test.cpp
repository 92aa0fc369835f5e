// The secrets a request carries never come back through the client: a service that quotes its
// request in a refusal (raw, form-decoded, percent-encoded and JSON-escaped, in its body and its
// headers) answers without them, in the body, the headers and the error messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "vaxo_http/client.h"
#include "vaxo_http/secrets.h"

namespace vaxo_http {
namespace {

using vaxo_test::FakeResponse;
using vaxo_test::FakeServer;
using vaxo_test::RecordedRequest;

// Everything of the request, in every form a service might quote it: the target, each header
// raw, the body raw and form-decoded, the whole again as JSON, and the headers echoed back.
FakeResponse echo(const RecordedRequest& request, int status) {
  std::string text = "target=" + request.target + "\n";
  nlohmann::ordered_json json = {{"target", request.target}, {"body", request.body}};
  for (const auto& [name, value] : request.headers) {
    text += name + ": " + value + "\n";
    json["headers"][name] = value;
  }
  text += "body=" + request.body + "\n";
  for (const auto& [name, value] : request.form()) text += "field " + name + "=" + value + "\n";
  for (const auto& [name, value] : request.query_params) text += "param " + name + "=" + value + "\n";
  text += json.dump();
  FakeResponse response = FakeResponse::text(text, status);
  response.with_header("X-Echo-Authorization", request.header("Authorization"));
  return response;
}

class ClientSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on("*", "/ok", [](const RecordedRequest& r) { return echo(r, 200); }, vaxo_test::Match::prefix);
    server.on("*", "/refused", [](const RecordedRequest& r) { return echo(r, 400); }, vaxo_test::Match::prefix);
  }
  FakeServer server;
  Client client;
};

void expect_none_of(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
}

TEST_F(ClientSecretsTest, AnswersAndErrorsQuotingTheRequestCarryNoSecret) {
  const std::string refresh = "1//0gRefresh/Token+x";
  const std::string client_secret = "GOCSPX-s3cret \"quoted\"";
  const std::string basic_user = "pelora-client-id";
  const std::string basic_password = "pelora:pw/secret";
  const std::string bearer = "ghp_UserToken1234567890";
  const std::string api_key = "e2b_key_0123456789";
  const std::string password = "hunter2-longer";
  const std::string assertion = "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJzYSJ9.c2lnbmF0dXJl";
  const struct {
    const char* name;
    std::string method;
    std::string path;  // after /ok or /refused
    std::optional<Body> body;
    Options options;
    std::vector<std::string> hidden;  // in every form, in every refusal
    std::vector<std::string> kept_on_success;  // a refresh token: hidden in refusals all the same
  } cases[] = {
      {"token refresh form", "POST", "/token",
       Body::form({{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", "client-1"},
                   {"client_secret", client_secret}}),
       {}, {client_secret, url_encode(client_secret), form_encode_component(client_secret), "s3cret \\\"quoted\\\""},
       {refresh}},
      {"service-account assertion", "POST", "/token",
       Body::form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion}}), {},
       {assertion}, {}},
      {"Basic credentials", "POST", "/oauth/token", Body::form({{"grant_type", "client_credentials"}}),
       Options{}.basic_auth(basic_user, basic_password),
       {basic_auth(basic_user, basic_password).substr(6), basic_user, basic_password, url_encode(basic_password)},
       {}},
      {"bearer and API key headers", "GET", "/search", std::nullopt,
       Options{}.bearer_auth(bearer).header("X-API-Key", api_key), {bearer, api_key}, {}},
      {"token in the query", "GET", "/revoke", std::nullopt, Options{}.param("token", bearer), {bearer}, {}},
      {"password in a JSON body", "POST", "/login",
       Body::json({{"user", "ana"}, {"credentials", {{"password", password}}}}), {}, {password}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool success : {true, false}) {
      SCOPED_TRACE(success ? "2xx" : "4xx");
      Request request;
      static_cast<Options&>(request) = c.options;
      request.method = c.method;
      request.url = server.url((success ? "/ok" : "/refused") + c.path);
      request.body = c.body;
      const Response response = client.request(request);
      ASSERT_EQ(response.ok(), success);
      if (success) {
        // A 2xx answer is the service's data: passed as it came.
        EXPECT_EQ(response.body.find(std::string(kRedacted)), std::string::npos) << response.body;
        continue;
      }
      EXPECT_NE(response.body.find(std::string(kRedacted)), std::string::npos) << response.body;
      expect_none_of(response.body, c.hidden);
      expect_none_of(response.header("X-Echo-Authorization"), c.hidden);
      expect_none_of(response.body, c.kept_on_success);

      request.raise_for_status = true;
      try {
        client.request(request);
        ADD_FAILURE() << "no HttpStatusError";
      } catch (const HttpStatusError& e) {
        expect_none_of(e.what(), c.hidden);
        expect_none_of(e.body(), c.hidden);
        expect_none_of(e.body(), c.kept_on_success);
      }
    }
  }

  // A refused stream buffers its error body: scrubbed the same way.
  Request streamed;
  streamed.url = server.url("/refused/stream");
  streamed.bearer_auth(bearer);
  const Response refused = client.stream(streamed, [](std::string_view) { FAIL() << "no chunk of an error"; });
  EXPECT_EQ(refused.status, 400);
  expect_none_of(refused.body, {bearer});
}

TEST_F(ClientSecretsTest, NothingReplacedWithoutSecretsOrForShortValues) {
  // No credential in the request: the echo comes back byte for byte.
  const Response plain = client.post(server.url("/ok/plain"), Body::form({{"q", "hello world"}}));
  EXPECT_EQ(plain.body.find(std::string(kRedacted)), std::string::npos) << plain.body;
  EXPECT_NE(plain.body.find("field q=hello world"), std::string::npos) << plain.body;

  // A value too short to be a credential is left alone.
  SecretSet set;
  set.add("abc");
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.scrubbed("abc abc"), "abc abc");
  // A longer secret that holds a shorter one is replaced whole.
  set.add("secret-1");
  set.add("secret-1-and-more");
  EXPECT_EQ(set.scrubbed("a secret-1-and-more b secret-1 c"), "a *** b *** c");
}

// Every character of `text` as a JSON escape: "\u0061" (upper-case hex when asked), a
// surrogate pair beyond the basic plane.
std::string json_escaped(std::string_view text, bool upper = false) {
  std::u32string points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    points.push_back(cp);
    i += length;
  }
  std::string out;
  char unit[8];
  auto add = [&](unsigned value) {
    std::snprintf(unit, sizeof unit, upper ? "\\u%04X" : "\\u%04x", value);
    out += unit;
  };
  for (char32_t cp : points) {
    if (cp < 0x10000) {
      add(cp);
    } else {
      add(0xD800 + ((cp - 0x10000) >> 10));
      add(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string percent_encoded(std::string_view text, bool upper) {
  std::string out;
  char unit[4];
  for (unsigned char c : text) {
    std::snprintf(unit, sizeof unit, upper ? "%%%02X" : "%%%02x", c);
    out += unit;
  }
  return out;
}

// The text a reader of `quoted` gets: `quoted` as a JSON string's content, decoded.
std::string json_decoded(const std::string& quoted) {
  return nlohmann::json::parse("\"" + quoted + "\"").get<std::string>();
}

// A secret is found whatever form its characters take, and whatever a reader decodes is free
// of it; a text that only looks like a piece of one is left alone.
TEST_F(ClientSecretsTest, EncodedQuotesAreFoundInEveryForm) {
  const std::vector<std::string> secrets = {
      "ya29.a0AfH6SMBx-token_value", "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJzYSJ9.c2ln/bmF0+dXJl",
      "GOCSPX-s3cret \"quoted\" /x", "p%41ss\\word%", "mot-de-passe-é€😀"};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    SecretSet set;
    set.add(secret);
    const struct {
      const char* form;
      std::string quoted;
    } forms[] = {
        {"raw", secret},
        {"percent, lower-case hex", percent_encoded(secret, false)},
        {"percent, upper-case hex", percent_encoded(secret, true)},
        {"form-encoded", form_encode_component(secret)},
        {"query form", query_form_encode_component(secret)},
        {"JSON, every character escaped", json_escaped(secret)},
        {"JSON, upper-case escapes", json_escaped(secret, true)},
        {"JSON as a writer escapes", nlohmann::json(secret).dump().substr(1, nlohmann::json(secret).dump().size() - 2)},
        {"half raw, half escaped", secret.substr(0, 3) + json_escaped(secret.substr(3, 4)) +
                                       percent_encoded(secret.substr(7), false)},
    };
    for (const auto& f : forms) {
      SCOPED_TRACE(f.form);
      const std::string text = "{\"error\": \"token " + f.quoted + " refused\"}";
      const std::string clean = set.scrubbed(text);
      EXPECT_EQ(clean, "{\"error\": \"token *** refused\"}");
      const std::string read = nlohmann::json::parse(clean)["error"].get<std::string>();
      EXPECT_EQ(read.find(secret), std::string::npos) << read;
    }
    // Percent-encoded, then JSON-escaped: the reader's text is scrubbed again after decoding.
    const std::string twice = json_escaped(percent_encoded(secret, false));
    const std::string decoded = json_decoded(set.scrubbed(twice));
    EXPECT_EQ(set.scrubbed(decoded), "***");
  }

  SecretSet set;
  set.add("abcdef-secret");
  for (const std::string text : {"abcdef-secre", "abcdef%2Dsecre", "\\u0061bcdef-secreT", "%zzabcdef-secre"})
    EXPECT_EQ(set.scrubbed(text), text);
  // JSON values: every text, names included.
  nlohmann::ordered_json value = {{"errors", {{{"message", "bad abcdef-secret"}, {"abcdef-secret", 1}}}}};
  set.scrub(value);
  EXPECT_EQ(value, nlohmann::ordered_json({{"errors", {{{"message", "bad ***"}, {"***", 1}}}}}));
}

// A refusal that quotes the request with every character escaped, and a 2xx answer that
// reports a failure percent-encoded: what a plug-in decodes and relays carries no secret.
TEST_F(ClientSecretsTest, TextsDecodedFromAnAnswerAreScrubbedWithItsRequestsSecrets) {
  const std::string key = "aci_project_key_0123456789";
  server.on("POST", "/escaped", [](const RecordedRequest& r) {
    return FakeResponse::text("{\"message\": \"key " + json_escaped(r.header("X-API-KEY")) + "\"}", 400,
                              "application/json");
  });
  server.on("POST", "/failed", [](const RecordedRequest& r) {
    return FakeResponse::json({{"success", false}, {"error", "key was " + percent_encoded(r.header("X-API-KEY"), false)}});
  });
  Options options;
  options.header("X-API-KEY", key);
  const Response refused = client.post(server.url("/escaped"), Body::json({{"a", 1}}), options);
  EXPECT_EQ(refused.json()["message"], "key ***") << refused.body;
  try {
    refused.raise_for_status();
    ADD_FAILURE() << "no HttpStatusError";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.scrubbed("quoted " + key), "quoted ***");
  }
  // A 2xx answer is the service's data and passes as it came; the failure text built from it
  // goes through the answer's secrets.
  const Response failed = client.post(server.url("/failed"), Body::json({{"a", 1}}), options);
  const std::string error = failed.json()["error"].get<std::string>();
  EXPECT_NE(error.find(percent_encoded(key, false)), std::string::npos);
  EXPECT_EQ(failed.scrubbed("Failed: " + error), "Failed: key was ***");
  EXPECT_EQ(failed.scrubbed(vaxo_http::url_decode(error)), "key was ***");
}

// A call with an id of megabytes fails with a message of a few hundred bytes.
TEST_F(ClientSecretsTest, MessagesShowAShortenedUrl) {
  server.on("GET", "/missing", FakeResponse::status_only(404), vaxo_test::Match::prefix);
  const std::string url = server.url("/missing/" + std::string(600'000, 'x'));
  try {
    client.get(url, Options{.raise_for_status = true});
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_LT(std::string(e.what()).size(), 600u) << std::string(e.what()).substr(0, 300);
  }
}

}  // namespace
}  // namespace vaxo_http
