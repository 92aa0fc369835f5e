// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/pelora/response/user.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::pelora::response::Employee)
VAXO_RECORD_DEFINE(vaxo_server_plugins::pelora::response::Role)
VAXO_RECORD_DEFINE(vaxo_server_plugins::pelora::response::UserInfo)
