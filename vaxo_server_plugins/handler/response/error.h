#pragma once
// Error response entity.
#include <string>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::handler::response {

// Error response entity. Exported for callers; errors of the package travel as exceptions.
struct ErrorResponse : vaxo_model::Record {
  std::string message;
  std::string source;
  std::string reference_id;

  VAXO_RECORD_DECL(ErrorResponse, vaxo_model::Record, "Error response entity.", VAXO_FIELD(message), VAXO_FIELD(source),
              VAXO_FIELD(reference_id));
};

}  // namespace vaxo_server_plugins::handler::response
