#pragma once
// Answers shared by the GitHub route groups: GitHub's search answer as a
// (data, meta) pair, the background-capable routes' result or processing marker, and the
// search fields taken from the caller's response fields.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_model/codec.h"
#include "vaxo_model/route.h"
#include "vaxo_server_plugins/github/entities/response.h"
#include "vaxo_server_plugins/github/helper/jobs.h"

namespace vaxo_server_plugins::github::routes {

// Documentation text of a route handler: the summary, then the "Args:" section with the two
// entries, indented as the handlers' published descriptions are.
std::string handler_doc(const char* summary, const char* request_entry,
                        const char* headers_entry = "http_headers: The HTTP headers object.");

// (the answer's "items", [] when missing; {"total": its "total_count", null when missing}).
vaxo_model::HandlerResult search_items_and_total(entities::GithubAPIResponse response);

// The search's (data, meta) when it finished, else a new {"is_processing": true}.
vaxo_model::HandlerResult search_result_or_processing(std::optional<std::pair<vaxo_core::Json, vaxo_core::Json>> result);

// The same for a merge's answer, whose text (from a worker) goes into the body as it came when
// it is {"data", "meta"} with data keys an answer keeps as they are; it is read only when it
// must be (response filters or fields, an MCP call, keys to rewrite).
vaxo_model::HandlerResult merge_answer_or_processing(std::optional<helper::MergeAnswer> answer);

// The fields a search is to extract: `fields` when it holds any, else the caller's response
// field paths that name a field (in their order; paths naming none have nothing to extract),
// else `fields` unchanged.
template <class Field>
std::optional<std::vector<Field>> fields_or_response_fields(const std::optional<std::vector<Field>>& fields,
                                                            const std::optional<std::vector<std::string>>& response_fields) {
  if ((fields && !fields->empty()) || !response_fields || response_fields->empty()) return fields;
  std::vector<Field> out;
  out.reserve(response_fields->size());
  for (const auto& path : *response_fields) {
    if (auto field = vaxo_model::enum_from_text<Field>(path)) out.push_back(*field);
  }
  return out;
}

}  // namespace vaxo_server_plugins::github::routes
