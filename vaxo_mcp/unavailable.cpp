/*
 * Turns a failure of a backing service into a log line and an answer that tells the caller to come
 * back later. The failure's own text goes to the log alone, while the answer carries a fixed text,
 * status 503 and a Retry-After header. unavailable_response builds on unavailable_error for the
 * body and on answer_unavailable for the header.
 */
#include "vaxo_mcp/unavailable.h"

#include <string>

#include "vaxo_core/logging.h"
#include "vaxo_mcp/server.h"

namespace vaxo_mcp {

namespace {

// A failure's text may carry a long URL or id: a few hundred bytes of it say what failed.
std::string_view clipped(const std::exception& cause) {
  // The view points into the text owned by `cause`, so it must be used while that exception is
  // alive.
  std::string_view text = cause.what();
  constexpr std::size_t kLimit = 300;
  return text.size() > kLimit ? text.substr(0, kLimit) : text;
}

}  // namespace

void log_unavailable(std::string_view what, const std::exception& cause) {
  static const auto log = vaxo_core::get_logger("vaxo_mcp.unavailable");
  log->error("{} could not be served: {}", what, clipped(cause));
}

vaxo_web::Response retry_later(vaxo_web::Response response) {
  response.set_header("Retry-After", std::to_string(kUnavailableRetryAfterSeconds));
  return response;
}

// 401 gives true; 408, 429, 503 and 302 give false.
bool upstream_refused(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

nlohmann::ordered_json unavailable_error(const nlohmann::ordered_json& id, const vaxo_core::InfrastructureError& failure) {
  vaxo_core::get_logger("vaxo_mcp")->error("MCP request failed: {}", clipped(failure));
  return jsonrpc_error(id, kServiceUnavailable, vaxo_core::kServiceUnavailableText);
}

vaxo_web::Response unavailable_response(const nlohmann::ordered_json& id, const vaxo_core::InfrastructureError& failure) {
  vaxo_web::Response answer(503, unavailable_error(id, failure).dump(), "application/json");
  answer_unavailable(answer);
  return answer;
}

void answer_unavailable(vaxo_web::Response& answer) {
  answer.status = 503;
  answer.set_header("Retry-After", std::to_string(kUnavailableRetryAfterSeconds));
}

}  // namespace vaxo_mcp
