#pragma once
// Request records of the organisation Project routes (GitHub Projects V2) and their vocabulary:
// the order of a project list and the kind of item added. The enumerations read and write JSON
// as their texts and accept only a member's exact text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/github/requests/common.h"

namespace vaxo_server_plugins::github::requests {

// Field a project list is sorted by; the list routes use NUMBER when the request names none.
enum class OrderByField { CREATED_AT, NUMBER, TITLE, UPDATED_AT };
VAXO_ENUM(OrderByField, "Order by field.", {OrderByField::CREATED_AT, "created_at"}, {OrderByField::NUMBER, "number"},
          {OrderByField::TITLE, "title"}, {OrderByField::UPDATED_AT, "updated_at"});

// Direction of a project list; the list routes use DESC when the request names none.
enum class OrderByDirection { ASC, DESC };
VAXO_ENUM(OrderByDirection, "Order by direction.", {OrderByDirection::ASC, "asc"}, {OrderByDirection::DESC, "desc"});

// Kind of item added to a project; only its text leaves the route.
enum class ContentType { ISSUE, PULL_REQUEST };
VAXO_ENUM(ContentType, "Content type for project items.", {ContentType::ISSUE, "Issue"},
          {ContentType::PULL_REQUEST, "PullRequest"});

inline constexpr const char* ORGANIZATION_DESCRIPTION = "The organization that owns the project.";
inline constexpr const char* PROJECT_NUMBER_DESCRIPTION = "The number of the project.";

// The new value of a project field: a JSON string, integer, real number or null, kept as the
// JSON value it came as (a quoted "5" stays text, 2.0 stays a real number).
struct ProjectFieldValue {
  Json value;
  friend bool operator==(const ProjectFieldValue&, const ProjectFieldValue&) = default;
};

// The body of no route by itself: one project of an organisation, paged.
struct GithubProjectBaseRequest : handler::BaseRequestModel {
  std::string organization;
  std::int64_t number = 0;
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;
  std::optional<std::int64_t> page = DEFAULT_PAGE;
  std::optional<bool> force_new = false;

  VAXO_RECORD_DECL(GithubProjectBaseRequest, handler::BaseRequestModel, "Github Projects V2 Base Request.",
              VAXO_FIELD(organization, ORGANIZATION_DESCRIPTION),
              VAXO_FIELD(number, PROJECT_NUMBER_DESCRIPTION).required(),
              VAXO_FIELD(per_page, max_per_page_description("The number of items to return per page (max "))
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE),
              VAXO_FIELD(page, "The page number to return.").default_value(DEFAULT_PAGE).ge(1),
              VAXO_FIELD(force_new, "If True, forces a new query to the API and updates the cache.")
                  .default_value(false));
};

// "/list_project_items" (HTTP only). The date filters are ISO 8601 texts, kept as sent.
struct GithubListProjectCardsRequest : GithubProjectBaseRequest {
  std::optional<std::string> status;
  std::optional<std::string> type;
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  std::optional<bool> summarize = false;
  std::optional<StringList> callback_urls;
  std::optional<bool> waiting;

  VAXO_RECORD_DECL(GithubListProjectCardsRequest, GithubProjectBaseRequest, "Github List Project Cards Request Body.",
              VAXO_FIELD(status, "Status of the project item"), VAXO_FIELD(type, "Type of the project item"),
              VAXO_FIELD(created_at_from, "Filter item created at from (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)"),
              VAXO_FIELD(created_at_to, "Filter item created at to (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)"),
              VAXO_FIELD(updated_at_from, "Filter item updated at from (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)"),
              VAXO_FIELD(updated_at_to, "Filter item updated at to (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)"),
              VAXO_FIELD(summarize, "Whether to summarize the project items").default_value(false),
              VAXO_FIELD(callback_urls,
                         "List of callback URLs to receive the response. After the task is completed, the response "
                         "will be sent to the callback URLs as a POST request. If 'callback_urls' is provided, "
                         "'waiting' will be set to False.")
                  .validator(&validate_callback_urls_field),
              VAXO_FIELD(waiting, kWaitingDescription));

  void validate_after() const;
};

// "/list_projects". A missing or null order means NUMBER, DESC (the route fills them in).
struct GithubListProjectsRequest : handler::BaseRequestModel {
  std::string organization;
  std::optional<std::string> query;
  std::optional<bool> force_new = false;
  std::optional<OrderByField> order_by;
  std::optional<OrderByDirection> direction;
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;
  std::optional<std::int64_t> page = DEFAULT_PAGE;

  VAXO_RECORD_DECL(GithubListProjectsRequest, handler::BaseRequestModel, "Github List Projects Request Body.",
              VAXO_FIELD(organization, ORGANIZATION_DESCRIPTION), VAXO_FIELD(query, "Query to search for"),
              VAXO_FIELD(force_new, "If True, forces a new query to the API and updates the cache.")
                  .default_value(false),
              VAXO_FIELD(order_by,
                         "Sorts the results by the given field. Available fields: created_at, number, title, "
                         "updated_at.\n        If not provided, default to \"number\"."),
              VAXO_FIELD(direction,
                         "The direction in which to order the results by. Available directions: asc, desc.\n"
                         "        If not provided, default to \"desc\"."),
              VAXO_FIELD(per_page, per_page_description())
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE),
              VAXO_FIELD(page, "The page number to return.").default_value(DEFAULT_PAGE).ge(1));
};

// "/add_project_item".
struct GithubAddProjectItemRequest : handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::string repository;
  ContentType content_type = ContentType::ISSUE;
  std::int64_t content_number = 0;

  VAXO_RECORD_DECL(GithubAddProjectItemRequest, handler::BaseRequestModel, "Github Add Project Item Request Body.",
              VAXO_FIELD(organization, ORGANIZATION_DESCRIPTION),
              VAXO_FIELD(project_number, PROJECT_NUMBER_DESCRIPTION).required(),
              VAXO_FIELD(repository, "The repository that owns the issue or pull request."),
              VAXO_FIELD(content_type, "The type of item to add to the project. Must be either Issue or PullRequest.")
                  .required(),
              VAXO_FIELD(content_number, "The number of the Issue or Pull Request to add to the project item.")
                  .required());
};

// "/get_project_item".
struct GithubGetProjectItemRequest : handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::int64_t item_id = 0;
  std::optional<bool> force_new = false;

  VAXO_RECORD_DECL(GithubGetProjectItemRequest, handler::BaseRequestModel, "Github Get Project Item Request Body.",
              VAXO_FIELD(organization, ORGANIZATION_DESCRIPTION),
              VAXO_FIELD(project_number, PROJECT_NUMBER_DESCRIPTION).required(),
              VAXO_FIELD(item_id, "The unique identifier of the project item.").required(),
              VAXO_FIELD(force_new, "If True, forces a new query to the API and bypasses the cache.")
                  .default_value(false));
};

// One element of GithubUpdateProjectItemRequest.fields.
struct FieldUpdate : handler::BaseRequestModel {
  std::int64_t id = 0;
  ProjectFieldValue value;

  VAXO_RECORD_DECL(FieldUpdate, handler::BaseRequestModel, "Single field update for a project item.",
              VAXO_FIELD(id, "The ID of the project field to update (integer).").required(),
              VAXO_FIELD(value,
                         "The new value for the field. Can be: String (for text fields), Number (int or float for "
                         "number fields), None (to clear the field).")
                  .required());
};

// "/update_project_item": at least one field update.
struct GithubUpdateProjectItemRequest : handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::int64_t item_id = 0;
  std::vector<FieldUpdate> fields;

  VAXO_RECORD_DECL(GithubUpdateProjectItemRequest, handler::BaseRequestModel, "Github Update Project Item Request Body.",
              VAXO_FIELD(organization, ORGANIZATION_DESCRIPTION),
              VAXO_FIELD(project_number, PROJECT_NUMBER_DESCRIPTION).required(),
              VAXO_FIELD(item_id, "The unique identifier of the project item.").required(),
              VAXO_FIELD(fields,
                         "List of field updates. Each field contains an 'id' (integer) and 'value' (string | number | "
                         "null).")
                  .min_items(1));
};

// "/list_project_fields": paged by the two cursors.
struct GithubListProjectFieldsRequest : handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<bool> force_new = false;

  VAXO_RECORD_DECL(GithubListProjectFieldsRequest, handler::BaseRequestModel, "Github List Project Fields Request Body.",
              VAXO_FIELD(organization, ORGANIZATION_DESCRIPTION),
              VAXO_FIELD(project_number, PROJECT_NUMBER_DESCRIPTION).required().gt(0),
              VAXO_FIELD(per_page, max_per_page_description("Number of results per page (max "))
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE),
              VAXO_FIELD(before, "A cursor from Link header. If specified, searches for results before this cursor."),
              VAXO_FIELD(after, "A cursor from Link header. If specified, searches for results after this cursor."),
              VAXO_FIELD(force_new, "If true, bypass cache and fetch fresh data.").default_value(false));
};

}  // namespace vaxo_server_plugins::github::requests

namespace vaxo_model {

template <>
struct CustomCodec<vaxo_server_plugins::github::requests::ProjectFieldValue> {
  static constexpr const char* name = "Union[str, int, float, NoneType]";
  static Json schema();
  // A JSON string, integer, real number or null; anything else is refused.
  static bool parse(const Json& in, vaxo_server_plugins::github::requests::ProjectFieldValue& out, ParseContext& ctx);
  static Json dump(const vaxo_server_plugins::github::requests::ProjectFieldValue& v) { return v.value; }
};

}  // namespace vaxo_model
