/*
 * Registers the three tweet endpoints on the shared router. Each handler follows the same path: it
 * passes the request's headers to the credential function, gets an X API client back, and gives
 * that client with the typed request to a helper that does the work and whose result is the
 * answer. Nothing is kept between requests, and an exception from the credential function ends the
 * request before the helper runs.
 */
#include "vaxo_server_plugins/twitter/routes/tweets.h"

#include "vaxo_server_plugins/twitter/helpers/connect.h"
#include "vaxo_server_plugins/twitter/helpers/tweets.h"
#include "vaxo_server_plugins/twitter/requests/tweets.h"

namespace vaxo_server_plugins::twitter::routes {

// The leading spaces are part of the text, as the string goes to the route as written; reindenting
// it changes the route's description.
const char* const SEARCH_DOC =
    "Search for recent tweets.\n"
    "\n"
    "            Args:\n"
    "                request (TweetsRequest): The request object containing search parameters.\n"
    "                http_headers (ExposedDefaultHeaders): The HTTP headers.\n"
    "\n"
    "            Returns:\n"
    "                dict: The response from the Twitter API containing the search results.\n"
    "            ";

const char* const GET_TWEETS_DOC =
    "Retrieve multiple tweets by their IDs.\n"
    "\n"
    "            Args:\n"
    "                request (GetTweetsRequest): The request object containing a list of tweet IDs and optional "
    "fields.\n"
    "                http_headers (ExposedDefaultHeaders): The HTTP headers.\n"
    "\n"
    "            Returns:\n"
    "                dict: The response from the Twitter API containing the requested tweets.\n"
    "            ";

const char* const GET_THREAD_DOC =
    "Retrieve a thread of tweets based on the provided tweet ID.\n"
    "\n"
    "            Args:\n"
    "                request (GetThreadRequest): The request object containing the tweet ID for the thread.\n"
    "                http_headers (ExposedDefaultHeaders): The HTTP headers.\n"
    "\n"
    "            Returns:\n"
    "                dict: The response from the Twitter API containing the tweets in the thread.\n"
    "            ";

TweetRoutes::TweetRoutes(std::shared_ptr<handler::Router> router_, GetTwitterClient get_auth_scheme_)
    : router(std::move(router_)), get_auth_scheme(std::move(get_auth_scheme_)) {
  using handler::ExposedDefaultHeaders;
  // The handlers capture this local copy and not the member, which would capture `this`; they stay
  // usable after the TweetRoutes object is gone, and the plug-in's router does drop it right after
  // construction.
  const GetTwitterClient client_of = get_auth_scheme;
  // The route's name, "search", differs from its path. The name list follows the order of the
  // handler's parameters, so the two must change together.
  router->post("/tweet_search")(vaxo_model::route(
      "search", SEARCH_DOC, {"request", "http_headers"},
      [client_of](const requests::TweetsRequest& request, const ExposedDefaultHeaders& http_headers) {
        return helpers::search_recent_tweets(client_of(http_headers), request);
      }));
  router->post("/get_tweets")(vaxo_model::route(
      "get_tweets", GET_TWEETS_DOC, {"request", "http_headers"},
      [client_of](const requests::GetTweetsRequest& request, const ExposedDefaultHeaders& http_headers) {
        // The client is made inside the handler, per call, so an expired token is noticed at the
        // next request and not only at startup.
        return helpers::get_multiple_tweet(client_of(http_headers), request);
      }));
  router->post("/get_thread")(vaxo_model::route(
      "get_thread", GET_THREAD_DOC, {"request", "http_headers"},
      [client_of](const requests::GetThreadRequest& request, const ExposedDefaultHeaders& http_headers) {
        return helpers::build_tweet_thread(client_of(http_headers), request);
      }));
}

}  // namespace vaxo_server_plugins::twitter::routes
