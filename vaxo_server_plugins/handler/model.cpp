#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::handler {

vaxo_model::Json BaseRequestModel::response_fields_examples() {
  return vaxo_model::Json::parse(R"([
    ["id", "name", "status"],
    ["id", "user.name", "user.email"],
    ["payload.headers", "payload.body"],
    ["items.id", "items.name"]
  ])");
}

vaxo_model::Json BaseRequestModel::response_filters_examples() {
  return vaxo_model::Json::parse(R"([
    [{"type": "string_list", "field_name": "status", "values": ["open", "in_progress"]}],
    [{"type": "string_list", "root": "payload.headers", "field_name": "name", "values": ["Content-Type", "Authorization"]}],
    [{"type": "date_range", "field_name": "created_at", "from_date": "2024-01-01T00:00:00Z", "to_date": "2024-12-31T23:59:59Z"}],
    [{"type": "string_list", "root": "payload.parts.headers", "field_name": "name", "values": ["Content-Type"]}]
  ])");
}

void BaseRequestModel::check_response_fields(std::optional<std::vector<std::string>>& fields) {
  if (!fields) return;
  common::filter::check_response_fields_list(*fields);
}

void BaseRequestModel::check_response_filters(std::optional<std::vector<common::filter::CustomFieldFilter>>& filters) {
  if (filters) common::filter::check_response_filters_list(*filters);
}

}  // namespace vaxo_server_plugins::handler
