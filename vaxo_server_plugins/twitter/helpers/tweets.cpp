#include "vaxo_server_plugins/twitter/helpers/tweets.h"

#include <algorithm>

#include "vaxo_server_plugins/twitter/exception/exception.h"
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

// An answer of X's that lacks what the thread needs is X's failure, told the way every outside
// failure is (502), never the server's own.
[[noreturn]] void unreadable(const std::string& what) {
  throw exception::TwitterException("X answered unreadable data: " + what, 502, 200);
}

// The member `key` of `object` (`whose` names the object in the failure).
const Json& member(const Json& object, const char* key, const char* whose) {
  if (!object.is_object()) unreadable(std::string(whose) + " is not an object");
  auto it = object.find(key);
  if (it == object.end()) unreadable(std::string(whose) + " has no " + key);
  return *it;
}

const std::string& text_member(const Json& object, const char* key, const char* whose) {
  const Json& value = member(object, key, whose);
  if (!value.is_string()) unreadable(std::string(whose) + "'s " + key + " is not a text");
  return value.get_ref<const std::string&>();
}

// The first element of the answer's "data", which is_empty has found there.
const Json& first_of(const Json& answer, const char* whose) {
  const Json& data = answer["data"];
  if (!data.is_array()) unreadable(std::string(whose) + "'s data is not a list");
  return data.front();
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
  const Json& first = first_of(asked, "the tweet lookup");
  if (is_empty(first, "conversation_id")) return asked;
  const std::string conversation_id = text_member(first, "conversation_id", "the asked tweet");

  Json root = first;
  if (value_or_null(first, "id") != conversation_id) {
    Json root_answer = get_multiple_tweet(twitter_client, lookup_of(conversation_id));
    if (is_empty(root_answer, "data")) return root_answer;
    root = first_of(root_answer, "the root tweet lookup");
  }

  requests::GetUsersRequest author;
  author.ids = std::vector<std::string>{text_member(root, "author_id", "the root tweet")};
  Json users = get_users(twitter_client, author);
  const Json& user_list = member(users, "data", "the author lookup");
  if (!user_list.is_array() || user_list.empty()) unreadable("the author lookup found no user");
  const std::string username = text_member(user_list.front(), "username", "the root tweet's author");

  requests::TweetsRequest search;
  search.query = "from:" + username + " to:" + username + " conversation_id:" + conversation_id;
  search.tweet_fields = thread_tweet_fields();
  search.max_results = 100;
  Json found = search_recent_tweets(twitter_client, search);
  if (is_empty(found, "data")) return found;
  if (!found["data"].is_array()) unreadable("the recent search's data is not a list");

  Json result = Json::object();
  result["data"] = Json::array({root});
  Json chain_end = conversation_id;

  auto& tweets = found["data"].get_ref<Json::array_t&>();
  for (const auto& tweet : tweets) {  // the keys the order needs must be there
    (void)member(tweet, "created_at", "a tweet of the recent search");
    (void)member(tweet, "id", "a tweet of the recent search");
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
      if (value_or_null(reference, "type") == "replied_to" &&
          member(reference, "id", "a reply's reference") == chain_end) {
        result["data"].push_back(tweet);
        chain_end = tweet["id"];
        break;
      }
    }
  }
  return result;
}

}  // namespace vaxo_server_plugins::twitter::helpers
