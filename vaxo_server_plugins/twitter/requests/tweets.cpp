#include "vaxo_server_plugins/twitter/requests/tweets.h"

#include <set>
#include <string>

namespace vaxo_server_plugins::twitter::requests {

namespace {

Json dump_without(const Json& full, const std::set<std::string>& left_out) {
  Json out = Json::object();
  for (auto it = full.begin(); it != full.end(); ++it)
    if (!left_out.count(it.key())) out[it.key()] = it.value();
  return out;
}

}  // namespace

Json TweetsRequest::to_search_recent_params() const {
  return dump_without(vaxo_model::dump(*this), {"response_fields", "lang"});
}

Json GetTweetsRequest::to_lookup_tweets_params() const {
  return dump_without(vaxo_model::dump(*this), {"response_fields"});
}

}  // namespace vaxo_server_plugins::twitter::requests
