/*
 * Reads GitHub's REST resources with one bearer token and hands back JSON or thin wrappers around
 * it. Single lookups go through get_json, while listings share for_each_item, which follows the
 * next page reported with each answer until the list ends or a limit is hit. Error statuses from
 * either way are converted by raise_request_error, so callers see one exception type for them.
 * Commit and issue totals are taken from paging data or a reported count instead of walking the
 * items.
 */
#include "vaxo_server_plugins/github/client/rest.h"

#include <set>

#include "vaxo_core/exceptions.h"
#include "vaxo_http/errors.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::client {

namespace {

// Treats a non-object, a missing member and a member that is not a string alike, returning an
// empty string. Callers can therefore read GitHub's nullable fields without checking first.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The status error of the transport as this client's request error. The message comes from
// GitHub's own "message" member, never from the request (which may carry the token): every
// text of the body is scrubbed of the request's secrets, whatever encoding GitHub quoted them in.
[[noreturn]] void raise_request_error(const vaxo_http::HttpStatusError& error, const std::string& path) {
  Json data = vaxo_json::parse_or_discarded(error.body());
  // A discarded value is the parser's mark for invalid JSON. It becomes a plain null so that
  // holders of the exception get an ordinary value.
  if (data.is_discarded()) data = nullptr;
  // Has to run before the message is read below, because both the exception's text and its data
  // come from this same value.
  if (error.secrets() != nullptr) error.secrets()->scrub(data);
  std::string text = "GitHub answered " + std::to_string(error.status()) + " for " + vaxo_http::quoted_outside_text(path);
  const std::string message = vaxo_http::quoted_outside_text(text_of(data, "message"));
  if (!message.empty()) text += ": " + message;
  throw GithubRequestError(error.status(), std::move(data), text, vaxo_http::retry_after_of(error.status(), error.headers()));
}

// The path of a resource of the repository: "repos/{owner}/{name}/{tail}", each part one segment.
std::string repository_path(const GithubRepository& repository, std::string_view tail) {
  const std::string full_name = repository.full_name();
  const auto slash = full_name.find('/');
  // A repository whose JSON has no full_name gives an empty string here and is refused before any
  // request is sent.
  if (slash == std::string::npos) {
    throw vaxo_core::ValueError("A repository full name must be \"owner/name\": \"" + full_name + "\"");
  }
  // For "octo/app" the slash is at index 4, giving "octo" and "app". The views point into the
  // local full_name, which stays alive until the path has been built.
  return helper::github_path({"repos", std::string_view(full_name).substr(0, slash),
                              std::string_view(full_name).substr(slash + 1), tail});
}

void put_if_given(Json& query, const char* key, const std::optional<std::string>& value) {
  if (value) query[key] = *value;
}

}  // namespace

const Json& GithubRepository::raw() const {
  // A default-constructed repository holds no object, so a shared null stands in. Being static, it
  // lets the function return a reference that stays valid, and text_of reads it as empty strings.
  static const Json kNone;
  return raw_ ? *raw_ : kNone;
}
std::string GithubRepository::full_name() const { return text_of(raw(), "full_name"); }
std::string GithubRepository::name() const { return text_of(raw(), "name"); }
std::string GithubRepository::owner_login() const {
  const Json& object = raw();
  // The contains test is required: indexing a const JSON object with a missing key is undefined.
  // An owner that is null or not an object still gives an empty string through text_of.
  return object.is_object() && object.contains("owner") ? text_of(object["owner"], "login") : std::string();
}

std::string GithubUser::login() const { return text_of(raw, "login"); }
std::string GithubUser::name() const { return text_of(raw, "name"); }

// The authentication object is held through a shared pointer to const, so copies of the client use
// the same one.
GithubRestClient::GithubRestClient(std::string token)
    : auth_(std::make_shared<auth::BearerTokenAuthentication>(std::move(token))) {}

// Only status errors are converted; other transport errors pass through as they are. No return is
// needed after the handler because raise_request_error never returns.
Json GithubRestClient::get_json(const std::string& path, const Json& params) const {
  try {
    return helper::send_request_to_github(*auth_, path, params, Json::object()).data;
  } catch (const vaxo_http::HttpStatusError& error) {
    raise_request_error(error, path);
  }
}

GithubOrganization GithubRestClient::get_organization(std::string_view login) const {
  GithubOrganization organization{get_json(helper::github_path({"orgs", login})), std::string(login)};
  const std::string answered = text_of(organization.raw, "login");
  // GitHub's spelling replaces the caller's when present, so asking for "Octo-Org" and being
  // answered "octo-org" makes later listing paths use the latter. The caller's text remains when
  // the answer has no login.
  if (!answered.empty()) organization.login = answered;
  return organization;
}

GithubRepository GithubRestClient::get_repo(std::string_view owner, std::string_view name) const {
  return GithubRepository{get_json(helper::github_path({"repos", owner, name}))};
}

GithubRepository GithubRestClient::get_repo(std::string_view full_name) const {
  const auto slash = full_name.find('/');
  // The three tests refuse "octo", "/app" and "octo/". In the last the slash is at 4 and the size
  // is 5, so slash + 1 equals the size.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == full_name.size()) {
    throw vaxo_core::ValueError("A repository full name must be \"owner/name\": \"" + std::string(full_name) + "\"");
  }
  return get_repo(full_name.substr(0, slash), full_name.substr(slash + 1));
}

GithubRepository GithubRestClient::get_repo(const GithubOrganization& organization, std::string_view name) const {
  // Uses the login kept in the organization, not its raw JSON, so it works even if GitHub's answer
  // had no login.
  return get_repo(organization.login, name);
}

GithubUser GithubRestClient::get_user(std::string_view login) const {
  return GithubUser{get_json(helper::github_path({"users", login}))};
}

// Each round fetches a page, hands out its items, then decides whether another page may be read.
// Items are delivered before the limits are tested, so a caller may already have processed earlier
// pages when an exception arrives. An exception thrown by the callback also ends the walk.
void GithubRestClient::for_each_item(const std::string& path, const Json& params,
                                     const std::function<void(const Json&)>& each, const char* items_key,
                                     long long* total_count) const {
  if (!params.is_object()) throw vaxo_core::ValueError("Listing parameters must be a JSON object");
  // Read once, so replacing the settings during a walk does not change the limit of this listing.
  const long long max_pages = github_settings()->max_pages;
  Json query = params;
  // Set after copying the caller's parameters, so values given there for these two keys are
  // overwritten.
  query["per_page"] = GITHUB_PER_PAGE_MAX;
  query["page"] = 1;
  // Keys are the JSON text of the page value, which keeps the number 2 and the string "2" apart.
  // Starting with page 1 means a link back to the beginning counts as a repeat.
  std::set<std::string> seen{query["page"].dump()};  // the pages read so far
  const helper::WalkByteBudget budget("the listing " + path);
  for (long long pages = 1;; ++pages) {
    entities::GithubAPIResponse answer(nullptr);
    try {
      answer = helper::send_request_to_github(*auth_, path, query, Json::object());
    } catch (const vaxo_http::HttpStatusError& error) {
      raise_request_error(error, path);
    }
    // Points into this round's answer, so it must not be kept beyond the iteration. Null marks a
    // missing member and is refused by the list check below.
    const Json* items = &answer.data;
    if (items_key != nullptr) {
      const auto member = answer.data.is_object() ? answer.data.find(items_key) : answer.data.end();
      items = member != answer.data.end() ? &*member : nullptr;
      // The total is looked at only when items_key is given, and only on the first page, so later
      // pages cannot change what the caller received.
      if (total_count != nullptr && pages == 1) {
        const auto total = answer.data.is_object() ? answer.data.find("total_count") : answer.data.end();
        if (total != answer.data.end() && total->is_number_integer()) *total_count = total->get<long long>();
      }
    }
    if (items == nullptr || !items->is_array()) {
      throw vaxo_core::ValueError("GitHub answered no list for " + path);
    }
    // An empty page ends the listing even if it still names a next page.
    if (items->empty()) return;
    for (const auto& item : *items) each(item);
    const auto next = answer.pages.find("next");
    if (next == answer.pages.end() || next->is_null()) return;
    const std::string key = next->dump();
    // Insertion fails when this page value was already seen, which stops a cycle of several pages
    // as well as a page that links to itself.
    if (!seen.insert(key).second) {
      throw GithubListingError("GitHub listing " + path + " repeated its next page " + key);
    }
    // Reached only when a further page exists. With a limit of 3, a listing of exactly 3 pages
    // ends normally, while a third page that names a fourth throws.
    if (pages >= max_pages) {
      throw GithubListingError("GitHub listing " + path + " has more than " + std::to_string(max_pages) + " pages");
    }
    // Checked only between pages, so the page that ends a listing is not held against the budget.
    budget.check();
    // A numeric next page replaces the page number. Anything else is treated as a cursor: it is
    // sent as "after", and "page" is dropped so that the two ways of paging are not mixed.
    if (next->is_number_integer()) {
      query["page"] = *next;
    } else {
      query.erase("page");
      query["after"] = *next;
    }
  }
}

void GithubRestClient::for_each_pull_request(const GithubRepository& repository, const std::optional<std::string>& state,
                                             const std::optional<std::string>& sort,
                                             const std::optional<std::string>& direction,
                                             const std::function<void(const Json&)>& each) const {
  // Filters that were not given are left out of the query altogether, which leaves the choice to
  // GitHub's defaults.
  Json query = Json::object();
  put_if_given(query, "state", state);
  put_if_given(query, "sort", sort);
  put_if_given(query, "direction", direction);
  for_each_item(repository_path(repository, "pulls"), query, each);
}

long long GithubRestClient::count_commits(const GithubRepository& repository, const std::optional<std::string>& author,
                                          const std::optional<std::string>& since,
                                          const std::optional<std::string>& until) const {
  const std::string path = repository_path(repository, "commits");
  Json query = Json::object();
  put_if_given(query, "author", author);
  put_if_given(query, "since", since);
  put_if_given(query, "until", until);
  // With one commit a page, the last page's number equals the number of commits: 250 matching
  // commits give a last page of 250. Any other page size would break this equality.
  query["per_page"] = 1;
  entities::GithubAPIResponse answer(nullptr);
  try {
    answer = helper::send_request_to_github(*auth_, path, query, Json::object());
  } catch (const vaxo_http::HttpStatusError& error) {
    raise_request_error(error, path);
  }
  if (const auto last = answer.pages.find("last"); last != answer.pages.end() && last->is_number_integer()) {
    return last->get<long long>();
  }
  // Without a last page the whole result is on this page, so its size is the count: 0 or 1.
  if (!answer.data.is_array()) throw vaxo_core::ValueError("GitHub answered no list for " + path);
  return static_cast<long long>(answer.data.size());
}

long long GithubRestClient::search_issues_total(std::string_view query) const {
  // Only the total is wanted, so a single item is requested to keep the answer small.
  const Json answer = get_json("search/issues", Json{{"q", std::string(query)}, {"per_page", 1}});
  const auto total = answer.is_object() ? answer.find("total_count") : answer.end();
  if (total == answer.end() || !total->is_number_integer()) {
    throw vaxo_core::ValueError("GitHub answered no total_count for search/issues");
  }
  return total->get<long long>();
}

long long GithubRestClient::for_each_search_issue(std::string_view query,
                                                 const std::function<void(const Json&)>& each) const {
  long long walked = 0;
  // A negative start marks that no total was reported, which keeps a genuine total of 0 distinct
  // from a missing one.
  long long total = -1;
  for_each_item(
      "search/issues", Json{{"q", std::string(query)}},
      [&](const Json& item) {
        ++walked;
        each(item);
      },
      "items", &total);
  // The reported total can exceed the items walked: if GitHub reports 1500 but hands out 1000, the
  // result is 1500 while the callback ran 1000 times.
  return total >= 0 ? total : walked;
}

void GithubRestClient::for_each_organization_repo(const GithubOrganization& organization,
                                                  const std::function<void(const GithubRepository&)>& each) const {
  for_each_item(helper::github_path({"orgs", organization.login, "repos"}), Json::object(),
                [&](const Json& item) { each(GithubRepository{item}); });
}

std::vector<GithubRepository> GithubRestClient::get_organization_repos(const GithubOrganization& organization) const {
  std::vector<GithubRepository> repositories;
  // Storing a repository copies a shared pointer, not its JSON. An error part way through the
  // listing throws away what was collected.
  for_each_organization_repo(organization, [&](const GithubRepository& repo) { repositories.push_back(repo); });
  return repositories;
}

void GithubRestClient::for_each_organization_member(const GithubOrganization& organization,
                                                    const std::function<void(const Json&)>& each) const {
  for_each_item(helper::github_path({"orgs", organization.login, "members"}), Json::object(), each);
}

}  // namespace vaxo_server_plugins::github::client
