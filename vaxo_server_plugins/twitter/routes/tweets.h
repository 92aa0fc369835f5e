#pragma once
// Additional Twitter Routes: recent search, tweet lookup and conversation threads.
#include <functional>
#include <memory>

#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"
#include "vaxo_server_plugins/twitter/auth/auth.h"

namespace vaxo_server_plugins::twitter::routes {

// The credential function: the caller's X API client for the request's headers.
using GetTwitterClient = std::function<auth::TwitterClient(const handler::ExposedDefaultHeaders&)>;

extern const char* const SEARCH_DOC;
extern const char* const GET_TWEETS_DOC;
extern const char* const GET_THREAD_DOC;

// Registers POST "/tweet_search" (search), "/get_tweets" (get_tweets) and "/get_thread"
// (get_thread), in this order.
class TweetRoutes {
 public:
  TweetRoutes(std::shared_ptr<handler::Router> router, GetTwitterClient get_auth_scheme);

  const std::shared_ptr<handler::Router> router;
  const GetTwitterClient get_auth_scheme;
};

}  // namespace vaxo_server_plugins::twitter::routes
