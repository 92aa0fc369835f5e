/*
 * Carries typed requests to the X API client and returns its documents. Each read runs inside
 * guarded, which turns the client's XApiError into a TwitterException with the prefix of that
 * read.
 */
#include "vaxo_server_plugins/twitter/helpers/connect.h"

#include <exception>

#include "vaxo_server_plugins/twitter/exception/exception.h"

namespace vaxo_server_plugins::twitter::helpers {

namespace {

template <class F>
Json guarded(const char* prefix, F&& call) {
  try {
    return call();
  } catch (const auth::XApiError& e) {
    // Must run inside the handler, since throw_with_nested captures the exception being handled.
    // The caller's status goes before X's own; swapping these two ints would still compile.
    std::throw_with_nested(
        exception::TwitterException(prefix + std::string(e.what()), e.caller_status(), e.status(), e.retry_after()));
  }
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::string _build_complete_query(const requests::TweetsRequest& request) {
  constexpr const char* kBlanks = " \t\n\r\f\v";
  const std::string& q = request.query;
  const auto first = q.find_first_not_of(kBlanks);
  // For "  cats " first is 2 and the last non-blank is 5, so 4 characters are kept; with lang "en"
  // the result is "cats lang:en".
  std::string query = first == std::string::npos ? std::string() : q.substr(first, q.find_last_not_of(kBlanks) - first + 1);
  if (non_empty(request.lang)) query += " lang:" + *request.lang;
  return query;
}

Json search_recent_tweets(const auth::TwitterClient& twitter_client, const requests::TweetsRequest& tweets_request) {
  return guarded(SEARCH_RECENT_TWEETS_ERROR, [&] {
    Json params = tweets_request.to_search_recent_params();
    // Replaces any query already in the params, so X gets the trimmed text with its language.
    params["query"] = _build_complete_query(tweets_request);
    return twitter_client.get_client().search_recent_tweets(params);
  });
}

Json get_multiple_tweet(const auth::TwitterClient& twitter_client,
                        const requests::GetTweetsRequest& get_tweets_request) {
  return guarded(GET_MULTIPLE_TWEETS_ERROR, [&] {
    return twitter_client.get_client().get_tweets(get_tweets_request.to_lookup_tweets_params());
  });
}

Json get_users(const auth::TwitterClient& twitter_client, const requests::GetUsersRequest& request) {
  return guarded(GET_USERS_ERROR, [&] {
    Json params = vaxo_model::dump(request, {.exclude_none = true});
    auto& client = twitter_client.get_client();
    // With neither field filled the request goes to get_users, which refuses it when ids and
    // usernames are missing too; guarded converts that refusal as well.
    if (non_empty(request.id) || non_empty(request.username)) return client.get_user(params);
    return client.get_users(params);
  });
}

}  // namespace vaxo_server_plugins::twitter::helpers
