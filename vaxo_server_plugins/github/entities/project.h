#pragma once
// GitHub Projects records: the issue, pull request or draft issue behind a project item, project
// items with their typed custom-field values (cached as the JSON text of their dumps), and one
// page of an organisation's projects.
#include "vaxo_server_plugins/github/gql/project.h"

namespace vaxo_server_plugins::github::entities {

struct Content : ::vaxo_server_plugins::github::GithubRecord {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::int64_t> number;
  std::optional<std::string> state;
  std::optional<std::string> url;
  std::vector<std::string> labels;
  std::vector<std::string> assignees;
  std::optional<std::string> milestone;
  std::optional<std::string> repository;
  VAXO_RECORD_DECL(Content, vaxo_model::Record, "Content of a project item.",
              VAXO_FIELD(title, "Title of the project item"), VAXO_FIELD(body, "Body of the project item"),
              VAXO_FIELD(number, "Number of the project item"), VAXO_FIELD(state, "State of the project item"),
              VAXO_FIELD(url, "URL of the project item"),
              VAXO_FIELD(labels, "Labels of the project item").default_value({}),
              VAXO_FIELD(assignees, "Assignees of the project item").default_value({}),
              VAXO_FIELD(milestone, "Milestone of the project item"),
              VAXO_FIELD(repository, "Repository of the project item"));
  friend bool operator==(const Content&, const Content&) = default;

  // From the content of a GraphQL project-item node (null or {} gives title "" alone). Throws
  // std::invalid_argument for a malformed labels or assignees connection and
  // vaxo_model::ValidationError for a value that does not fit.
  static Content from_github(const vaxo_core::Json& data);
  // From the dumped form; absent lists (or null) give empty lists.
  static Content from_dict(const vaxo_core::Json& data);
};

struct ProjectItem : ::vaxo_server_plugins::github::GithubRecord {
  std::string id;
  std::string type;
  std::string title;
  std::string status;
  Content content;
  std::vector<gql::project::GQLProjectItemFieldValue> field_values;
  std::string created_at;
  std::string updated_at;
  VAXO_RECORD_DECL(ProjectItem, vaxo_model::Record, "Project item.", VAXO_FIELD(id, "ID of the project item"),
              VAXO_FIELD(type, "Type of the project item"), VAXO_FIELD(title, "Title of the project item"),
              VAXO_FIELD(status, "Status of the project item"), VAXO_FIELD(content, "Content of the project item"),
              VAXO_FIELD(field_values, "Custom Fields of the project item"),
              VAXO_FIELD(created_at, "Created at of the project item"),
              VAXO_FIELD(updated_at, "Updated at of the project item"));
  friend bool operator==(const ProjectItem&, const ProjectItem&) = default;

  // From one project-item node selected by PROJECT_ITEM_FRAGMENT: title and status from the
  // values named "Title" and "Status", every value kept with its kind. Throws
  // vaxo_model::ValidationError (a null option id, a non-number number, a null id...).
  static ProjectItem from_github(const vaxo_core::Json& data);
  // From the dumped form. Number entries that cannot be read and entries of an unknown kind are
  // logged at warning level and left out; other failures throw.
  static ProjectItem from_dict(const vaxo_core::Json& data);
  // The dumped form with `options`; "field_values" is always present, each value with all the
  // fields of its kind and dates as ISO 8601 text.
  vaxo_core::Json model_dump(const vaxo_model::DumpOptions& options = {}) const;
};

struct Project : ::vaxo_server_plugins::github::GithubRecord {
  std::int64_t number = 0;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  std::string owner;
  std::optional<std::string> creator;
  bool is_public = false;
  std::string created_at;
  std::string updated_at;
  VAXO_RECORD_DECL(Project, vaxo_model::Record, "GitHub Project V2 representation.", VAXO_FIELD(number, "Project number"),
              VAXO_FIELD(title, "Project title"), VAXO_FIELD(description, "Project description"),
              VAXO_FIELD(state, "State of the project"), VAXO_FIELD(owner, "Project owner"),
              VAXO_FIELD(creator, "Project creator"),
              ::vaxo_model::field("public", &Self::is_public, "Whether the project is public").default_value(false),
              VAXO_FIELD(created_at, "Created at of the project"), VAXO_FIELD(updated_at, "Updated at of the project"));
  friend bool operator==(const Project&, const Project&) = default;
};

struct ProjectListMeta : ::vaxo_server_plugins::github::GithubRecord {
  std::int64_t page = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;
  std::int64_t total_page = 0;
  bool has_next = false;
  bool has_prev = false;
  VAXO_RECORD_DECL(ProjectListMeta, vaxo_model::Record, "Metadata for project list response.",
              VAXO_FIELD(page, "Page number").default_value(0), VAXO_FIELD(limit, "Limit number").default_value(0),
              VAXO_FIELD(total, "Total count of projects").default_value(0),
              VAXO_FIELD(total_page, "Total number of pages").default_value(0),
              VAXO_FIELD(has_next, "Whether there is a next page").default_value(false),
              VAXO_FIELD(has_prev, "Whether there is a previous page").default_value(false));
  friend bool operator==(const ProjectListMeta&, const ProjectListMeta&) = default;
};

struct ProjectListResponse : ::vaxo_server_plugins::github::GithubRecord {
  std::vector<Project> data;
  ProjectListMeta meta;
  VAXO_RECORD_DECL(ProjectListResponse, vaxo_model::Record, "Response model for project list queries.",
              VAXO_FIELD(data, "List of formatted projects").default_value({}), VAXO_FIELD(meta, "Response metadata"));
  friend bool operator==(const ProjectListResponse&, const ProjectListResponse&) = default;

  // One page of GitHub's project objects (in the order given): entries that are not set, or lack
  // "number" or "title", are left out; the page is cut in memory and never reads outside the
  // list. Throws std::invalid_argument for a `data` that is no list or an entry that is no
  // object, vaxo_model::ValidationError for a project whose values do not fit.
  static ProjectListResponse from_dict(const vaxo_core::Json& data, std::int64_t per_page, std::int64_t page = 1);
};

}  // namespace vaxo_server_plugins::github::entities
