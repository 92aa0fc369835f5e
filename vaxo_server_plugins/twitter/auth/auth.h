#pragma once
// Twitter Auth.
#include <memory>
#include <string>

#include "vaxo_server_plugins/twitter/auth/x_api.h"

namespace vaxo_server_plugins::twitter::auth {

// Handles Twitter API authentication using bearer tokens. Made from one token (in this
// plug-in always a user's OAuth2 access token); making it sends nothing and checks nothing.
class TwitterClient {
 public:
  explicit TwitterClient(std::string token, std::string api_base_url = DEFAULT_TWITTER_API_BASE_URL)
      : _client(std::make_shared<XApiClient>(std::move(token), std::move(api_base_url))) {}

  // The X API client; the same object on every call.
  XApiClient& get_client() const { return *_client; }

 private:
  std::shared_ptr<XApiClient> _client;
};

}  // namespace vaxo_server_plugins::twitter::auth
