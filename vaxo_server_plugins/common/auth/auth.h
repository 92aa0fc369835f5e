#pragma once
// Base of the entries that describe a credential set-up a plug-in accepts. Only its two
// kinds, OAuth2AuthenticationScheme and CustomAuthenticationScheme, are ever made; each has a
// `type` tag fixed to its kind's word ("oauth2", "custom").
#include "vaxo_model/model.h"

namespace vaxo_server_plugins::common::auth {

struct PluginAuthenticationScheme : vaxo_model::Record {};

}  // namespace vaxo_server_plugins::common::auth
