#include "vaxo_mcp/unavailable.h"

#include <string>

#include "vaxo_core/logging.h"
#include "vaxo_mcp/server.h"

namespace vaxo_mcp {

nlohmann::ordered_json unavailable_error(const nlohmann::ordered_json& id, const vaxo_core::InfrastructureError& failure) {
  vaxo_core::get_logger("vaxo_mcp")->error("MCP request failed: {}", failure.what());
  return jsonrpc_error(id, kServiceUnavailable, vaxo_core::kServiceUnavailableText);
}

vaxo_web::Response unavailable_response(const nlohmann::ordered_json& id, const vaxo_core::InfrastructureError& failure) {
  vaxo_web::Response answer(503, unavailable_error(id, failure).dump(), "application/json");
  answer_unavailable(answer);
  return answer;
}

void answer_unavailable(vaxo_web::Response& answer) {
  answer.status = 503;
  answer.set_header("Retry-After", std::to_string(vaxo_core::kInfrastructureRetryAfterSeconds));
}

}  // namespace vaxo_mcp
