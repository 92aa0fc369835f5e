// The secrets a request carries never come back through the client: a service that quotes its
// request in a refusal (raw, form-decoded, percent-encoded and JSON-escaped, in its body and its
// headers) answers without them, in the body, the headers and the error messages.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/quoted_secrets.h"
#include "vaxo_http/client.h"
#include "vaxo_http/secrets.h"
#include "vaxo_core/time_limit.h"

namespace vaxo_http {
namespace {

using vaxo_test::FakeResponse;
using vaxo_test::FakeServer;
using vaxo_test::RecordedRequest;
using namespace vaxo_test::quoting;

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
        {"HTML, named references", html_named(secret)},
        {"HTML, decimal references", html_numeric(secret, false)},
        {"HTML, hex references", html_numeric(secret, true)},
        {"HTML, hex references in lower case, no semicolons",
         [&] {
           std::string out;
           for (const char c : html_numeric(secret, true))
             if (c != ';') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
           return out;
         }()},
        {"wrapped over lines", wrapped(secret, 4, "\n    ")},
        {"wrapped with CR LF", wrapped(secret, 3, "\r\n")},
        {"wrapped, the line breaks JSON-escaped", wrapped(secret, 5, "\\n  ")},
        {"wrapped, the line breaks percent-encoded", wrapped(secret, 5, "%0D%0A")},
        {"wrapped, then HTML-escaped", html_numeric(wrapped(secret, 4, "\n"), false)},
        // The form a query or form body sends, quoted encoded once or twice more.
        {"percent, twice", percent_encoded(percent_encoded(secret, false), true)},
        {"form-encoded, then again", form_encode_component(form_encode_component(secret))},
        {"form-encoded, then twice more", form_encode_component(form_encode_component(form_encode_component(secret)))},
        {"form-encoded, then every character percent-encoded twice",
         percent_encoded(percent_encoded(form_encode_component(secret)))},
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
  // Only blanks and line breaks may stand between its characters, and only a few of them.
  for (const std::string& text : std::vector<std::string>{"abcdef_secret", "abc.def-secret", "abcdef-" + std::string(80, ' ') + "secret"})
    EXPECT_EQ(set.scrubbed(text), text);
}

// `text` with the hex digits of every other percent escape in lower case: a quote whose escapes
// come from two writers.
std::string mixed_case_escapes(std::string text) {
  bool lower = false;
  for (std::size_t at = text.find('%'); at != std::string::npos && at + 2 < text.size(); at = text.find('%', at + 1)) {
    if ((lower = !lower))
      for (std::size_t d = at + 1; d <= at + 2; ++d) text[d] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[d])));
  }
  return text;
}

// A secret percent-encoded any number of times over (a token quoted in a query that is itself
// quoted in a URL, and so on) is found at every depth, in either case of hex, in a JSON string
// and in a URL, and what a reader decodes (once or until nothing changes) is free of it.
TEST_F(ClientSecretsTest, SecretsAreFoundAtEveryDepthOfPercentEncoding) {
  for (const std::string secret : {"1//0gRefresh/Token+x", "p%41ss %25word", "ghp_UserToken1234567890"}) {
    SCOPED_TRACE(secret);
    SecretSet set;
    set.add(secret);
    std::string encoded = secret;
    for (int depth = 0; depth <= 5; ++depth, encoded = form_encode_component(encoded)) {
      for (const std::string& quoted : {encoded, mixed_case_escapes(encoded), percent_encoded(encoded, depth % 2 == 0)}) {
        SCOPED_TRACE("depth " + std::to_string(depth) + ": " + quoted);
        EXPECT_EQ(set.scrubbed("{\"error\": \"token " + quoted + " refused\"}"), "{\"error\": \"token *** refused\"}");
        EXPECT_EQ(set.scrubbed("https://app.example.com/next?to=" + quoted + "&state=s1"),
                  "https://app.example.com/next?to=***&state=s1");
        nlohmann::ordered_json answer = {{"message", "bad " + quoted}};
        set.scrub(answer);
        EXPECT_EQ(answer["message"], "bad ***");
        // However far a reader decodes, nothing of the secret comes back.
        std::string read = set.scrubbed("x " + quoted + " y");
        for (int pass = 0; pass <= depth + 1; ++pass, read = url_decode(read)) EXPECT_FALSE(reveals(read, secret)) << read;
      }
    }
  }
}

// Escape families as encoders write them, each escaping every character but letters, digits and
// "-._" (so each layer escapes the escapes of the one before); the JSON writer's escapes of
// "\", '"' and "/" only.
std::string escaped_but_words(std::string_view text, const char* format) {
  std::string out;
  char unit[16];
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else {
      std::snprintf(unit, sizeof unit, format, static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += unit;
    }
  }
  return out;
}
std::string json_string_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) out += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '/' ? "\\/" : std::string(1, c);
  return out;
}
struct EscapeFamily {
  const char* name;
  std::string (*encode)(std::string_view);
};
constexpr EscapeFamily kEscapeFamilies[] = {
    {"percent", [](std::string_view t) { return escaped_but_words(t, "%%%02X"); }},
    {"JSON \\u", [](std::string_view t) { return escaped_but_words(t, "\\u%04x"); }},
    {"HTML decimal", [](std::string_view t) { return escaped_but_words(t, "&#%u;"); }},
    {"HTML hex", [](std::string_view t) { return escaped_but_words(t, "&#x%X;"); }},
    {"HTML named", [](std::string_view t) { return html_named(t); }},
    {"%u", [](std::string_view t) { return escaped_but_words(t, "%%u%04X"); }},
    {"JSON string", [](std::string_view t) { return json_string_escaped(t); }},
};

// A token endpoint quoting the form it was sent, escaped in layers of one family or of two in
// turn (depth 1 to 6), or the 4 to 6 times escaped form in base64: whatever composition of
// escapes holds the refresh token, the scrubber decodes it and replaces the token where it
// stands, and nothing else; the same quote holding another token passes as it came.
TEST_F(ClientSecretsTest, RefreshTokensAreFoundUnderAnyCompositionOfEscapes) {
  const std::string token = "1//0gLuM3-refresh-token-a8b7c6d5e4f3";
  const Body form = Body::form({{"grant_type", "refresh_token"},
                                {"refresh_token", token},
                                {"client_id", "pelora-client"},
                                {"client_secret", "pelora-client-secret-0123456789"}});
  const SecretSet set = request_secrets({}, "https://oauth2.example.com/token", &form);
  const std::string before = "grant_type=refresh_token&refresh_token=";
  const std::string after = "&client_id=pelora-client";
  const std::string sent = form_encode_component(token);  // "1%2F%2F0g..."

  struct Composition {
    std::string name;
    std::vector<const EscapeFamily*> layers;  // the first innermost
    bool base64;
  };
  std::vector<Composition> compositions;
  for (const EscapeFamily& family : kEscapeFamilies) {
    if (std::string(family.name) == "JSON string") continue;  // the quote holds nothing it escapes
    for (std::size_t depth = 1; depth <= 6; ++depth) {
      const std::string name = family.name + std::string(" x") + std::to_string(depth);
      const std::vector<const EscapeFamily*> layers(depth, &family);
      compositions.push_back({name, layers, false});
      if (depth >= 4) compositions.push_back({"base64 of " + name, layers, true});
    }
  }
  for (const EscapeFamily& inner : kEscapeFamilies)
    for (const EscapeFamily& outer : kEscapeFamilies)
      if (&inner != &outer)
        compositions.push_back({std::string(inner.name) + " then " + outer.name + ", twice", {&inner, &outer, &inner, &outer}, false});

  for (const Composition& c : compositions) {
    SCOPED_TRACE(c.name);
    const auto compose = [&](std::string text) {
      for (const EscapeFamily* layer : c.layers) text = layer->encode(text);
      return text;
    };
    const std::string head = compose(before), quoted = compose(sent), tail = compose(after);
    const std::string other = compose(form_encode_component("1//0gLuM3-another-token-00000000"));
    if (!c.base64) {
      const auto answer = [](const std::string& quote) {
        return "{\"error\": \"invalid_grant\", \"error_description\": \"Bad request: " + quote + "\"}";
      };
      EXPECT_EQ(set.scrubbed(answer(head + quoted + tail)), answer(head + "***" + tail));
      EXPECT_EQ(set.scrubbed(answer(head + other + tail)), answer(head + other + tail));
      continue;
    }
    // In base64 the groups of four digits that hold the token's bits go.
    const std::string digits = base64_of(head + quoted + tail, false, true);
    const std::size_t first = head.size() / 3 * 4, end = (head.size() + quoted.size() - 1) / 3 * 4 + 4;
    EXPECT_EQ(set.scrubbed("{\"dump\": \"" + digits + "\"}"),
              "{\"dump\": \"" + digits.substr(0, first) + "***" + digits.substr(end) + "\"}");
    const std::string clean = "{\"dump\": \"" + base64_of(head + other + tail, false, true) + "\"}";
    EXPECT_EQ(set.scrubbed(clean), clean);
  }
}

// A token's signature is what makes it a credential: quoted alone, it is replaced too.
// Texts made of the bytes that start escapes are passed over, and a secret among them found.
TEST_F(ClientSecretsTest, SignaturesAloneAndSecretsAmongEscapeBytes) {
  const std::string signature = "kX9v_Qm2-Lr8TzNw4bYc0dEfGhIjKlMnOpQrStUv";
  SecretSet set;
  set.add("eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJzYSJ9." + signature);
  EXPECT_EQ(set.scrubbed("bad signature " + signature), "bad signature ***");
  EXPECT_EQ(set.scrubbed("bad signature " + percent_encoded(percent_encoded(signature))), "bad signature ***");
  EXPECT_EQ(set.scrubbed("eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJzYSJ9"), "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJzYSJ9");

  set.add("1//refresh-token-secret");
  for (const std::string filler : {"&&&&&&", "%%%%%%", "\\\\\\", "++++++", "      ", "&amp;&#&#x;%25%2B\\u", "%25%25%25",
                                   "%2525252525", "%25%32%35%32%46", "%25%32%35%2"}) {
    SCOPED_TRACE(filler);
    EXPECT_EQ(set.scrubbed(filler + filler), filler + filler);
    EXPECT_EQ(set.scrubbed(filler + "1%252F%252Frefresh-token-secret" + filler), filler + "***" + filler);
    EXPECT_EQ(set.scrubbed(filler + "&#49;//refresh-token-secret" + filler), filler + "***" + filler);
  }
}

// A long text is scrubbed within the thread's soft time limit; past it the scrub stops with the
// limit's error and leaves the text as it was.
TEST_F(ClientSecretsTest, ScrubbingALongTextEndsAtTheSoftTimeLimit) {
  SecretSet set;
  set.add("abcdef-secret");
  std::string text(8u << 20, '&');
  text += "abcdef-secret";
  {
    const vaxo_core::ScopedSoftTimeLimit limit(0.001);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(set.scrubbed("a short abcdef-secret"), "a short ***");  // short texts never look
    const std::string before = text;
    EXPECT_THROW(set.scrub(text), vaxo_core::SoftTimeLimitExceeded);
    EXPECT_EQ(text, before);
  }
  set.scrub(text);  // no limit
  EXPECT_EQ(text.substr(text.size() - 3), "***");
}

// A quote encoded whole in base64 holds each secret at one of three alignments: found in either
// alphabet, padded or not, wrapped as MIME writes it or escaped inside a JSON string, and what
// remains decodes to nothing of it. Base64 that holds no secret passes untouched.
TEST_F(ClientSecretsTest, SecretsAreFoundInsideBase64) {
  const std::vector<std::string> secrets = {"gho_16C7e42F292c6912E7710c838347Ae178B4a", "sk-\xff\xfe/+?~~~",
                                            "short1"};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    SecretSet set;
    set.add(secret);
    for (const std::string prefix : {"", "x", "xy"}) {
      for (const std::string suffix : {"", " and some more text after it"}) {
        const std::string quote = prefix + "Authorization: Bearer " + secret + suffix;
        const struct {
          const char* form;
          std::string text;
        } forms[] = {
            {"standard, padded", base64_of(quote, false, true)},
            {"URL-safe, unpadded", base64_of(quote, true, false)},
            {"MIME, CR LF", base64_of(quote, false, true, true)},
            {"MIME, LF, URL-safe", base64_of(quote, true, false, true, "\n")},
            {"in a JSON string", nlohmann::json({{"dump", base64_of(quote, false, true, true)}}).dump()},
            {"in a JSON string, \"/\" escaped",
             [&] {
               std::string out;
               for (const char c : nlohmann::json(base64_of(quote, false, true)).dump()) out += c == '/' ? "\\/" : std::string(1, c);
               return out;
             }()},
            {"percent-encoded in a query", "data=" + form_encode_component(base64_of(quote, false, true))},
        };
        for (const auto& f : forms) {
          SCOPED_TRACE(std::string(f.form) + ", prefix \"" + prefix + "\", suffix \"" + suffix + "\"");
          const std::string clean = set.scrubbed(f.text);
          EXPECT_NE(clean.find(std::string(kRedacted)), std::string::npos) << clean;
          EXPECT_FALSE(reveals(clean, secret)) << clean;
        }
      }
    }
  }
  SecretSet set;
  set.add("gho_16C7e42F292c6912E7710c838347Ae178B4a");
  std::string dump;
  for (int i = 0; i < 2000; ++i) dump += "line " + std::to_string(i) + " of an ordinary dump\n";
  for (const std::string& text : {base64_of(dump, false, true, true), base64_of(dump, true, false)})
    EXPECT_EQ(set.scrubbed(text), text);
}

// The patterns are made at the first scrub: threads scrubbing one set at once all find the
// secret, and a copy (made before or after) finds it too.
TEST_F(ClientSecretsTest, ASetScrubsFromManyThreadsAtOnce) {
  SecretSet set;
  set.add("gho_16C7e42F292c6912E7710c838347Ae178B4a");
  const SecretSet before = set;
  const std::string text = "token " + base64_of("x: gho_16C7e42F292c6912E7710c838347Ae178B4a", false, true);
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&] { result = set.scrubbed(text); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    EXPECT_NE(result.find(std::string(kRedacted)), std::string::npos) << result;
    EXPECT_EQ(result, results[0]);
  }
  const SecretSet after = set;
  EXPECT_EQ(before.scrubbed(text), results[0]);
  EXPECT_EQ(after.scrubbed(text), results[0]);
  // A secret added after a scrub is found too.
  set.add("another-secret-value");
  EXPECT_EQ(set.scrubbed("another-secret-value"), "***");
}

// A service answering 400 that quotes the request's credentials, in each encoding a refusal may
// use, hands none of them back through the client: neither in the answer nor in its error.
TEST_F(ClientSecretsTest, RefusalsQuotingCredentialsInEveryEncoding) {
  const std::string token = "gho_16C7e42F292c6912E7710c838347Ae178B4a";
  const std::string client_secret = "pelora-client-secret-012";  // the pair takes a pad
  const std::string cursor_key = "key_cursor_team_012345678";  // the pair takes a pad
  const std::string api_key = "e2b_53ae1fed82754c17ad8077fbc8bcdd90";
  const struct {
    const char* name;
    Options options;
    std::string secret;
  } credentials[] = {
      {"user token", Options{}.bearer_auth(token), token},
      {"Basic client credentials", Options{}.basic_auth("pelora-client", client_secret), client_secret},
      {"Basic key as the user", Options{}.basic_auth(cursor_key, ""), cursor_key},
      {"API key header", Options{}.header("X-API-Key", api_key), api_key},
  };
  using Encode = std::string (*)(const std::string&);
  const struct {
    const char* name;
    Encode encode;
  } encodings[] = {
      {"wrapped over lines", [](const std::string& q) { return wrapped(q, 7, "\n    "); }},
      {"wrapped with CR LF", [](const std::string& q) { return wrapped(q, 5, "\r\n"); }},
      {"HTML, named references", [](const std::string& q) { return html_named(q); }},
      {"HTML, decimal references", [](const std::string& q) { return html_numeric(q, false); }},
      {"HTML, hex references", [](const std::string& q) { return html_numeric(q, true); }},
      {"Basic re-encoded, URL-safe and unpadded",
       [](const std::string& q) {
         std::string out;
         for (std::size_t at = 0, end; at < q.size(); at = end + 1) {
           end = q.find('\n', at);
           std::string line = q.substr(at, end - at);
           if (const auto basic = line.find("Basic "); basic != std::string::npos)
             line = line.substr(0, basic + 6) +
                    base64_of(vaxo_core::base64_decode(line.substr(basic + 6)), true, false);
           out += line + "\n";
           if (end == std::string::npos) break;
         }
         return out;
       }},
      {"base64, padded", [](const std::string& q) { return base64_of(q, false, true); }},
      {"base64, shifted by one", [](const std::string& q) { return base64_of("x" + q, false, true); }},
      {"base64, shifted by two", [](const std::string& q) { return base64_of("xy" + q, false, true); }},
      {"base64url, unpadded", [](const std::string& q) { return base64_of(q, true, false); }},
      {"MIME base64", [](const std::string& q) { return base64_of(q, false, true, true); }},
  };
  for (const auto& credential : credentials) {
    SCOPED_TRACE(credential.name);
    for (const auto& encoding : encodings) {
      SCOPED_TRACE(encoding.name);
      for (const bool as_json : {true, false}) {
        SCOPED_TRACE(as_json ? "JSON answer" : "text answer");
        server.on("GET", "/quoting", [&](const RecordedRequest& r) {
          std::string quote = "GET " + r.target + "\n";
          for (const char* name : {"Authorization", "X-API-Key"})
            if (!r.header(name).empty()) quote += std::string(name) + ": " + r.header(name) + "\n";
          const std::string encoded = encoding.encode(quote);
          return as_json ? FakeResponse::json({{"message", "refused: " + encoded}}, 400)
                         : FakeResponse::text("refused: " + encoded, 400);
        });
        Request request;
        static_cast<Options&>(request) = credential.options;
        request.url = server.url("/quoting");
        const Response response = client.request(request);
        ASSERT_EQ(response.status, 400);
        EXPECT_FALSE(reveals(response.body, credential.secret)) << response.body;
        request.raise_for_status = true;
        try {
          client.request(request);
          ADD_FAILURE() << "no HttpStatusError";
        } catch (const HttpStatusError& e) {
          EXPECT_FALSE(reveals(e.what(), credential.secret)) << e.what();
          EXPECT_FALSE(reveals(e.body(), credential.secret)) << e.body();
        }
      }
    }
  }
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
