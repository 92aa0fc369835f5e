#pragma once
// The answer to an MCP request that a part of the host (the store, Redis) failed to serve
// (vaxo_core::InfrastructureError): the caller is not at fault, so it is no tool's error result
// (isError) but a JSON-RPC error -32000 with the text kServiceUnavailableText, answered HTTP 503
// with "Retry-After: kInfrastructureRetryAfterSeconds", as the HTTP routes answer the same
// failure. The failure's own message (which names the part and its address) goes to the log.
#include <nlohmann/json.hpp>

#include "vaxo_core/infrastructure_error.h"
#include "vaxo_web/response.h"

namespace vaxo_mcp {

inline constexpr int kServiceUnavailable = -32000;

// The JSON-RPC error to `id` (logs `failure`'s message); one message of a batch answers so.
nlohmann::ordered_json unavailable_error(const nlohmann::ordered_json& id, const vaxo_core::InfrastructureError& failure);
// The same as the HTTP answer: 503 with Retry-After.
vaxo_web::Response unavailable_response(const nlohmann::ordered_json& id, const vaxo_core::InfrastructureError& failure);
// Makes `answer` (a JSON-RPC error made by unavailable_error) the HTTP answer: 503, Retry-After.
void answer_unavailable(vaxo_web::Response& answer);

}  // namespace vaxo_mcp
