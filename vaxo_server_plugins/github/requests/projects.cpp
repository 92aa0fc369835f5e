#include "vaxo_server_plugins/github/requests/projects.h"

namespace vaxo_server_plugins::github::requests {

void GithubListProjectCardsRequest::validate_after() const {
  validate_fields_datetime_iso_8601({{"created_at_from", created_at_from},
                                     {"created_at_to", created_at_to},
                                     {"updated_at_from", updated_at_from},
                                     {"updated_at_to", updated_at_to}});
}

}  // namespace vaxo_server_plugins::github::requests

namespace vaxo_model {

Json CustomCodec<vaxo_server_plugins::github::requests::ProjectFieldValue>::schema() {
  return {{"anyOf", Json::array({{{"type", "string"}}, {{"type", "integer"}}, {{"type", "number"}}, {{"type", "null"}}})}};
}

bool CustomCodec<vaxo_server_plugins::github::requests::ProjectFieldValue>::parse(
    const Json& in, vaxo_server_plugins::github::requests::ProjectFieldValue& out, ParseContext& ctx) {
  if (in.is_string() || in.is_number() || in.is_null()) {
    out.value = in;
    return true;
  }
  ctx.add("union_type", "Input should be a valid string, integer, number or None");
  return false;
}

}  // namespace vaxo_model
