#pragma once
// The description of the credential set-ups a plug-in accepts, answered by GET "/auth-schema"
// and read by the MCP layer to build its integration tools.
//
// Serialised form: {"supported_auth_types": [{"type": "custom", "config": <JSON Schema>},
// {"type": "oauth2"}]}, entries in the plug-in's order.
#include <vector>

#include "vaxo_server_plugins/common/auth/custom.h"
#include "vaxo_server_plugins/common/auth/oauth2.h"

namespace vaxo_server_plugins::common::auth {

using AuthSchemeEntry = vaxo_model::TaggedUnion<"type", CustomAuthenticationScheme, OAuth2AuthenticationScheme>;

struct PluginAuthenticationSchemeResponse : vaxo_model::Record {
  std::vector<AuthSchemeEntry> supported_auth_types;

  // Replaces the field-by-field dump: custom entries carry the JSON Schema of their record
  // type (built anew at every call). Throws std::invalid_argument ("Unsupported authentication
  // type: ...") for a custom entry without a record type.
  vaxo_model::Json serialize_model() const;

  VAXO_RECORD_DECL(PluginAuthenticationSchemeResponse, vaxo_model::Record, "", VAXO_FIELD(supported_auth_types));
};

}  // namespace vaxo_server_plugins::common::auth
