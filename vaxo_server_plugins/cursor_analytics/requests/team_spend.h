#pragma once
// Body of POST "/get_team_spend". Unset fields are left out of the call, so Cursor applies its
// own defaults; numbers are passed on as given.
#include <cstdint>
#include <optional>
#include <string>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/github/requests/common.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::cursor_analytics::requests {

using SortBy = github::requests::TextChoice<"amount", "date", "user">;
using SortDirection = github::requests::TextChoice<"asc", "desc">;

// Request model for getting team spending data.
struct TeamSpendRequest : handler::BaseRequestModel {
  std::optional<std::string> search_term;
  std::optional<SortBy> sort_by;
  std::optional<SortDirection> sort_direction;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;

  VAXO_RECORD_DECL(TeamSpendRequest, handler::BaseRequestModel, "Request model for getting team spending data.",
              VAXO_FIELD(search_term, "Search within user names and emails"),
              VAXO_FIELD(sort_by, "Sort by amount, date, or user. Defaults to date"),
              VAXO_FIELD(sort_direction, "Sort direction, either asc or desc. Defaults to desc"),
              VAXO_FIELD(page, "Page number (1-indexed). Defaults to 1"),
              VAXO_FIELD(page_size, "Number of results per page"));
};

}  // namespace vaxo_server_plugins::cursor_analytics::requests
