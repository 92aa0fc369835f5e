#pragma once
// Body of POST "/get_seat_info".
#include <cstdint>
#include <optional>

#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::github_copilot_analytics::requests {

// Request model for getting Copilot seat information. Absent paging values are left out of
// GitHub's query (GitHub then pages by 30).
struct SeatInfoRequest : handler::BaseRequestModel {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;

  VAXO_RECORD_DECL(SeatInfoRequest, handler::BaseRequestModel, "Request model for getting Copilot seat information.",
              VAXO_FIELD(page, "Page number for pagination (optional)"),
              VAXO_FIELD(per_page, "Number of items per page (optional, default: 30)"));
};

}  // namespace vaxo_server_plugins::github_copilot_analytics::requests
