#pragma once
// A part of the host itself (Redis, the store) that cannot be used. The message names it and
// its address, for the log; an answer says only kServiceUnavailableText, as any caller, one
// with no credential included, may get it, with "Retry-After: kInfrastructureRetryAfterSeconds"
// (HTTP 503, and the MCP endpoints' JSON-RPC error answered 503).
#include "vaxo_core/exceptions.h"

namespace vaxo_core {

class InfrastructureError : public ServiceUnavailableError {
 public:
  using ServiceUnavailableError::ServiceUnavailableError;
};

inline constexpr const char* kServiceUnavailableText = "The service is unavailable; try again later";
// The wait an answer asks for: the longest back-off between two attempts to reach the store or
// Redis again, so that a caller who waits that long finds the next attempt made.
inline constexpr int kInfrastructureRetryAfterSeconds = 5;

}  // namespace vaxo_core
