// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/twitter/requests/tweets.h"
#include "vaxo_server_plugins/twitter/requests/users.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::twitter::requests::TweetsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::twitter::requests::GetTweetsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::twitter::requests::GetThreadRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::twitter::requests::GetUsersRequest)
