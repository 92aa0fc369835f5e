#include "vaxo_server_plugins/github/requests/common.h"

#include <stdexcept>

#include "vaxo_core/iso8601.h"
#include "vaxo_server_plugins/utils/request.h"

namespace vaxo_server_plugins::github::requests {

const char* const kSearchRepositoriesDescription =
    "List of repositories to search commits for. This support multiple format: 'OWNER/REPO' and 'REPO'. If using "
    "'REPO' format, the repository will be searched in the default organization ({DEFAULT_OWNER}). If None, all "
    "repositories in the default organization ({DEFAULT_OWNER}) will be searched.";
const char* const kSearchCallbackUrlsDescription =
    "List of callback URLs to notify when the search is completed. If 'callback_urls' is provided, 'waiting' will be "
    "set to False.";
const char* const kWaitingDescription =
    "Waiting mode. If True, wait for completion and return actual data (sync mode). If False or None, process in "
    "background and return immediately (background mode).";

void validate_callback_urls_field(std::optional<StringList>& urls) {
  if (urls) utils::validate_callback_urls(*urls);
}

std::string max_per_page_description(std::string_view first_piece) {
  return std::string(first_piece) + std::to_string(MAXIMUM_ITEM_PER_PAGE) + ").";
}

const std::string& per_page_description() {
  static const std::string text = max_per_page_description("The number of results per page (max ");
  return text;
}

std::optional<vaxo_core::DateTime> validate_date_format(const std::optional<std::string>& date) {
  if (!date || date->empty()) return std::nullopt;
  if (auto parsed = vaxo_core::try_parse_iso8601_full(*date)) return parsed;
  throw vaxo_model::ValueError("Date must be in ISO 8601 format");
}

void validate_fields_datetime_iso_8601(std::initializer_list<NamedDate> fields) {
  for (const auto& field : fields) {
    try {
      validate_date_format(field.value);
    } catch (const vaxo_model::ValueError& e) {
      throw vaxo_model::ValueError("Invalid date format for " + std::string(field.name) + ": " + e.what());
    }
  }
}

void validate_fields_github_date(std::initializer_list<NamedDate> fields) {
  for (const auto& field : fields) {
    if (!field.value || field.value->empty()) continue;
    try {
      vaxo_core::strptime(*field.value, GITHUB_DATE_FORMAT);
    } catch (const std::invalid_argument& e) {
      throw vaxo_model::ValueError("Invalid date format for " + std::string(field.name) + ": " + e.what());
    }
  }
}

}  // namespace vaxo_server_plugins::github::requests
