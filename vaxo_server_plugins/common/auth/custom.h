#pragma once
// A custom configuration is offered: the user fills in the form `config`, a record type whose
// JSON Schema describes it.
#include <stdexcept>

#include "vaxo_server_plugins/common/auth/auth.h"

namespace vaxo_server_plugins::common::auth {

struct CustomAuthenticationScheme : PluginAuthenticationScheme {
  vaxo_model::Literal<"custom"> type;
  // The form's record type (the type, not a value of it). Not a field of the record: it leaves
  // the system only as the JSON Schema that PluginAuthenticationSchemeResponse writes, and an
  // entry cannot be read back from JSON with it.
  vaxo_model::RecordTypePtr config;

  CustomAuthenticationScheme() = default;
  // Throws std::invalid_argument when `config` is null.
  explicit CustomAuthenticationScheme(vaxo_model::RecordTypePtr config_type) : config(std::move(config_type)) {
    if (!config) throw std::invalid_argument("config must be a record type");
  }
  template <class R>
  static CustomAuthenticationScheme of() {
    return CustomAuthenticationScheme(R::record_type());
  }

  VAXO_RECORD_DECL(CustomAuthenticationScheme, vaxo_model::Record, "", VAXO_FIELD(type));
};

}  // namespace vaxo_server_plugins::common::auth
