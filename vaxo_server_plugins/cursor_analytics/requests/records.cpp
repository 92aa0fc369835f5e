// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/cursor_analytics/requests/daily_usage.h"
#include "vaxo_server_plugins/cursor_analytics/requests/team_spend.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::cursor_analytics::requests::DailyUsageRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::cursor_analytics::requests::TeamSpendRequest)
