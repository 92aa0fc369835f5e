#pragma once
// Cursor Analytics Configuration Model: the custom configuration a user stores to connect a
// Cursor team (the key is stored as it is given; nothing is checked at Cursor).
#include <string>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::cursor_analytics {

struct CursorAnalyticsConfig : vaxo_model::Record {
  std::string api_key;
  std::string user_identifier;

  VAXO_RECORD_DECL(CursorAnalyticsConfig, vaxo_model::Record,
              "Configuration for Cursor Analytics integration.\n"
              "\n"
              "Attributes:\n"
              "    api_key (str): Cursor API key for authentication.\n"
              "    user_identifier (str): The user identifier for the integration.",
              VAXO_FIELD(api_key, "Cursor API key for authentication").required(),
              VAXO_FIELD(user_identifier, "The user identifier for the integration. Must be a non-empty string.")
                  .required());
};

}  // namespace vaxo_server_plugins::cursor_analytics
