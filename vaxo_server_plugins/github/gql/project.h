#pragma once
// GitHub Projects in GraphQL answers: a project, a project item with its custom-field values
// (four kinds, each keeping its kind through dump and rebuild), and the fragment texts that
// select them.
#include "vaxo_server_plugins/github/record.h"
#include "vaxo_server_plugins/github/timestamp.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo_server_plugins::github::gql::project {

using Json = vaxo_core::Json;

inline constexpr std::string_view PROJECT_FRAGMENT = R"(
    fragment ProjectFragment on ProjectV2 {
        id
        number
        title
        url
    }
)";

// With the item's content (the project-items listing reads it).
inline constexpr std::string_view PROJECT_ITEM_FRAGMENT = R"(
    fragment ProjectItemFragment on ProjectV2Item {
        id
        type
        createdAt
        updatedAt
        fieldValues(first: 30) {
            nodes {
                ... on ProjectV2ItemFieldSingleSelectValue {
                    name
                    optionId
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldTextValue {
                    text
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldDateValue {
                    date
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldNumberValue {
                    number
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
            }
        }
        content {
            ... on DraftIssue {
                title
                body
                assignees(first: 10) {
                    nodes {
                        login
                    }
                }
            }
            ... on Issue {
                title
                body
                number
                issueState: state
                url
                labels(first: 10) {
                    nodes {
                        name
                    }
                }
                assignees(first: 10) {
                    nodes {
                        login
                    }
                }
                milestone {
                    title
                }
                repository {
                    name
                }
            }
            ... on PullRequest {
                title
                body
                number
                prState: state
                url
                labels(first: 10) {
                    nodes {
                        name
                    }
                }
                assignees(first: 10) {
                    nodes {
                        login
                    }
                }
                milestone {
                    title
                }
                repository {
                    name
                }
            }
        }
    }
)";

// The same fragment name without the content, character for character the same up to the end of
// the field values (the issue and pull-request documents carry this one).
inline constexpr std::string_view CONTENTLESS_PROJECT_ITEM_FRAGMENT = R"(
    fragment ProjectItemFragment on ProjectV2Item {
        id
        type
        createdAt
        updatedAt
        fieldValues(first: 30) {
            nodes {
                ... on ProjectV2ItemFieldSingleSelectValue {
                    name
                    optionId
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldTextValue {
                    text
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldDateValue {
                    date
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldNumberValue {
                    number
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
            }
        }
    }
)";

struct GQLProjectBasic : ::vaxo_server_plugins::github::GithubRecord {
  std::string id;
  std::int64_t number = 0;
  std::string title;
  std::string url;
  VAXO_RECORD_DECL(GQLProjectBasic, vaxo_model::Record, "Basic project model.", VAXO_FIELD(id, "The ID of the project"),
              VAXO_FIELD(number, "The number of the project"), VAXO_FIELD(title, "The title of the project"),
              VAXO_FIELD(url, "The URL of the project"));
  friend bool operator==(const GQLProjectBasic&, const GQLProjectBasic&) = default;

  // The field map of a ProjectV2 node (a missing key gives null); null for a node not set.
  static Json field_map(const Json& data);
  static std::optional<GQLProjectBasic> from_dict(const Json& data);
};

struct GQLProjectItemFieldSingleSelectValue : ::vaxo_server_plugins::github::GithubRecord {
  static constexpr std::string_view FIELD_TYPE = "single_select";
  std::string name;
  std::optional<std::string> value;
  vaxo_model::Literal<"single_select"> field_type;
  std::string option_id;
  VAXO_RECORD_DECL(GQLProjectItemFieldSingleSelectValue, vaxo_model::Record, "Single select field value.",
              VAXO_FIELD(name, "The name of the field"), VAXO_FIELD(value, "The value of the field"),
              VAXO_FIELD(field_type, "Single select field value"), VAXO_FIELD(option_id, "The ID of the option"));
  friend bool operator==(const GQLProjectItemFieldSingleSelectValue&,
                         const GQLProjectItemFieldSingleSelectValue&) = default;
};

struct GQLProjectItemFieldTextValue : ::vaxo_server_plugins::github::GithubRecord {
  static constexpr std::string_view FIELD_TYPE = "text";
  std::string name;
  std::optional<std::string> value;
  vaxo_model::Literal<"text"> field_type;
  VAXO_RECORD_DECL(GQLProjectItemFieldTextValue, vaxo_model::Record, "Text field value.",
              VAXO_FIELD(name, "The name of the field"), VAXO_FIELD(value, "The value of the field"),
              VAXO_FIELD(field_type, "Text field value"));
  friend bool operator==(const GQLProjectItemFieldTextValue&, const GQLProjectItemFieldTextValue&) = default;
};

struct GQLProjectItemFieldDateValue : ::vaxo_server_plugins::github::GithubRecord {
  static constexpr std::string_view FIELD_TYPE = "date";
  std::string name;
  std::optional<vaxo_core::DateTime> value;
  vaxo_model::Literal<"date"> field_type;
  VAXO_RECORD_DECL(GQLProjectItemFieldDateValue, vaxo_model::Record, "Date field value.",
              VAXO_FIELD(name, "The name of the field"), VAXO_FIELD(value, "The value of the field"),
              VAXO_FIELD(field_type, "Date field value"));
  friend bool operator==(const GQLProjectItemFieldDateValue&, const GQLProjectItemFieldDateValue&) = default;
};

struct GQLProjectItemFieldNumberValue : ::vaxo_server_plugins::github::GithubRecord {
  static constexpr std::string_view FIELD_TYPE = "number";
  std::string name;
  std::optional<double> value;
  vaxo_model::Literal<"number"> field_type;
  VAXO_RECORD_DECL(GQLProjectItemFieldNumberValue, vaxo_model::Record, "Number field value.",
              VAXO_FIELD(name, "The name of the field"), VAXO_FIELD(value, "The value of the field"),
              VAXO_FIELD(field_type, "Number field value"));
  friend bool operator==(const GQLProjectItemFieldNumberValue&, const GQLProjectItemFieldNumberValue&) = default;
};

// Project item field value model: one of the four kinds, chosen by "field_type" when read from
// JSON; each value keeps its kind (name, value, field_type and, for single select, option_id).
using GQLProjectItemFieldValue =
    vaxo_model::TaggedUnion<"field_type", GQLProjectItemFieldSingleSelectValue, GQLProjectItemFieldTextValue,
                            GQLProjectItemFieldDateValue, GQLProjectItemFieldNumberValue>;

// The name of any kind of field value.
const std::string& field_value_name(const GQLProjectItemFieldValue& value);

struct GQLProjectItemBasic : ::vaxo_server_plugins::github::GithubRecord {
  std::string id;
  std::string type;
  vaxo_core::DateTime created_at;
  vaxo_core::DateTime updated_at;
  std::vector<GQLProjectItemFieldValue> field_values;
  VAXO_RECORD_DECL(GQLProjectItemBasic, vaxo_model::Record, "Basic project item model.",
              VAXO_FIELD(id, "The ID of the project item"), VAXO_FIELD(type, "The type of the project item"),
              VAXO_FIELD(created_at, "The date and time the project item was created"),
              VAXO_FIELD(updated_at, "The date and time the project item was updated"),
              VAXO_FIELD(field_values, "The field values of the project item"));
  friend bool operator==(const GQLProjectItemBasic&, const GQLProjectItemBasic&) = default;

  // The field map of a ProjectV2Item node: id, type, the two dates (GitHub's text) and the field
  // values, one per node that has a field name and one of optionId, text, date or number (tested
  // in that order); other nodes are skipped. Null for a node not set.
  static Json field_map(const Json& data);
  static std::optional<GQLProjectItemBasic> from_dict(const Json& data);
};

}  // namespace vaxo_server_plugins::github::gql::project
