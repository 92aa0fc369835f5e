#pragma once
// Checking of GraphQL documents before they are sent: the executable-document syntax, and the
// rules that need no schema (each fragment defined once, every spread defined, no fragment
// unused, every variable declared by its operation). Validation against GitHub's schema is
// GitHub's, whose errors come back in the result.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vaxo_server_plugins::github::gql {

// A document that does not parse: "Syntax Error: <what> (line L, column C)".
class GraphQLSyntaxError : public std::runtime_error {
 public:
  GraphQLSyntaxError(const std::string& message, std::size_t line, std::size_t column)
      : std::runtime_error(message), line_(line), column_(column) {}
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::size_t line_;
  std::size_t column_;
};

// A document that parses but breaks one of the rules above; the message names the fragment or
// variable.
class GraphQLValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses and checks `document`; throws GraphQLSyntaxError or GraphQLValidationError.
void check_graphql_document(std::string_view document);

}  // namespace vaxo_server_plugins::github::gql
