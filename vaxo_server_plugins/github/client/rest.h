#pragma once
// A small blocking client of GitHub's REST API made from one caller's token: organisation,
// repository, user and member lookups, and listings read page after page through the "Link"
// header. It goes through the shared transport (helper/connect.h), so every caller text becomes
// one path segment and every request carries the transport's time-out.
//
//   GithubRestClient client(token);
//   auto org = client.get_organization("octo-org");
//   client.for_each_organization_repo(org, [](const GithubRepository& repo) { ... });
//
// Listings read GITHUB_PER_PAGE_MAX items a page and stop at an empty page or a page without a
// "next" link; a "next" link that repeats, or more than GITHUB_MAX_PAGES pages, ends the
// listing with GithubListingError, so a misbehaving server cannot keep a caller reading.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/auth/bearer.h"

namespace vaxo_server_plugins::github::client {

using vaxo_core::Json;

// GitHub answered an error status: GitHub's status, the decoded JSON body (null when the body
// is no JSON; every text in it free of the request's secrets) and a text "GitHub answered
// <status> for <path>: <message>" (no token, no query, the path and message cut). As a host
// error its status is the one rule's (vaxo_http/errors.h).
class GithubRequestError : public vaxo_http::OutsideServiceError {
 public:
  GithubRequestError(int status, Json data, const std::string& text, std::optional<std::string> retry_after = {})
      : vaxo_http::OutsideServiceError(status, text, std::move(retry_after)), data_(std::move(data)) {}
  int status() const noexcept { return outside_status(); }
  const Json& data() const noexcept { return data_; }

 private:
  Json data_;
};

// A listing that did not end: a repeated "next" link or more pages than allowed.
class GithubListingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One repository as GitHub describes it; `raw()` is GitHub's JSON object unchanged. Copies share
// that object (a list naming one repository many times holds it once).
class GithubRepository {
 public:
  GithubRepository() = default;
  explicit GithubRepository(Json raw) : raw_(std::make_shared<const Json>(std::move(raw))) {}
  const Json& raw() const;
  std::string full_name() const;  // "owner/name"
  std::string name() const;
  std::string owner_login() const;

 private:
  std::shared_ptr<const Json> raw_;
};

// One organisation as GitHub describes it.
struct GithubOrganization {
  Json raw;
  std::string login;  // as the caller named it when GitHub's answer lacks one
};

// One user account.
struct GithubUser {
  Json raw;
  std::string login() const;
  std::string name() const;  // "" when GitHub has none
};

inline constexpr int GITHUB_PER_PAGE_MAX = 100;

class GithubRestClient {
 public:
  explicit GithubRestClient(std::string token);

  // GET /orgs/{login}. Throws GithubRequestError (404 for an unknown organisation).
  GithubOrganization get_organization(std::string_view login) const;
  // GET /repos/{owner}/{name}.
  GithubRepository get_repo(std::string_view owner, std::string_view name) const;
  // The same for "owner/name", split at its first "/". Throws vaxo_core::ValueError for a name
  // without "/" or with an empty half.
  GithubRepository get_repo(std::string_view full_name) const;
  // A repository of an organisation by name.
  GithubRepository get_repo(const GithubOrganization& organization, std::string_view name) const;
  // GET /users/{login}.
  GithubUser get_user(std::string_view login) const;

  // Every repository of the organisation (GET /orgs/{org}/repos), in GitHub's order, handed to
  // `each` as its page arrives.
  void for_each_organization_repo(const GithubOrganization& organization,
                                  const std::function<void(const GithubRepository&)>& each) const;
  std::vector<GithubRepository> get_organization_repos(const GithubOrganization& organization) const;
  // Every member of the organisation (GET /orgs/{org}/members): GitHub's listing entries.
  void for_each_organization_member(const GithubOrganization& organization,
                                    const std::function<void(const Json&)>& each) const;

  // Every pull request of the repository (GET /repos/{owner}/{repo}/pulls) as GitHub's JSON
  // object, in GitHub's order; `state`, `sort` and `direction` are sent when given.
  void for_each_pull_request(const GithubRepository& repository, const std::optional<std::string>& state,
                             const std::optional<std::string>& sort, const std::optional<std::string>& direction,
                             const std::function<void(const Json&)>& each) const;
  // The number of the repository's commits by `author` between `since` and `until` (ISO 8601
  // texts, each sent when given), read from one request of one commit a page: the number of
  // the "last" page, else the commits of that one page.
  long long count_commits(const GithubRepository& repository, const std::optional<std::string>& author,
                          const std::optional<std::string>& since, const std::optional<std::string>& until) const;
  // The "total_count" GitHub reports for an issue search (GET /search/issues, q = `query`).
  long long search_issues_total(std::string_view query) const;
  // Every item of an issue search, in GitHub's order. Returns the "total_count" GitHub reported
  // with the first page (the number of items walked when it reported none).
  long long for_each_search_issue(std::string_view query, const std::function<void(const Json&)>& each) const;

  // Reads a list resource to its end: `path` relative to the API base (segments already
  // encoded), `params` its query (an object; "per_page" and "page" are set here). Each element
  // of each page goes to `each`; with `items_key` the elements are the list under that member of
  // each page (search answers), and `total_count`, when given, receives the first page's
  // integer "total_count" member (left alone when it has none). Throws GithubRequestError,
  // GithubListingError, the transport's errors, and vaxo_core::ValueError for a page that holds
  // no JSON list.
  void for_each_item(const std::string& path, const Json& params, const std::function<void(const Json&)>& each,
                     const char* items_key = nullptr, long long* total_count = nullptr) const;

  // One GET; error statuses become GithubRequestError.
  Json get_json(const std::string& path, const Json& params = Json::object()) const;

  const auth::BearerTokenAuthentication& auth() const noexcept { return *auth_; }

 private:
  std::shared_ptr<const auth::BearerTokenAuthentication> auth_;
};

}  // namespace vaxo_server_plugins::github::client
