#pragma once
// Reads of one repository over GitHub's REST API (commits, collaborators, releases,
// languages), the collaborator filters, and an organisation's member logins kept in the host
// cache per caller.
//
//   auto [commits, meta] = get_repository_commits("acme", "api", auth, {.author = "octocat"});
//   auto logins = get_organization_members(auth, cache, "acme");
//
// The paged reads send their filters in a fixed order, drop the ones not given (an empty text
// is sent as given), hold the page size within 1..100 and add the page meta of
// helper/pagination.h. Owner and repository name each become one path segment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/json.h"
#include "vaxo_model/codec.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/entities/commit.h"
#include "vaxo_server_plugins/github/entities/release.h"
#include "vaxo_server_plugins/github/entities/user.h"

namespace vaxo_server_plugins::github::helper {

using vaxo_core::Json;

// Which collaborators a listing holds: the texts "outside", "direct" and "all".
enum class GithubCollaboratorAffiliation { OUTSIDE, DIRECT, ALL };
VAXO_ENUM(GithubCollaboratorAffiliation, "Github Collaborator Affiliation.",
          {GithubCollaboratorAffiliation::OUTSIDE, "outside"}, {GithubCollaboratorAffiliation::DIRECT, "direct"},
          {GithubCollaboratorAffiliation::ALL, "all"});

// The permission a listed collaborator must hold.
enum class GithubCollaboratorPermission { PULL, TRIAGE, PUSH, MAINTAIN, ADMIN };
VAXO_ENUM(GithubCollaboratorPermission, "Github Collaborator Permissions.",
          {GithubCollaboratorPermission::PULL, "pull"}, {GithubCollaboratorPermission::TRIAGE, "triage"},
          {GithubCollaboratorPermission::PUSH, "push"}, {GithubCollaboratorPermission::MAINTAIN, "maintain"},
          {GithubCollaboratorPermission::ADMIN, "admin"});

// Seconds an organisation's member list stays in the host cache.
inline constexpr long long MEMBERS_CACHE_TTL = 86400;

// A page of records with its page meta {"page", "limit", "total", "total_page", "has_next",
// "has_prev"}.
template <class Record>
using RecordPage = std::pair<std::vector<Record>, Json>;

struct GetRepositoryCommitsOptions {
  std::optional<std::string> sha;     // SHA or branch to start listing from
  std::optional<std::string> path;    // only commits touching this file path
  std::optional<std::string> author;  // GitHub login or e-mail address of the author
  std::optional<std::string> since;   // ISO 8601; passed on as written
  std::optional<std::string> until;   // ISO 8601; passed on as written
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;
};

struct GetRepositoryCollaboratorsOptions {
  std::optional<GithubCollaboratorAffiliation> affiliation;
  std::optional<GithubCollaboratorPermission> permission;
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;
};

// The logins of the organisation's members, in GitHub's order. Served from the host cache
// (key "github", "organization", "members", organisation, token digest) when present, else
// read to the end with a REST client made from the caller's token and stored for
// MEMBERS_CACHE_TTL seconds. Throws client::GithubRequestError / GithubListingError and the
// transport's errors (nothing is cached then), the cache's errors, and the JSON reader's
// error for a cached value that is no JSON list of texts.
std::vector<std::string> get_organization_members(const auth::AuthenticationScheme& auth_scheme,
                                                  vaxo_core::CacheService& cache_service,
                                                  const std::string& organization);

// GET repos/{owner}/{repo}/commits with the query sha, path, author, since, until, per_page,
// page. Throws what send_request_to_github and create_github_pagination_meta throw,
// vaxo_core::ValueError for an answer that is no list, and std::invalid_argument for a commit
// that Commit::from_dict cannot read.
RecordPage<entities::Commit> get_repository_commits(std::string_view owner, std::string_view repo,
                                                    const auth::AuthenticationScheme& auth_scheme,
                                                    const GetRepositoryCommitsOptions& options = {});

// GET repos/{owner}/{repo}/collaborators with the query affiliation, permission, per_page,
// page. Throws as get_repository_commits.
RecordPage<entities::Collaborator> get_repository_collaborators(
    std::string_view owner, std::string_view repo, const auth::AuthenticationScheme& auth_scheme,
    const GetRepositoryCollaboratorsOptions& options = {});

// GET repos/{owner}/{repo}/releases with the query per_page, page. Throws as
// get_repository_commits.
RecordPage<entities::Release> get_repository_releases(std::string_view owner, std::string_view repo,
                                                      const auth::AuthenticationScheme& auth_scheme,
                                                      std::optional<std::int64_t> per_page = std::nullopt,
                                                      std::optional<std::int64_t> page = std::nullopt);

// GET repos/{owner}/{repo}/languages: GitHub's map from language to bytes, unchanged. Throws
// what send_request_to_github throws.
Json get_repository_languages(std::string_view owner, std::string_view repo,
                              const auth::AuthenticationScheme& auth_scheme);

}  // namespace vaxo_server_plugins::github::helper
