#pragma once
// A failure of a part this server stands on (Redis, the store, the identity provider out of
// reach), as the MCP endpoint and the OAuth routes answer it. What decides is the failure's
// type alone: vaxo_core::ServiceUnavailableError, of which vaxo_core::InfrastructureError is
// one. Such a failure is never the caller's: it is answered 503 with Retry-After in each
// endpoint's own protocol (a JSON-RPC error, an OAuth error, an error redirected to the client,
// a page), never 401 or another 4xx that would make a client drop its registration or tokens,
// and never a tool's error result (isError). Its message may name an address or a setting: it
// goes to the log, the answer says only vaxo_core::kServiceUnavailableText.
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_web/response.h"

namespace vaxo_mcp {

// The failure type every endpoint reads (see above).
using UnavailableError = vaxo_core::ServiceUnavailableError;

// Seconds a caller is asked to wait before it tries again, as the HTTP routes ask.
inline constexpr int kUnavailableRetryAfterSeconds = vaxo_core::kInfrastructureRetryAfterSeconds;

// The JSON-RPC error code of such an answer.
inline constexpr int kServiceUnavailable = -32000;

// Logs, as an error, that `what` ("Token request", "MCP bearer check") could not be served
// because of `cause` (its text clipped to a few hundred bytes).
void log_unavailable(std::string_view what, const std::exception& cause);

// `response` with "Retry-After: kUnavailableRetryAfterSeconds".
vaxo_web::Response retry_later(vaxo_web::Response response);

// Whether an upstream identity provider's status (not 2xx) refuses what it was asked (a 4xx
// other than 408 and 429: the token or grant is bad) rather than saying that it cannot answer
// now (408, 429, 5xx, anything else), which is an UnavailableError.
bool upstream_refused(int status);

// The JSON-RPC error to `id` for a request the host failed to serve (logs `failure`); one
// message of a batch answers so.
nlohmann::ordered_json unavailable_error(const nlohmann::ordered_json& id, const vaxo_core::InfrastructureError& failure);
// The same as the HTTP answer: 503 with Retry-After.
vaxo_web::Response unavailable_response(const nlohmann::ordered_json& id, const vaxo_core::InfrastructureError& failure);
// Makes `answer` (a JSON-RPC error made by unavailable_error) the HTTP answer: 503, Retry-After.
void answer_unavailable(vaxo_web::Response& answer);

}  // namespace vaxo_mcp
