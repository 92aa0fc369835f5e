#pragma once
// A response filter met a field value of the wrong kind (a number where a "string" filter tests,
// a text where a number filter tests, ...). That is the caller's mistake, so it answers 400 with
// the message "Field value <value> is not a string|number|date".
#include <string>

#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::common::filter {

class FilterValueError : public vaxo_core::VaxoException {
 public:
  explicit FilterValueError(const std::string& message) : vaxo_core::VaxoException(message, 400) {}
};

}  // namespace vaxo_server_plugins::common::filter
