// Every plug-in that calls an outside service answers that service's failures by one rule, and
// relays none of the secrets its call carried, however the service quoted them.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "outside_failures_fixture.h"
#include "support/log_capture.h"
#include "support/quoted_secrets.h"
#include "vaxo_core/crypto.h"
#include "vaxo_http/url.h"
#include "vaxo_json/parse.h"

namespace vaxo_test::outside {
namespace {

using namespace std::chrono_literals;

// ---- how a service may quote a secret ------------------------------------------------------

using namespace vaxo_test::quoting;

// `header` with a Basic credential's base64 written again, URL-safe and unpadded.
std::string basic_reencoded(std::string_view header) {
  if (!header.starts_with("Basic ")) return base64_of(header, true, false);
  return "Basic " + base64_of(vaxo_core::base64_decode(header.substr(6)), true, false);
}

// Each encoding gives the text as it stands inside a JSON string (escapes and all).
struct Encoding {
  const char* name;
  std::string (*encode)(std::string_view);
};
const Encoding kEncodings[] = {
    {"every character a JSON escape", [](std::string_view text) { return json_escaped(text); }},
    {"percent-encoded, lower-case hex", [](std::string_view text) { return percent_encoded(text); }},
    {"percent-encoded, then every character a JSON escape",
     [](std::string_view text) { return json_escaped(percent_encoded(text)); }},
    {"wrapped over lines", [](std::string_view text) { return wrapped(text, 6, "\\n    "); }},
    {"wrapped with CR LF", [](std::string_view text) { return wrapped(text, 4, "\\r\\n"); }},
    {"HTML, named references", [](std::string_view text) { return html_named(text); }},
    {"HTML, decimal references", [](std::string_view text) { return html_numeric(text, false); }},
    {"HTML, hex references", [](std::string_view text) { return html_numeric(text, true); }},
    {"a Basic credential re-encoded unpadded", basic_reencoded},
    {"base64 of the quote", [](std::string_view text) { return base64_of("Authorization: " + std::string(text), false, true); }},
    {"base64 of the quote, shifted by one",
     [](std::string_view text) { return base64_of("Authorization:  " + std::string(text), false, true); }},
    {"base64 of the quote, shifted by two",
     [](std::string_view text) { return base64_of("Authorization:   " + std::string(text), false, true); }},
    {"base64url of the quote, unpadded",
     [](std::string_view text) { return base64_of("Authorization: " + std::string(text), true, false); }},
    {"MIME base64 of the quote", [](std::string_view text) {
       return wrapped(base64_of("Authorization: " + std::string(text) + std::string(60, '.'), false, true), 76,
                      "\\r\\n");
     }},
};

// `answer` with the text "@@QUOTE@@" of its body replaced by `raw` as it stands (inside a JSON
// string, escapes and all).
FakeResponse with_quote(FakeResponse answer, const std::string& raw) {
  const auto at = answer.body.find("@@QUOTE@@");
  if (at != std::string::npos) answer.body.replace(at, 9, raw);
  return answer;
}

// The credential of an Authorization-like header value: what follows the scheme.
std::string credential_of(const std::string& header) {
  const auto space = header.find(' ');
  return space == std::string::npos ? header : header.substr(space + 1);
}

// ---- one rule for every plug-in ------------------------------------------------------------

class OutsideFailuresTest : public OutsideFailuresFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void fail_with(FakeResponse answer) { outside().on(probe().method, probe().path, std::move(answer), Match::regex); }
  void fail_with(FakeHandler answer) { outside().on(probe().method, probe().path, std::move(answer), Match::regex); }
  // The answer of a failed call: a small {"detail": text}, with the Retry-After it carries.
  static void expect_detail(const vaxo_web::Response& answer) {
    EXPECT_LT(answer.body.size(), 4096u) << answer.body.substr(0, 400);
    const Json body = vaxo_json::parse_or_discarded(answer.body);
    EXPECT_TRUE(body.is_object() && body.contains("detail") && body["detail"].is_string()) << answer.body.substr(0, 400);
  }
};

TEST_P(OutsideFailuresTest, EachOutsideFailureHasOneAnswer) {
  mount(GetParam());
  struct Row {
    std::string name;
    FakeResponse outside;
    int status;
    std::string retry_after;  // "" for none
  };
  std::vector<Row> rows;
  for (int status : {400, 404, 409, 410, 422})
    rows.push_back({"the caller's input refused, " + std::to_string(status), probe().refusal(status, "outside says no"),
                    status, ""});
  rows.push_back({"the credential refused, 401", probe().refusal(401, "outside says no"), 403, ""});
  rows.push_back({"the credential's rights refused, 403", probe().refusal(403, "outside says no"), 403, ""});
  rows.push_back({"too many requests", probe().refusal(429, "slow down").with_header("Retry-After", "17"), 429, "17"});
  // A Retry-After is handed on only as the delay it states, at most a day.
  for (const char* no_delay : {"soon", "-5", "1.5"})
    rows.push_back({std::string("too many requests, Retry-After ") + no_delay,
                    probe().refusal(429, "slow down").with_header("Retry-After", no_delay), 429, ""});
  rows.push_back({"too many requests, Retry-After of 20 digits",
                  probe().refusal(429, "slow down").with_header("Retry-After", "99999999999999999999"), 429, "86400"});
  rows.push_back({"too many requests, Retry-After a date passed",
                  probe().refusal(429, "slow down").with_header("Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"), 429, "0"});
  rows.push_back({"the service failed, 500", probe().refusal(500, "outside broke"), 502, ""});
  rows.push_back({"the service unavailable, 503", probe().refusal(503, "later").with_header("Retry-After", "30"), 502, ""});
  rows.push_back({"no connection", FakeResponse::dropped(), 502, ""});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fail_with(row.outside);
    const auto answer = call();
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(std::string(answer.header("Retry-After").value_or("")), row.retry_after);
    expect_detail(answer);
  }
}

// A caller's id of any length: quoted by the service or not, the answer stays a few hundred bytes.
TEST_P(OutsideFailuresTest, AnIdOfAnyLengthIsNeverQuotedWhole) {
  mount(GetParam());
  if (!probe().naming) GTEST_SKIP() << "no route of " << GetParam() << " takes an id";
  // Any path of the call's method (a regular expression would recurse once per character of a
  // path this long).
  const auto refusal = probe().refusal;
  outside().on(
      probe().method, "/",
      [refusal](const RecordedRequest& r) { return refusal(404, "Not found: " + r.target + " " + r.body); },
      Match::prefix);
  const auto quoted = call(probe().naming(std::string(60'000, 'i')));
  EXPECT_EQ(quoted.status, 404) << quoted.body.substr(0, 400);
  expect_detail(quoted);

  outside().on(probe().method, "/", FakeResponse::dropped(), Match::prefix);
  const auto unanswered = call(probe().naming(std::string(2'000'000, 'i')));
  EXPECT_EQ(unanswered.status, 502) << unanswered.body.substr(0, 400);
  expect_detail(unanswered);
}

TEST_P(OutsideFailuresTest, NoAnswerWithinTheCallsTimeOutIs504) {
  mount(GetParam());
  fail_with(FakeResponse::json(Json::object()).with_delay(probe().timeout + 3s));
  const auto answer = call();
  EXPECT_EQ(answer.status, 504) << answer.body;
  expect_detail(answer);
}

// A refusal quoting the call's credential, in any encoding: neither the caller nor the log gets it.
TEST_P(OutsideFailuresTest, ARefusalQuotingTheCredentialRevealsItNowhere) {
  mount(GetParam());
  for (const Encoding& encoding : kEncodings) {
    SCOPED_TRACE(encoding.name);
    auto credentials = std::make_shared<std::vector<std::string>>();
    const auto refusal = probe().refusal;
    const std::string header = probe().credential_header;
    fail_with([=](const RecordedRequest& r) {
      credentials->push_back(credential_of(r.header(header)));
      return with_quote(refusal(400, "refused @@QUOTE@@"), encoding.encode(r.header(header)));
    });
    LogCapture handler_log("vaxo_server_plugins.handler.fastapi");
    LogCapture log;
    const auto answer = call();
    EXPECT_EQ(answer.status, 400) << answer.body;
    ASSERT_FALSE(credentials->empty());
    for (const auto& credential : *credentials) {
      EXPECT_FALSE(reveals(answer.body, credential)) << answer.body;
      EXPECT_FALSE(reveals(log.text() + handler_log.text(), credential)) << log.text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, OutsideFailuresTest, ::testing::ValuesIn(probe_names()),
                         [](const auto& info) { return info.param; });

// ---- the roads where the credential is not the call's header -------------------------------

class OutsideSecretsTest : public OutsideFailuresFixture {};

// A user token refreshed after a 401: the token endpoint quoting the grant (client secret,
// refresh token) in any encoding.
TEST_F(OutsideSecretsTest, TheRefreshGrantQuotedByTheTokenEndpoint) {
  mount("google_drive");
  outside().on("GET", probe().path, probe().refusal(401, "expired"), Match::regex);
  for (const Encoding& encoding : kEncodings) {
    SCOPED_TRACE(encoding.name);
    outside().on("POST", "/token", [&](const RecordedRequest& r) {
      return with_quote(FakeResponse::json({{"error", "invalid_grant"}, {"error_description", "@@QUOTE@@"}}, 400),
                        encoding.encode(r.body));
    });
    const auto answer = call();
    EXPECT_EQ(answer.status, 400) << answer.body;
    for (const std::string secret : {"google-client-secret-1234", "1//google-refresh-token"})
      EXPECT_FALSE(reveals(answer.body, secret)) << secret << " in " << answer.body;
  }
}

// A token endpoint quoting the form it was sent (form-encoded: a refresh token's "1//" went as
// "1%2F%2F") as it came, form-encoded once or twice more, or every character percent-encoded once
// or twice: no part of the refresh token, the client secret or the signed assertion can be read
// from the answer, however many times it is decoded.
struct FormQuote {
  const char* name;
  std::string (*encode)(std::string_view);
};
const FormQuote kFormQuotes[] = {
    {"as sent", [](std::string_view form) { return std::string(form); }},
    {"form-encoded again", [](std::string_view form) { return vaxo_http::form_encode_component(form); }},
    {"form-encoded twice more",
     [](std::string_view form) { return vaxo_http::form_encode_component(vaxo_http::form_encode_component(form)); }},
    {"form-encoded again, lower-case hex",
     [](std::string_view form) {
       std::string text = vaxo_http::form_encode_component(form);
       for (std::size_t i = 0; i + 2 < text.size(); ++i)
         if (text[i] == '%') text[i + 1] = static_cast<char>(std::tolower(text[i + 1])), text[i + 2] = static_cast<char>(std::tolower(text[i + 2]));
       return text;
     }},
    {"every character percent-encoded", [](std::string_view form) { return percent_encoded(form); }},
    {"every character percent-encoded twice", [](std::string_view form) { return percent_encoded(percent_encoded(form)); }},
};

// The field `name` of a form body as it was sent ("name=value", still encoded).
std::string form_field(const std::string& body, const std::string& name) {
  const auto at = body.find(name + "=");
  if (at == std::string::npos) return "";
  return body.substr(at, body.find('&', at) == std::string::npos ? std::string::npos : body.find('&', at) - at);
}

// Whether `part` can be read from `text` decoded up to three times.
bool readable(std::string text, const std::string& part) {
  for (int level = 0; level <= 3; ++level) {
    if (reveals(text, part)) return true;
    text = detail::percent_decoded(text);
  }
  return false;
}

TEST_F(OutsideSecretsTest, TheRefreshFormQuotedInEveryEncoding) {
  mount("google_drive");
  outside().on("GET", probe().path, probe().refusal(401, "expired"), Match::regex);
  for (const FormQuote& quote : kFormQuotes) {
    for (const char* field : {"refresh_token", "client_secret"}) {
      SCOPED_TRACE(std::string(quote.name) + ", " + field);
      std::string sent;
      outside().on("POST", "/token", [&](const RecordedRequest& r) {
        sent = form_field(r.body, field);
        return with_quote(FakeResponse::json({{"error", "invalid_grant"}, {"error_description", "@@QUOTE@@"}}, 400),
                          quote.encode(sent));
      });
      const auto answer = call();
      EXPECT_EQ(answer.status, 400) << answer.body;
      ASSERT_FALSE(sent.empty());
      for (const std::string part : {"google-refresh-token", "1//google", "google-client-secret-1234"})
        EXPECT_FALSE(readable(answer.body, part)) << part << " in " << answer.body;
    }
  }
}

TEST_F(OutsideSecretsTest, TheAssertionFormQuotedInEveryEncoding) {
  mount("google_admin");
  for (const FormQuote& quote : kFormQuotes) {
    for (bool signature_alone : {false, true}) {
      SCOPED_TRACE(std::string(quote.name) + (signature_alone ? ", the signature alone" : ""));
      std::string assertion;
      outside().on("POST", "/sa-token", [&](const RecordedRequest& r) {
        assertion = r.form().at("assertion");
        const std::string quoted = signature_alone ? assertion.substr(assertion.rfind('.') + 1)
                                                   : form_field(r.body, "assertion");
        return with_quote(FakeResponse::json({{"error", "invalid_grant"}, {"error_description", "@@QUOTE@@"}}, 400),
                          quote.encode(quoted));
      });
      const auto answer = call();
      EXPECT_EQ(answer.status, 400) << answer.body;
      ASSERT_FALSE(assertion.empty());
      const std::string signature = assertion.substr(assertion.rfind('.') + 1);
      // Any 40 characters of the signature (the message is cut to 300 bytes: what is left of it
      // would be its start).
      for (std::size_t at = 0; at + 40 <= signature.size(); at += 40)
        EXPECT_FALSE(readable(answer.body, signature.substr(at, 40))) << "the signature in " << answer.body;
    }
  }
}

// Pelora's token refresh after a refusal that speaks of the token: the token endpoint quoting
// the Basic client credential in any encoding.
TEST_F(OutsideSecretsTest, TheClientCredentialQuotedByPelorasTokenEndpoint) {
  mount("pelora");
  outside().on("GET", probe().path, probe().refusal(401, "access token expired"), Match::regex);
  for (const Encoding& encoding : kEncodings) {
    SCOPED_TRACE(encoding.name);
    outside().on("POST", "/oauth/token", [&](const RecordedRequest& r) {
      return with_quote(FakeResponse::json({{"message", "invalid client @@QUOTE@@"}}, 400),
                        encoding.encode(r.header("Authorization")));
    });
    LogCapture log;
    const auto answer = call();
    EXPECT_NE(answer.status, 200) << answer.body;
    for (const std::string secret : {"pelora-client-secret", "pelora-refresh-1"}) {
      EXPECT_FALSE(reveals(answer.body, secret)) << secret << " in " << answer.body;
      EXPECT_FALSE(reveals(log.text(), secret)) << secret << " in " << log.text();
    }
  }
}

// The service account's signed assertion quoted by the token endpoint.
TEST_F(OutsideSecretsTest, TheServiceAccountAssertionQuotedByTheTokenEndpoint) {
  mount("google_admin");
  for (const Encoding& encoding : kEncodings) {
    SCOPED_TRACE(encoding.name);
    std::string assertion;
    outside().on("POST", "/sa-token", [&](const RecordedRequest& r) {
      assertion = r.form().at("assertion");
      return with_quote(FakeResponse::json({{"error", "invalid_grant"}, {"error_description", "@@QUOTE@@"}}, 400),
                        encoding.encode(r.body));
    });
    const auto answer = call();
    EXPECT_EQ(answer.status, 400) << answer.body;
    ASSERT_FALSE(assertion.empty());
    EXPECT_FALSE(reveals(answer.body, assertion)) << answer.body;
    EXPECT_FALSE(reveals(answer.body, assertion.substr(assertion.rfind('.') + 1))) << "the signature: " << answer.body;
  }
}

// ACI.dev reporting a failed run in a 2xx answer that quotes the project key.
TEST_F(OutsideSecretsTest, AFailedToolRunQuotingTheProjectKey) {
  mount("mail_app");
  for (const Encoding& encoding : kEncodings) {
    SCOPED_TRACE(encoding.name);
    outside().on("POST", probe().path, [&](const RecordedRequest& r) {
      return with_quote(FakeResponse::json({{"success", false}, {"data", nullptr}, {"error", "key was @@QUOTE@@"}}),
                        encoding.encode(r.header("X-API-KEY")));
    });
    const auto answer = call();
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string data = vaxo_json::parse(answer.body)["data"].get<std::string>();
    // The key quoted alone is replaced whole; quoted inside a longer encoded text, its part.
    if (std::string_view(encoding.name).find("of the quote") == std::string_view::npos) {
      EXPECT_EQ(data, "Failed to execute tool, error: key was ***");
    } else {
      EXPECT_EQ(data.rfind("Failed to execute tool, error: key was ", 0), 0u) << data;
      EXPECT_NE(data.find("***"), std::string::npos) << data;
    }
    EXPECT_FALSE(reveals(answer.body, vaxo_test::acidev::kAcidevKey)) << answer.body;
  }
}

// GitHub's GraphQL endpoint answering errors that quote the token.
TEST_F(OutsideSecretsTest, GraphqlErrorsQuotingTheToken) {
  mount("github");
  for (const Encoding& encoding : kEncodings) {
    SCOPED_TRACE(encoding.name);
    std::string token;
    outside().on("POST", "/graphql", [&](const RecordedRequest& r) {
      token = credential_of(r.header("Authorization"));
      return with_quote(FakeResponse::json({{"data", nullptr}, {"errors", {{{"message", "token @@QUOTE@@ lacks scopes"}}}}}),
                        encoding.encode(r.header("Authorization")));
    });
    const auto answer = client_->post("/connectors/github/get_issue",
                                      Json{{"owner", "acme"}, {"repo", "api"}, {"issue_number", 1}}, who_.headers);
    EXPECT_EQ(answer.status, 400) << answer.body;
    ASSERT_FALSE(token.empty());
    EXPECT_FALSE(reveals(answer.body, token)) << answer.body;
  }
}

}  // namespace
}  // namespace vaxo_test::outside
