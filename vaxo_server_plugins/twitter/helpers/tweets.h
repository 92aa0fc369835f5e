#pragma once
// Conversation threads: the root tweet of a conversation followed by its author's own chain of
// replies to themself, oldest first.
#include <string>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/twitter/auth/auth.h"
#include "vaxo_server_plugins/twitter/requests/tweets.h"

namespace vaxo_server_plugins::twitter::helpers {

using vaxo_core::Json;

// The tweet fields every thread lookup and search asks for.
std::vector<std::string> thread_tweet_fields();

// {"data": [root, replies in chain order]}; or, when a step finds nothing (the asked tweet,
// its conversation id, the root, or any self-reply), X's answer of that step unchanged. At most
// four X calls, one after another: the asked tweet, the root (when the asked tweet is not it),
// the root's author and one search page of 100 tweets.
Json build_tweet_thread(const auth::TwitterClient& twitter_client, const requests::GetThreadRequest& request);

}  // namespace vaxo_server_plugins::twitter::helpers
