// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/github_copilot_analytics/requests/add_user.h"
#include "vaxo_server_plugins/github_copilot_analytics/requests/remove_user.h"
#include "vaxo_server_plugins/github_copilot_analytics/requests/seat_info.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::github_copilot_analytics::requests::AddUserRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github_copilot_analytics::requests::RemoveUserRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github_copilot_analytics::requests::SeatInfoRequest)
