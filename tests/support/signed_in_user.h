#pragma once
// A client with its API key and one user with a token on a test's host services: what a plug-in
// test needs to call routes as a signed-in user.
//
//   auto who = vaxo_test::sign_in_user(host_);
//   client_->post("/connectors/x/route", body, who.headers);
#include <string>

#include "vaxo_core/host.h"
#include "vaxo_web/test_client.h"

namespace vaxo_test {

struct SignedInUser {
  std::string client_id, api_key, user_id, token;
  vaxo_web::Headers headers;  // X-Api-Key and the bearer token
};

// Creates client "app" (allowed to read integrations) and user `email` under it.
inline SignedInUser sign_in_user(vaxo_core::HostServices& host, const std::string& email = "jane@example.com") {
  SignedInUser who;
  auto created = host.client_aware_service->create_client("app", true);
  who.client_id = created.client.id;
  who.api_key = created.api_key;
  auto user = host.user_service->create_user(who.api_key, email);
  who.user_id = user.id;
  who.token = host.token_service->create_token(user).token;
  who.headers = {{"X-Api-Key", who.api_key}, {"Authorization", "Bearer " + who.token}};
  return who;
}

}  // namespace vaxo_test
