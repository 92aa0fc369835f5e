#pragma once
// What the GitHub GraphQL code shares: the order enumerations of the issue and pull-request
// lists, the paging arguments written into a document, GitHub's UTC date-time text, and the
// check that turns a result's errors into GraphQLError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vaxo_core/json.h"
#include "vaxo_model/model.h"

namespace vaxo_server_plugins::github::gql {

using vaxo_core::Json;

// Direction of GitHub's IssueOrder input.
enum class GQLDirection { ASC, DESC };
VAXO_ENUM(GQLDirection, "Direction for ordering results.", {GQLDirection::ASC, "ASC"}, {GQLDirection::DESC, "DESC"});

// Field of GitHub's IssueOrder input (issues and pull requests).
enum class GQLIssueOrderBy { CREATED_AT, UPDATED_AT, COMMENTS };
VAXO_ENUM(GQLIssueOrderBy, "Issue order by model.", {GQLIssueOrderBy::CREATED_AT, "CREATED_AT"},
          {GQLIssueOrderBy::UPDATED_AT, "UPDATED_AT"}, {GQLIssueOrderBy::COMMENTS, "COMMENTS"});

// The text as a GraphQL string value: between double quotes, with '"' and '\' escaped and
// control characters in GraphQL's escape forms.
std::string graphql_string_value(std::string_view text);

// Paging arguments of a connection, always starting with ", ": ", first: N" or ", last: N",
// then ", after: "cursor"" (forwards) or ", before: "cursor"" (backwards) for a non-empty cursor.
std::string construct_page_query(bool from_last, std::int64_t per_page, const std::optional<std::string>& cursor);

// The date ("YYYY-MM-DD") or ISO 8601 date-time as UTC "YYYY-MM-DDTHH:MM:SSZ": a value without
// zone is taken as UTC, others are converted; fractions of a second are dropped. Throws
// std::invalid_argument: the reader's own error for a malformed date or "...Z" text, else
// "Unsupported datetime format: <text>" (the reading failure nested).
std::string to_datetime_string(std::string_view date_time);

// Throws GraphQLError("Errors occurred while executing the query.", {"details": [{"message",
// "extensions"}...]}) when the execution result's "errors" is a non-empty list.
void handle_graphql_error(const Json& response);

}  // namespace vaxo_server_plugins::github::gql
