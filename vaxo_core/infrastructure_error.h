#pragma once
// A part of the host itself (Redis, the store) that cannot be used. The message names it and
// its address, for the log; an answer says only kServiceUnavailableText, as any caller, one
// with no credential included, may get it.
#include "vaxo_core/exceptions.h"

namespace vaxo_core {

class InfrastructureError : public ServiceUnavailableError {
 public:
  using ServiceUnavailableError::ServiceUnavailableError;
};

inline constexpr const char* kServiceUnavailableText = "The service is unavailable; try again later";

}  // namespace vaxo_core
