#pragma once
// An organisation's GraphQL node id from its login, the value by which GitHub's GraphQL API
// restricts a user's contributions to that organisation. Kept in the host cache without a
// lifetime: each organisation is looked up on GitHub once while the entry lives.
//
//   std::string id = get_organization_node_id_from_name(auth, cache, "acme");  // "O_kgDO..."
#include <string>

#include "vaxo_core/cache_service.h"
#include "vaxo_server_plugins/auth/scheme.h"

namespace vaxo_server_plugins::github::helper {

// The organisation's node id (GitHub's next global id format, asked for with the header
// "X-Github-Next-Global-ID: 1"). A non-empty entry under build_key("github", "organization",
// "id", organization_name) answers without a request; otherwise one GraphQL query, whose
// document is the same for every name (the name travels only in the variables), and the id is
// stored under that key without lifetime.
// Throws GraphQLError when GitHub answers errors, vaxo_core::VaxoException (502) when the answer
// holds no organisation id, and transport errors as query_github_gql throws them; nothing is
// cached then.
std::string get_organization_node_id_from_name(const auth::AuthenticationScheme& auth_scheme,
                                               vaxo_core::CacheService& cache_service,
                                               const std::string& organization_name);

}  // namespace vaxo_server_plugins::github::helper
