/*
 * Turns a map of parameters into one GET request to the X API and its answer into a JSON object or
 * an XApiError. Each public call picks a path and a list of parameter names and hands both to
 * XApiClient::get, which filters the map through to_query_params, adds the bearer token and sends.
 * The names left out of a list are silently dropped, so the lists decide what reaches X. Error
 * answers pass through messages_of and api_messages before their text enters an exception.
 */
#include "vaxo_server_plugins/twitter/auth/x_api.h"

#include "vaxo_json/parse.h"

#include <string_view>
#include <utility>

#include "vaxo_http/url.h"

namespace vaxo_server_plugins::twitter::auth {

namespace {

// Search names in the order they are sent. A new search parameter has to be added here, or
// to_query_params will drop it.
constexpr std::initializer_list<const char*> kSearchParams = {
    "query",       "end_time",  "start_time",   "sort_order",  "max_results",  "next_token", "since_id",
    "until_id",    "expansions", "media_fields", "place_fields", "poll_fields", "tweet_fields", "user_fields"};
constexpr std::initializer_list<const char*> kTweetLookupParams = {
    "ids", "expansions", "media_fields", "place_fields", "poll_fields", "tweet_fields", "user_fields"};
// id and username are missing on purpose: get_user puts them into the path, so they must not
// appear in the query as well.
constexpr std::initializer_list<const char*> kUserParams = {"expansions", "tweet_fields", "user_fields"};
constexpr std::initializer_list<const char*> kUsersByIdParams = {"ids", "expansions", "tweet_fields", "user_fields"};
constexpr std::initializer_list<const char*> kUsersByNameParams = {"usernames", "expansions", "tweet_fields",
                                                                   "user_fields"};

std::string_view reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status >= 500 ? "Server Error" : "Client Error";
  }
}

// Strings are returned without the JSON quotes that dump() would add, so an id given as "12" and
// one given as 12 both become 12.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

// X's own explanation of an error answer: each "errors" entry ("<code> - <message>" when it
// has a code), else "detail", else "title", one to a line.
std::string messages_of(const Json& doc) {
  // A body that was not JSON arrives here as a discarded value, which is no object, and gives no
  // messages.
  if (!doc.is_object()) return {};
  std::string out;
  if (auto it = doc.find("errors"); it != doc.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      std::string line;
      // An entry with a message is not searched for a detail, even if that message is empty. Code
      // 88 with the message "Rate limit exceeded" gives "88 - Rate limit exceeded"; a code without
      // any text is skipped.
      if (auto m = e.find("message"); m != e.end()) line = text_of(*m);
      else if (auto d = e.find("detail"); d != e.end()) line = text_of(*d);
      if (auto c = e.find("code"); c != e.end() && !line.empty()) line = text_of(*c) + " - " + line;
      if (line.empty()) continue;
      if (!out.empty()) out += '\n';
      out += line;
    }
  }
  if (out.empty()) {
    if (auto d = doc.find("detail"); d != doc.end()) out = text_of(*d);
    else if (auto t = doc.find("title"); t != doc.end()) out = text_of(*t);
  }
  return out;
}

// The messages of an error answer for the error's text: each line cut to a few hundred bytes
// (X quotes the ids it was asked for) and free of the request's token, however X quoted it.
std::string api_messages(const vaxo_http::Response& response) {
  // The joined messages are split again so that the cut applies to each line by itself; one long
  // message then cannot push out those after it. A line break inside a message also starts a new
  // piece.
  const std::string lines = messages_of(vaxo_json::parse_or_discarded(response.body));
  std::string quoted;
  std::size_t start = 0;
  for (;;) {
    const auto end = lines.find('\n', start);
    if (start > 0) quoted += '\n';
    // On the last line end is npos, which substr takes as the rest of the text; otherwise the
    // length is end - start, without the line break.
    quoted += vaxo_http::quoted_outside_text(lines.substr(start, end == std::string::npos ? end : end - start),
                                             response.secrets.get());
    if (end == std::string::npos) return quoted;
    start = end + 1;
  }
}

// Null counts as not given, but an empty string counts as given.
bool given(const Json& params, const char* name) {
  auto it = params.find(name);
  return it != params.end() && !it->is_null();
}

// Encoding keeps a value within one path segment: "a/b" becomes "a%2Fb".
std::string path_segment(const Json& value) { return vaxo_http::url_encode(text_of(value)); }

}  // namespace

vaxo_http::Params to_query_params(const Json& params, std::initializer_list<const char*> names) {
  vaxo_http::Params out;
  if (!params.is_object()) return out;
  for (const char* name : names) {
    auto it = params.find(name);
    if (it == params.end() || it->is_null()) continue;
    std::string key = name;
    // "_fields" is 7 characters, so "tweet_fields" (12) keeps its first 5 and becomes
    // "tweet.fields". The size test keeps a bare "_fields" from turning into ".fields".
    if (key.size() > 7 && key.ends_with("_fields")) key = key.substr(0, key.size() - 7) + ".fields";
    std::string value;
    if (it->is_array()) {
      for (const auto& item : *it) {
        // The comma depends on text already collected, so ["a","b"] gives "a,b" and leading empty
        // items leave no comma. An empty list is still sent, with an empty value.
        if (!value.empty()) value += ',';
        value += text_of(item);
      }
    } else {
      value = text_of(*it);
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Trailing slashes are cut off because the paths given to get begin with one.
XApiClient::XApiClient(std::string bearer_token, std::string base_url)
    : bearer_token_(std::move(bearer_token)), base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Json XApiClient::get(const std::string& path, const Json& params, std::initializer_list<const char*> names) const {
  vaxo_http::Options options;
  options.timeout = DEFAULT_TIMEOUT;
  options.query = to_query_params(params, names);
  options.bearer_auth(bearer_token_);
  options.header("Accept", "application/json");
  vaxo_http::Response response;
  try {
    response = http_.get(base_url_ + path, options);
  } catch (const vaxo_http::HttpError& e) {
    // Status 0 says that no answer came; the caller's status is taken from the kind of transport
    // failure.
    throw XApiError(e.what(), 0, vaxo_http::gateway_failure(e).status);
  } catch (const std::invalid_argument& e) {
    // A request refused as an invalid argument keeps the defaults of XApiError: status 0 and
    // caller status 400.
    throw XApiError(e.what());
  }
  if (!response.ok()) {
    std::string message = std::to_string(response.status) + " " + std::string(reason_phrase(response.status));
    message += "\n" + api_messages(response);
    throw XApiError(message, response.status, vaxo_http::caller_status(response.status),
                    vaxo_http::retry_after_of(response.status, response.headers));
  }
  Json doc = vaxo_json::parse_or_discarded(response.body);
  // X's own status is kept beside the 502, so an unreadable success still reports, say, 200. An
  // object that holds "errors" under a success status is returned and not thrown.
  if (doc.is_discarded() || !doc.is_object()) {
    throw XApiError("Failed to parse response: the answer of " + vaxo_http::shown_text(path) + " is not a JSON object",
                    response.status, 502);
  }
  return doc;
}

Json XApiClient::search_recent_tweets(const Json& params) const {
  return get("/2/tweets/search/recent", params, kSearchParams);
}

Json XApiClient::get_tweets(const Json& params) const { return get("/2/tweets", params, kTweetLookupParams); }

Json XApiClient::get_user(const Json& params) const {
  // Both checks run before anything is sent, so a request naming two users, or none, costs no call
  // to X.
  if (given(params, "id") && given(params, "username")) throw XApiError("Expected ID or username, not both");
  if (given(params, "id")) return get("/2/users/" + path_segment(params["id"]), params, kUserParams);
  if (given(params, "username"))
    return get("/2/users/by/username/" + path_segment(params["username"]), params, kUserParams);
  throw XApiError("ID or username is required");
}

Json XApiClient::get_users(const Json& params) const {
  if (given(params, "ids") && given(params, "usernames")) throw XApiError("Expected IDs or usernames, not both");
  // Unlike a single id, the list travels in the query, which is why "ids" stands in
  // kUsersByIdParams.
  if (given(params, "ids")) return get("/2/users", params, kUsersByIdParams);
  if (given(params, "usernames")) return get("/2/users/by", params, kUsersByNameParams);
  throw XApiError("IDs or usernames are required");
}

Json XApiClient::get_me(const Json& params) const { return get("/2/users/me", params, kUserParams); }

}  // namespace vaxo_server_plugins::twitter::auth
