#include <gtest/gtest.h>

#include <stdexcept>

#include "vaxo_http/client.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_http/url.h"

namespace vaxo_http {
namespace {

TEST(UrlEncode, EncodesComponentsAndForms) {
  struct Case {
    std::string input, component, form;
  };
  const Case cases[] = {
      {"a b", "a%20b", "a+b"},
      {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f", "a%2Fb%3Fc%3Dd%26e%23f"},
      {"-._~*", "-._~%2A", "-._%7E*"},
      {"from:me +x", "from%3Ame%20%2Bx", "from%3Ame+%2Bx"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b", "a%00b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_encode(c.input), c.component) << c.input;
    EXPECT_EQ(form_encode_component(c.input), c.form) << c.input;
    EXPECT_EQ(url_decode(c.component), c.input);
    EXPECT_EQ(url_decode(c.form, true), c.input);
  }
  EXPECT_EQ(url_encode("a/b c", "/"), "a/b%20c");
}

TEST(UrlEncode, DecodeKeepsMalformedEscapes) {
  EXPECT_EQ(url_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(url_decode("100%"), "100%");
  EXPECT_EQ(url_decode("a+b"), "a+b");
  EXPECT_EQ(url_decode("a+b", true), "a b");
}

TEST(UrlEncode, PathSegmentRefusesDotSegments) {
  EXPECT_EQ(vaxo_http::path_segment("a/b?c#d e@x.com"), "a%2Fb%3Fc%23d%20e%40x.com");
  EXPECT_EQ(vaxo_http::path_segment("..."), "...");
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_THROW(vaxo_http::path_segment(bad), vaxo_core::ValueError) << bad;
  }
}

TEST(FormEncode, KeepsOrderAndRepeatedNames) {
  EXPECT_EQ(form_encode({{"grant_type", "authorization_code"}, {"redirect_uri", "https://h/cb?x=1"}, {"a", "1"}, {"a", "2"}}),
            "grant_type=authorization_code&redirect_uri=https%3A%2F%2Fh%2Fcb%3Fx%3D1&a=1&a=2");
  std::map<std::string, std::string> sorted{{"b", "2 3"}, {"a", "1"}};
  EXPECT_EQ(form_encode(sorted), "a=1&b=2+3");
  EXPECT_EQ(form_encode(Params{}), "");
}

TEST(FormEncode, QueryFormKeepsOnlyUnreservedCharacters) {
  // As an OAuth2 authorization query is written: "~" kept, "*" escaped, a space as "+".
  EXPECT_EQ(query_form_encode({{"scope", "repo read:org"}, {"redirect_uri", "https://h/cb?x=1"}, {"k", "-._~*+"}}),
            "scope=repo+read%3Aorg&redirect_uri=https%3A%2F%2Fh%2Fcb%3Fx%3D1&k=-._~%2A%2B");
  EXPECT_EQ(query_form_encode_component("\xC3\xA9 a"), "%C3%A9+a");
  EXPECT_EQ(query_form_encode(Params{}), "");
}

TEST(BuildUrl, JoinsPathAndQuery) {
  struct Case {
    std::string base, path;
    Params query;
    std::string expected;
  };
  const Case cases[] = {
      {"https://api.x.com", "2/tweets", {}, "https://api.x.com/2/tweets"},
      {"https://api.x.com/", "/2/tweets", {}, "https://api.x.com/2/tweets"},
      {"https://api.github.com/repos", "", {{"per_page", "100"}}, "https://api.github.com/repos?per_page=100"},
      {"https://h/search", "", {{"q", "is:open label:bug"}, {"page", "2"}}, "https://h/search?q=is%3Aopen+label%3Abug&page=2"},
      {"https://h/a?x=1", "", {{"y", "2"}}, "https://h/a?x=1&y=2"},
      {"https://h/a?", "", {{"y", "2"}}, "https://h/a?y=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_url(c.base, c.path, c.query), c.expected);
}

TEST(ParseQuery, DecodesPairs) {
  Params expected{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"a", "2"}, {"d", "&="}};
  EXPECT_EQ(parse_query("?a=1&b=x+y&c&&a=2&d=%26%3D"), expected);
  EXPECT_TRUE(parse_query("").empty());
  EXPECT_EQ(parse_query("k=v=w"), (Params{{"k", "v=w"}}));
}

TEST(ParseUrl, SplitsTheParts) {
  auto u = parse_url("HTTPS://user:pw@Example.com:8443/a/b%20c?x=1&y=2#frag");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.userinfo, "user:pw");
  EXPECT_EQ(u.host, "Example.com");
  EXPECT_EQ(u.port, 8443);
  EXPECT_EQ(u.path, "/a/b%20c");
  EXPECT_EQ(u.query, "x=1&y=2");
  EXPECT_EQ(u.fragment, "frag");
  EXPECT_EQ(u.origin(), "https://Example.com:8443");

  auto v6 = parse_url("http://[::1]:8080?q");
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 8080);
  EXPECT_EQ(v6.path, "");
  EXPECT_EQ(v6.query, "q");

  EXPECT_EQ(parse_url("https://api.github.com").port, 443);
  EXPECT_EQ(parse_url("http://localhost/x").port, 80);
  EXPECT_EQ(parse_url("https://api.github.com/x").origin(), "https://api.github.com");
}

TEST(ParseUrl, RejectsMalformedUrls) {
  for (const char* bad : {"api.github.com/x", "://h/", "http://", "http://:80/", "http://h:99999/", "http://h:8a/",
                          "http://[::1/", "1http://h/"}) {
    EXPECT_THROW(parse_url(bad), std::invalid_argument) << bad;
  }
}

TEST(Auth, HeaderValues) {
  // The example of RFC 7617.
  EXPECT_EQ(basic_auth("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_auth("client:id", "s\xC3\xA9"), "Basic " + vaxo_core::base64_encode("client:id:s\xC3\xA9"));
  EXPECT_EQ(bearer_auth("tok"), "Bearer tok");
  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}}) {
    EXPECT_EQ(vaxo_core::base64_encode(in), out);
  }
}

TEST(Headers, CaseInsensitiveAndMultiValued) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.add("Content-Type", "text/plain");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.get_all("Set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.value("missing", "dflt"), "dflt");
  EXPECT_FALSE(h.get("missing").has_value());
  h.set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.erase("content-type"), 1u);
  EXPECT_FALSE(h.contains("Content-Type"));
}

}  // namespace
}  // namespace vaxo_http
