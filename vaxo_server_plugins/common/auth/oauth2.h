#pragma once
// An OAuth2 authorization is offered.
#include "vaxo_server_plugins/common/auth/auth.h"

namespace vaxo_server_plugins::common::auth {

struct OAuth2AuthenticationScheme : PluginAuthenticationScheme {
  vaxo_model::Literal<"oauth2"> type;

  VAXO_RECORD_DECL(OAuth2AuthenticationScheme, vaxo_model::Record, "", VAXO_FIELD(type));
};

}  // namespace vaxo_server_plugins::common::auth
