#pragma once
// A small client of the X API version 2 for the calls this plug-in makes. Every call sends the
// bearer token it was made with and answers the decoded JSON document of X's answer whole, as
// a map (data, includes, meta and errors as X sent them).
//
// Parameters are given by their snake_case names (query, max_results, tweet_fields, ...); a
// null value counts as not given, lists are joined with ",", and names that are no parameter
// of the endpoint (response_filters, ...) are not sent. Ids and usernames that go into a path
// are percent-encoded.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_http/client.h"

namespace vaxo_server_plugins::twitter::auth {

using vaxo_core::Json;

inline constexpr const char* DEFAULT_TWITTER_API_BASE_URL = "https://api.x.com";

// Every failure of a call: an error status of X (the text is "<status> <reason>" and, on the
// next line, X's error messages, each cut to a few hundred bytes and free of the request's
// token), no connection, a time-out, an answer that is not JSON, or arguments refused before
// anything is sent.
class XApiError : public std::runtime_error {
 public:
  explicit XApiError(const std::string& message, int status = 0, int caller_status = 400,
                     std::optional<std::string> retry_after = std::nullopt)
      : std::runtime_error(message), status_(status), caller_status_(caller_status),
        retry_after_(std::move(retry_after)) {}
  // X's HTTP status, or 0 when no answer came.
  int status() const noexcept { return status_; }
  // What this server answers its caller, by the one rule of vaxo_http/errors.h: X's error status
  // mapped, 504 after a time-out, 502 for no connection or an unreadable answer, 400 for
  // arguments refused before sending.
  int caller_status() const noexcept { return caller_status_; }
  const std::optional<std::string>& retry_after() const noexcept { return retry_after_; }

 private:
  int status_;
  int caller_status_;
  std::optional<std::string> retry_after_;
};

class XApiClient {
 public:
  static constexpr std::chrono::seconds DEFAULT_TIMEOUT{30};

  XApiClient(std::string bearer_token, std::string base_url = DEFAULT_TWITTER_API_BASE_URL);

  // GET /2/tweets/search/recent
  Json search_recent_tweets(const Json& params) const;
  // GET /2/tweets (ids)
  Json get_tweets(const Json& params) const;
  // GET /2/users/:id when `id` is given, else GET /2/users/by/username/:username.
  Json get_user(const Json& params) const;
  // GET /2/users (ids) when `ids` is given, else GET /2/users/by (usernames).
  Json get_users(const Json& params) const;
  // GET /2/users/me: the user whose token the client carries.
  Json get_me(const Json& params) const;

  const std::string& base_url() const noexcept { return base_url_; }

 private:
  Json get(const std::string& path, const Json& params, std::initializer_list<const char*> names) const;

  std::string bearer_token_;
  std::string base_url_;
  vaxo_http::Client http_;
};

// X's query-parameter form of the given parameters: names in the list, in its order, that are
// present and not null; "_fields" names become "<kind>.fields"; lists are joined with ",".
vaxo_http::Params to_query_params(const Json& params, std::initializer_list<const char*> names);

}  // namespace vaxo_server_plugins::twitter::auth
