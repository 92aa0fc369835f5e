#pragma once
// GitHub's statistics of a repository's contributors: one contributor with their weeks.
#include "vaxo_server_plugins/github/entities/user.h"

namespace vaxo_server_plugins::github::entities {

// A week of contributor activity.
struct ContributorWeek {
  Json w;
  Json a;
  Json d;
  Json c;
  VAXO_PLAIN_FIELDS(ContributorWeek, VAXO_PLAIN_FIELD(w), VAXO_PLAIN_FIELD(a), VAXO_PLAIN_FIELD(d), VAXO_PLAIN_FIELD(c));
  friend bool operator==(const ContributorWeek&, const ContributorWeek&) = default;

  // Create a ContributorWeek instance from a dictionary holding exactly "w", "a", "d" and "c".
  // Throws std::invalid_argument naming a missing or an unexpected member.
  static ContributorWeek from_dict(const Json& data);
};

// A GitHub repository contributor with activity statistics.
struct Contributor {
  std::optional<SimpleUser> author;
  Json total;
  std::vector<ContributorWeek> weeks;
  VAXO_PLAIN_FIELDS(Contributor, VAXO_PLAIN_FIELD(author), VAXO_PLAIN_FIELD(total), VAXO_PLAIN_FIELD(weeks));
  friend bool operator==(const Contributor&, const Contributor&) = default;

  // Create a Contributor instance from a dictionary: "author" (null when missing or empty),
  // "weeks" (required, read first) and "total" (required). Throws std::invalid_argument.
  static Contributor from_dict(const Json& data);
};

}  // namespace vaxo_server_plugins::github::entities
