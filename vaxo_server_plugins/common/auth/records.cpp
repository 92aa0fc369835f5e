// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/common/auth/custom.h"
#include "vaxo_server_plugins/common/auth/oauth2.h"
#include "vaxo_server_plugins/common/auth/responses.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::common::auth::CustomAuthenticationScheme)
VAXO_RECORD_DEFINE(vaxo_server_plugins::common::auth::OAuth2AuthenticationScheme)
VAXO_RECORD_DEFINE(vaxo_server_plugins::common::auth::PluginAuthenticationSchemeResponse)
