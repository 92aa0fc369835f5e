#pragma once
// Twitter Exception.
#include <string>

#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::twitter::exception {

// Exception raised when Twitter API returns an error. Always status 400; the message is
// "Invalid Twitter API response: " followed by `validation_message`, unchanged.
class TwitterException : public vaxo_core::VaxoException {
 public:
  static constexpr const char* MESSAGE_PREFIX = "Invalid Twitter API response: ";

  explicit TwitterException(const std::string& validation_message)
      : vaxo_core::VaxoException(MESSAGE_PREFIX + validation_message, 400) {}
};

}  // namespace vaxo_server_plugins::twitter::exception
