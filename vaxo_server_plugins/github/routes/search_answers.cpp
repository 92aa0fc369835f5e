#include "vaxo_server_plugins/github/routes/search_answers.h"

#include "vaxo_json/scan.h"
#include "vaxo_server_plugins/handler/response/written.h"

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

namespace {

// Whether the answer's text is what its value's answer would write: exactly the members "data"
// and "meta", and no key in the data that an answer rewrites to snake_case.
bool answer_text_as_is(std::string_view text) {
  const auto members = vaxo_json::object_members(text);
  return members && members->size() == 2 && (*members)[0].first == "data" && (*members)[1].first == "meta" &&
         !vaxo_json::keys_have_capitals_or_escapes((*members)[0].second);
}

}  // namespace

vaxo_model::HandlerResult merge_answer_or_processing(std::optional<helper::MergeAnswer> answer) {
  if (!answer) return search_result_or_processing(std::nullopt);
  if (!answer->text) return search_result_or_processing(helper::split_search_answer(std::move(answer->value)));
  auto shared = std::make_shared<helper::MergeAnswer>(std::move(*answer));
  handler::response::WrittenData written;
  if (answer_text_as_is(*shared->text)) {
    written.write = [shared](std::string& out) {
      if (out.empty()) {
        out = std::move(*shared->text);
      } else {
        out += *shared->text;
      }
      shared->text.reset();
    };
  }
  written.value = [shared] { return helper::split_search_answer(shared->take_value()); };
  return vaxo_model::HandlerResult::object(std::move(written));
}

}  // namespace vaxo_server_plugins::github::routes
