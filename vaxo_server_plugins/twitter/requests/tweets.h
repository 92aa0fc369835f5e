#pragma once
// Request records of the tweet routes: recent search, lookup by ids, conversation thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::twitter::requests {

using vaxo_core::Json;
using StringList = std::vector<std::string>;

// Request model for searching.
struct TweetsRequest : handler::BaseRequestModel {
  std::string query;
  std::optional<std::string> end_time;
  std::optional<std::string> start_time;
  std::optional<std::string> sort_order;
  std::optional<std::string> lang;
  std::optional<std::int64_t> max_results = 10;
  std::optional<StringList> tweet_fields;
  std::optional<StringList> expansions;
  std::optional<StringList> media_fields;
  std::optional<std::string> since_id;
  std::optional<std::string> until_id;
  std::optional<std::string> next_token;
  std::optional<StringList> place_fields;
  std::optional<StringList> poll_fields;
  std::optional<StringList> user_fields;

  VAXO_RECORD_DECL(TweetsRequest, handler::BaseRequestModel, "Request model for searching.",
              VAXO_FIELD(query, "Search query string.").max_length(512),
              VAXO_FIELD(end_time, "End time in ISO 8601 format."),
              VAXO_FIELD(start_time, "Start time in ISO 8601 format."),
              VAXO_FIELD(sort_order, "Sort order for the results."),
              VAXO_FIELD(lang, "Language code for the results."),
              VAXO_FIELD(max_results, "Number of results to return (10-100).").default_value(10).ge(10).le(100),
              VAXO_FIELD(tweet_fields, "List of tweet fields."), VAXO_FIELD(expansions, "List of expansions."),
              VAXO_FIELD(media_fields, "List of media fields."),
              VAXO_FIELD(since_id, "Get results with a Tweet ID greater than the specified ID."),
              VAXO_FIELD(until_id, "Get results with a Tweet ID less than the specified ID."),
              VAXO_FIELD(next_token, "Used to get the next page of results from the API."),
              VAXO_FIELD(place_fields, "Select specific place fields to include in the returned Tweet."),
              VAXO_FIELD(poll_fields, "Select specific poll fields to include in the returned Tweet."),
              VAXO_FIELD(user_fields, "Select specific user fields to include in the returned Space or Tweet."));

  // Every field but `response_fields` and `lang` (which the search folds into the query), by
  // name, nulls kept: the parameters of the X API client's recent search.
  Json to_search_recent_params() const;
};

// Request model for retrieving multiple tweets by their IDs.
struct GetTweetsRequest : handler::BaseRequestModel {
  StringList ids;
  std::optional<StringList> expansions;
  std::optional<StringList> media_fields;
  std::optional<StringList> place_fields;
  std::optional<StringList> poll_fields;
  std::optional<StringList> tweet_fields;
  std::optional<StringList> user_fields;

  VAXO_RECORD_DECL(GetTweetsRequest, handler::BaseRequestModel,
              "Request model for retrieving multiple tweets by their IDs.",
              VAXO_FIELD(ids, "A list of tweet IDs to retrieve.").max_items(100),
              VAXO_FIELD(expansions, "Optional list of expansions to include in the response."),
              VAXO_FIELD(media_fields, "Optional list of media fields to return."),
              VAXO_FIELD(place_fields, "Optional list of place fields to return."),
              VAXO_FIELD(poll_fields, "Optional list of poll fields to return."),
              VAXO_FIELD(tweet_fields, "Optional list of tweet fields to return."),
              VAXO_FIELD(user_fields, "Optional list of user fields to return."));

  // Every field but `response_fields`, by name, nulls kept: the tweet lookup's parameters.
  Json to_lookup_tweets_params() const;
};

// Request model for retrieving the conversation thread of one tweet.
struct GetThreadRequest : handler::BaseRequestModel {
  std::string id;

  VAXO_RECORD_DECL(GetThreadRequest, handler::BaseRequestModel,
              "Request model for retrieving the conversation thread that contains the tweet with the given ID.",
              VAXO_FIELD(id, "The ID of the tweet conversation."));
};

}  // namespace vaxo_server_plugins::twitter::requests
