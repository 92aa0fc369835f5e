#pragma once
// The error of a GitHub GraphQL result that carries errors.
#include <string>

#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::github::gql {

// Exception for GraphQL errors: status 400, the result's errors as {"details": [...]} in
// extra_info().
class GraphQLError : public vaxo_core::VaxoException {
 public:
  explicit GraphQLError(const std::string& message, nlohmann::ordered_json extra_dict = nullptr)
      : vaxo_core::VaxoException(message, 400, std::move(extra_dict)) {}
};

}  // namespace vaxo_server_plugins::github::gql
