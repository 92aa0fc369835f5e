#pragma once
// Twitter Exception.
#include <optional>
#include <string>

#include "vaxo_http/errors.h"

namespace vaxo_server_plugins::twitter::exception {

// Exception raised when Twitter API returns an error. The message is "Invalid Twitter API
// response: " followed by `validation_message`, unchanged. Its status is the one rule's for X's
// failure (vaxo_http/errors.h: X's 404 passed on, its 401 and 403 as 403, its 5xx as 502, a
// time-out 504, with a 429's Retry-After), 400 for arguments refused before anything was sent.
class TwitterException : public vaxo_http::OutsideServiceError {
 public:
  static constexpr const char* MESSAGE_PREFIX = "Invalid Twitter API response: ";

  explicit TwitterException(const std::string& validation_message, int status = 400, int x_status = 0,
                            std::optional<std::string> retry_after = std::nullopt)
      : vaxo_http::OutsideServiceError(MESSAGE_PREFIX + validation_message, status, x_status, std::move(retry_after)) {}
};

}  // namespace vaxo_server_plugins::twitter::exception
