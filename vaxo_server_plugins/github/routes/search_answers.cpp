#include "vaxo_server_plugins/github/routes/search_answers.h"

namespace vaxo_server_plugins::github::routes {

using vaxo_core::Json;

std::string handler_doc(const char* summary, const char* request_entry, const char* headers_entry) {
  std::string doc = summary;
  doc += "\n\n            Args:\n                ";
  doc += request_entry;
  doc += "\n                ";
  doc += headers_entry;
  doc += "\n            ";
  return doc;
}

vaxo_model::HandlerResult search_items_and_total(entities::GithubAPIResponse response) {
  Json items = Json::array();
  Json total = nullptr;
  if (response.data.is_object()) {
    if (auto it = response.data.find("items"); it != response.data.end()) items = std::move(*it);
    if (auto it = response.data.find("total_count"); it != response.data.end()) total = std::move(*it);
  }
  return vaxo_model::HandlerResult::pair(std::move(items), Json{{"total", std::move(total)}});
}

vaxo_model::HandlerResult search_result_or_processing(std::optional<std::pair<Json, Json>> result) {
  if (!result) return vaxo_model::HandlerResult::json(Json{{"is_processing", true}});
  return vaxo_model::HandlerResult::pair(std::move(result->first), std::move(result->second));
}

}  // namespace vaxo_server_plugins::github::routes
