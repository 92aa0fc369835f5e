#pragma once
// Repository GQL record and fragment: a repository reduced to its name and its owner's login.
#include "vaxo_server_plugins/github/gql/fragments/base.h"

#include <string_view>

namespace vaxo_server_plugins::github::gql::fragments {

inline constexpr std::string_view REPOSITORY_FRAGMENT = R"(
    fragment RepositoryFragment on Repository {
        name
        owner {
            login
        }
    }
)";

struct GQLRepository : GQLBaseModel<GQLRepository> {
  std::string name;
  std::string owner;
  VAXO_RECORD_DECL(GQLRepository, vaxo_model::Record, "Repository model.",
              VAXO_FIELD(name, "The name of the repository"), VAXO_FIELD(owner, "The owner of the repository"));
  friend bool operator==(const GQLRepository&, const GQLRepository&) = default;

  // name and owner.login; throws std::invalid_argument when owner is absent or not an object.
  static Json mapping(const Json& data);
};

}  // namespace vaxo_server_plugins::github::gql::fragments
