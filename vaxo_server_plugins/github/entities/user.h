#pragma once
// People in GitHub's REST answers: account summaries, repository permissions, collaborators and
// the git identities written into commits. Plain records: fields hold GitHub's JSON values
// unchanged.
#include "vaxo_server_plugins/github/entities/plain_record.h"

namespace vaxo_server_plugins::github::entities {

// A Git user with basic information used in commits.
struct GitUser {
  vaxo_core::DateTime date;
  Json name = nullptr;
  Json email = nullptr;

  VAXO_PLAIN_FIELDS(GitUser, VAXO_PLAIN_FIELD(date), VAXO_PLAIN_FIELD(name), VAXO_PLAIN_FIELD(email));
  friend bool operator==(const GitUser&, const GitUser&) = default;
};

// A GitHub user.
struct SimpleUser {
  Json name = nullptr;
  Json email = nullptr;
  Json login = "";
  Json id = 0;
  Json node_id = "";
  Json avatar_url = "";
  Json gravatar_id = nullptr;
  Json url = "";
  Json html_url = "";
  Json followers_url = "";
  Json following_url = "";
  Json gists_url = "";
  Json starred_url = "";
  Json subscriptions_url = "";
  Json organizations_url = "";
  Json repos_url = "";
  Json events_url = "";
  Json received_events_url = "";
  Json type = "";
  Json site_admin = false;
  Json starred_at = nullptr;
  Json user_view_type = nullptr;

  VAXO_PLAIN_FIELDS(SimpleUser, VAXO_PLAIN_FIELD(name), VAXO_PLAIN_FIELD(email), VAXO_PLAIN_FIELD(login),
                    VAXO_PLAIN_FIELD(id), VAXO_PLAIN_FIELD(node_id), VAXO_PLAIN_FIELD(avatar_url),
                    VAXO_PLAIN_FIELD(gravatar_id), VAXO_PLAIN_FIELD(url), VAXO_PLAIN_FIELD(html_url),
                    VAXO_PLAIN_FIELD(followers_url), VAXO_PLAIN_FIELD(following_url),
                    VAXO_PLAIN_FIELD(gists_url), VAXO_PLAIN_FIELD(starred_url),
                    VAXO_PLAIN_FIELD(subscriptions_url), VAXO_PLAIN_FIELD(organizations_url),
                    VAXO_PLAIN_FIELD(repos_url), VAXO_PLAIN_FIELD(events_url),
                    VAXO_PLAIN_FIELD(received_events_url), VAXO_PLAIN_FIELD(type),
                    VAXO_PLAIN_FIELD(site_admin), VAXO_PLAIN_FIELD(starred_at),
                    VAXO_PLAIN_FIELD(user_view_type));
  friend bool operator==(const SimpleUser&, const SimpleUser&) = default;

  // The members of `data` that are fields, unchanged; every other member dropped, every absent
  // field defaulted. Throws std::invalid_argument when `data` is no JSON object.
  static SimpleUser from_dict(const Json& data);
};

// Repository permissions for a collaborator.
struct Permissions {
  Json pull;
  Json push;
  Json admin;
  Json triage = nullptr;
  Json maintain = nullptr;

  VAXO_PLAIN_FIELDS(Permissions, VAXO_PLAIN_FIELD(pull), VAXO_PLAIN_FIELD(push), VAXO_PLAIN_FIELD(admin),
                    VAXO_PLAIN_FIELD(triage), VAXO_PLAIN_FIELD(maintain));
  friend bool operator==(const Permissions&, const Permissions&) = default;

  // As SimpleUser::from_dict; "pull", "push" and "admin" are required (a null is kept).
  static Permissions from_dict(const Json& data);
};

// A GitHub repository collaborator.
struct Collaborator : SimpleUser {
  Json role_name = "";
  std::optional<Permissions> permissions;

  static constexpr auto plain_fields() {
    using Self = Collaborator;
    return std::tuple_cat(SimpleUser::plain_fields(),
                          std::make_tuple(VAXO_PLAIN_FIELD(role_name), VAXO_PLAIN_FIELD(permissions)));
  }
  friend bool operator==(const Collaborator&, const Collaborator&) = default;

  // The account fields as SimpleUser::from_dict, "role_name" ("" when absent) and "permissions"
  // through Permissions::from_dict (null when absent; a null or incomplete one throws).
  static Collaborator from_dict(const Json& data);
};

}  // namespace vaxo_server_plugins::github::entities
