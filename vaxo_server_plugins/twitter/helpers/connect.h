#pragma once
// The X API reads of the plug-in: recent search, tweet lookup and user lookup. Each answers
// X's JSON document unchanged; a failure of the X API client becomes TwitterException with the
// operation's prefix (the client's error nested as its cause); other errors pass unchanged.
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/twitter/auth/auth.h"
#include "vaxo_server_plugins/twitter/requests/tweets.h"
#include "vaxo_server_plugins/twitter/requests/users.h"

namespace vaxo_server_plugins::twitter::helpers {

using vaxo_core::Json;

inline constexpr const char* SEARCH_RECENT_TWEETS_ERROR = "Twitter API error for search recent tweets: ";
inline constexpr const char* GET_MULTIPLE_TWEETS_ERROR = "Twitter API error for get multiple tweets: ";
inline constexpr const char* GET_USERS_ERROR = "Twitter API error for get users: ";

// The query as sent: the request's query trimmed, then " lang:<lang>" when `lang` is not empty.
std::string _build_complete_query(const requests::TweetsRequest& request);

Json search_recent_tweets(const auth::TwitterClient& twitter_client, const requests::TweetsRequest& tweets_request);
Json get_multiple_tweet(const auth::TwitterClient& twitter_client,
                        const requests::GetTweetsRequest& get_tweets_request);
// One user (a non-empty `id`, else a non-empty `username`) or several (`ids` / `usernames`).
Json get_users(const auth::TwitterClient& twitter_client, const requests::GetUsersRequest& request);

}  // namespace vaxo_server_plugins::twitter::helpers
