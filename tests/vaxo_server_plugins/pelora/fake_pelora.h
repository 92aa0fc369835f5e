#pragma once
// The Pelora HR service as the tests fake it: its token endpoint (Basic client credentials and
// the "Tenant" header checked, as the service does) and its "/v1/users/me".
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "vaxo_http/client.h"

namespace vaxo_test::pelora {

using Json = nlohmann::ordered_json;

inline constexpr const char* kClientId = "pelora-client";
inline constexpr const char* kClientSecret = "pelora-client-secret";
inline constexpr const char* kTokenPath = "/oauth/token";
inline constexpr const char* kMePath = "/v1/users/me";

// An error answer of the service: {"message": message}.
inline FakeResponse pelora_error(const std::string& message, int status) {
  return FakeResponse::json(Json{{"message", message}}, status);
}

// The token endpoint: a request without the platform's Basic credential or without a tenant is
// refused as the service refuses it; any other gets `answer`.
inline FakeHandler token_endpoint(FakeResponse answer) {
  return [answer](const RecordedRequest& r) {
    if (r.header("Authorization") != vaxo_http::basic_auth(kClientId, kClientSecret))
      return pelora_error("invalid client credentials", 401);
    if (r.header("Tenant").empty()) return pelora_error("tenant is required", 400);
    return answer;
  };
}

// A token answer with the members the service sends.
inline Json token_answer(const std::string& access_token, const std::string& refresh_token) {
  return Json{{"access_token", access_token},
              {"token_type", "Bearer"},
              {"expires_in", 3600},
              {"refresh_token", refresh_token},
              {"scope", "all,profile"}};
}

// "/users/me" of an account with one role, an employee record and keys the route drops.
inline Json me_answer(const std::string& email = "jane@pelora.test") {
  return Json{{"id", "u-1"},
              {"email", email},
              {"username", "jane"},
              {"phone", "+62 811"},
              {"employee", {{"id", "e-1"}, {"name", "Jane Doe"}, {"department", "HR"}}},
              {"roles", Json::array({{{"id", "r-1"}, {"name", "Admin"}, {"active", true}, {"scope", "all"}}})}};
}

}  // namespace vaxo_test::pelora
