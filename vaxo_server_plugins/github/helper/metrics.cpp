#include "vaxo_server_plugins/github/helper/metrics.h"

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/helper/pagination.h"

namespace vaxo_server_plugins::github::helper {

namespace {

constexpr int kStatisticsPending = 202;

StatisticsResult read_statistics(std::string_view owner, std::string_view repo, std::string_view statistic,
                                 const auth::AuthenticationScheme& auth_scheme) {
  auto answer = send_request_to_github(auth_scheme, github_path({"repos", owner, repo, "stats", statistic}),
                                       Json::object(), Json::object());
  const int status = answer.status_code.value_or(200);
  if (status == kStatisticsPending) return {nullptr, status};
  return {std::move(answer.data), status};
}

}  // namespace

StatisticsResult get_all_contributor_commit_activity(std::string_view owner, std::string_view repo,
                                                     const auth::AuthenticationScheme& auth_scheme) {
  return read_statistics(owner, repo, "contributors", auth_scheme);
}

StatisticsResult get_last_year_commit_activity(std::string_view owner, std::string_view repo,
                                               const auth::AuthenticationScheme& auth_scheme) {
  return read_statistics(owner, repo, "commit_activity", auth_scheme);
}

StatisticsResult get_weekly_commit_count(std::string_view owner, std::string_view repo,
                                         const auth::AuthenticationScheme& auth_scheme) {
  return read_statistics(owner, repo, "participation", auth_scheme);
}

std::pair<Json, Json> get_repository_contributors(std::string_view owner, std::string_view repo,
                                                  const auth::AuthenticationScheme& auth_scheme,
                                                  const GetRepositoryContributorsOptions& options) {
  const std::int64_t per_page = get_sanitized_per_page(options.per_page);
  const std::int64_t page = get_sanitized_page(options.page);
  Json query = Json::object();
  if (options.anon) query["anon"] = *options.anon;
  query["per_page"] = per_page;
  query["page"] = page;
  const std::string path = github_path({"repos", owner, repo, "contributors"});
  auto answer = send_request_to_github(auth_scheme, path, query, Json::object());
  if (!answer.data.is_array()) throw vaxo_core::ValueError("GitHub answered no list for " + path);
  Json meta = create_github_pagination_meta(answer.pages, per_page, page,
                                            static_cast<std::int64_t>(answer.data.size()), path, query, auth_scheme);
  return {std::move(answer.data), std::move(meta)};
}

}  // namespace vaxo_server_plugins::github::helper
