#include "vaxo_server_plugins/twitter/helpers/tweets.h"

#include <algorithm>

#include "vaxo_server_plugins/twitter/helpers/connect.h"
#include "vaxo_server_plugins/twitter/requests/users.h"

namespace vaxo_server_plugins::twitter::helpers {

namespace {

// Absent, null, "" , [] or {}.
bool is_empty(const Json& parent, const char* key) {
  if (!parent.is_object()) return true;
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return true;
  if (it->is_string()) return it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return it->empty();
  if (it->is_boolean()) return !it->get<bool>();
  return false;
}

Json value_or_null(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

requests::GetTweetsRequest lookup_of(const std::string& id) {
  requests::GetTweetsRequest request;
  request.ids = {id};
  request.tweet_fields = thread_tweet_fields();
  return request;
}

}  // namespace

std::vector<std::string> thread_tweet_fields() {
  return {"conversation_id", "created_at", "text", "author_id", "referenced_tweets"};
}

Json build_tweet_thread(const auth::TwitterClient& twitter_client, const requests::GetThreadRequest& request) {
  Json asked = get_multiple_tweet(twitter_client, lookup_of(request.id));
  if (is_empty(asked, "data")) return asked;
  const Json& first = asked["data"].at(0);
  if (is_empty(first, "conversation_id")) return asked;
  const Json conversation_id = first["conversation_id"];

  Json root = first;
  if (value_or_null(first, "id") != conversation_id) {
    Json root_answer = get_multiple_tweet(twitter_client, lookup_of(conversation_id.get<std::string>()));
    if (is_empty(root_answer, "data")) return root_answer;
    root = root_answer["data"].at(0);
  }

  requests::GetUsersRequest author;
  author.ids = std::vector<std::string>{root.at("author_id").get<std::string>()};
  Json users = get_users(twitter_client, author);
  const std::string username = users.at("data").at(0).at("username").get<std::string>();

  requests::TweetsRequest search;
  search.query = "from:" + username + " to:" + username + " conversation_id:" + conversation_id.get<std::string>();
  search.tweet_fields = thread_tweet_fields();
  search.max_results = 100;
  Json found = search_recent_tweets(twitter_client, search);
  if (is_empty(found, "data")) return found;

  Json result = Json::object();
  result["data"] = Json::array({root});
  Json chain_end = conversation_id;

  auto& tweets = found["data"].get_ref<Json::array_t&>();
  for (const auto& tweet : tweets) {  // the keys the order needs must be there
    (void)tweet.at("created_at");
    (void)tweet.at("id");
  }
  std::stable_sort(tweets.begin(), tweets.end(), [](const Json& a, const Json& b) {
    const Json& ca = a["created_at"];
    const Json& cb = b["created_at"];
    if (ca != cb) return ca < cb;
    return a["id"] < b["id"];
  });
  for (const auto& tweet : tweets) {
    if (is_empty(tweet, "referenced_tweets")) continue;
    for (const auto& reference : tweet["referenced_tweets"]) {
      if (value_or_null(reference, "type") == "replied_to" && reference.at("id") == chain_end) {
        result["data"].push_back(tweet);
        chain_end = tweet["id"];
        break;
      }
    }
  }
  return result;
}

}  // namespace vaxo_server_plugins::twitter::helpers
