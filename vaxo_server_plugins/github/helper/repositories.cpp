#include "vaxo_server_plugins/github/helper/repositories.h"

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/helper/pagination.h"
#include "vaxo_server_plugins/github/helper/query.h"

namespace vaxo_server_plugins::github::helper {

namespace {

// One page of the list at `path`: its records, in GitHub's order, and its page meta.
template <class Record>
RecordPage<Record> read_page(const std::string& path, const Json& query, const auth::AuthenticationScheme& auth_scheme) {
  const auto answer = send_request_to_github(auth_scheme, path, query, Json::object());
  if (!answer.data.is_array()) throw vaxo_core::ValueError("GitHub answered no list for " + path);
  std::vector<Record> records;
  records.reserve(answer.data.size());
  for (const auto& item : answer.data) records.push_back(Record::from_dict(item));
  Json meta = create_github_pagination_meta(answer.pages, query.at("per_page").get<std::int64_t>(),
                                            query.at("page").get<std::int64_t>(),
                                            static_cast<std::int64_t>(answer.data.size()), path, query, auth_scheme);
  return {std::move(records), std::move(meta)};
}

void put_paging(Json& query, std::optional<std::int64_t> per_page, std::optional<std::int64_t> page) {
  query["per_page"] = get_sanitized_per_page(per_page);
  query["page"] = get_sanitized_page(page);
}

}  // namespace

std::vector<std::string> get_organization_members(const auth::AuthenticationScheme& auth_scheme,
                                                  vaxo_core::CacheService& cache_service,
                                                  const std::string& organization) {
  const std::string token = auth_scheme.get_token();
  const std::string key = vaxo_core::CacheService::build_key("github", "organization", "members", organization,
                                                             vaxo_core::sha512_hex(token));
  if (const auto cached = cache_service.get(key); cached && !cached->empty()) {
    return vaxo_json::parse(*cached).get<std::vector<std::string>>();
  }
  const client::GithubRestClient client(token);
  std::vector<std::string> logins;
  client.for_each_organization_member(client.get_organization(organization), [&](const Json& member) {
    const auto login = member.is_object() ? member.find("login") : member.end();
    if (login == member.end() || !login->is_string()) {
      throw vaxo_core::ValueError("GitHub listed a member of " + organization + " without a login");
    }
    logins.push_back(login->get<std::string>());
  });
  cache_service.set(key, Json(logins).dump(), MEMBERS_CACHE_TTL);
  return logins;
}

RecordPage<entities::Commit> get_repository_commits(std::string_view owner, std::string_view repo,
                                                    const auth::AuthenticationScheme& auth_scheme,
                                                    const GetRepositoryCommitsOptions& options) {
  const std::string path = github_path({"repos", owner, repo, "commits"});
  Json query = Json::object();
  put_if_set(query, "sha", options.sha);
  put_if_set(query, "path", options.path);
  put_if_set(query, "author", options.author);
  put_if_set(query, "since", options.since);
  put_if_set(query, "until", options.until);
  put_paging(query, options.per_page, options.page);
  return read_page<entities::Commit>(path, query, auth_scheme);
}

RecordPage<entities::Collaborator> get_repository_collaborators(std::string_view owner, std::string_view repo,
                                                                const auth::AuthenticationScheme& auth_scheme,
                                                                const GetRepositoryCollaboratorsOptions& options) {
  const std::string path = github_path({"repos", owner, repo, "collaborators"});
  Json query = Json::object();
  put_if_set(query, "affiliation", options.affiliation);
  put_if_set(query, "permission", options.permission);
  put_paging(query, options.per_page, options.page);
  return read_page<entities::Collaborator>(path, query, auth_scheme);
}

RecordPage<entities::Release> get_repository_releases(std::string_view owner, std::string_view repo,
                                                      const auth::AuthenticationScheme& auth_scheme,
                                                      std::optional<std::int64_t> per_page,
                                                      std::optional<std::int64_t> page) {
  const std::string path = github_path({"repos", owner, repo, "releases"});
  Json query = Json::object();
  put_paging(query, per_page, page);
  return read_page<entities::Release>(path, query, auth_scheme);
}

Json get_repository_languages(std::string_view owner, std::string_view repo,
                              const auth::AuthenticationScheme& auth_scheme) {
  return send_request_to_github(auth_scheme, github_path({"repos", owner, repo, "languages"}), Json::object(),
                                Json::object())
      .data;
}

}  // namespace vaxo_server_plugins::github::helper
