/*
 * Builds JSON for pull requests, repositories, organisations and searches, and registers a paged
 * pull-request listing on a FakeServer. The small builders are layered:
 * realistic_rest_pull_request starts from rest_pull_request and rest_repository and widens their
 * objects. serve_pull_request_pages calls the builder it is given for each number, renders each
 * page up front and adds the relations from link_header. Its handler shares ownership of the
 * finished pages, so a request only selects one by its page number.
 */
#pragma once
// Canned REST answers of GitHub's pull-request, search and organisation endpoints, in the
// shapes of GitHub's public REST documentation, for FakeGithub's server.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace vaxo_test::github {

using Json = nlohmann::ordered_json;

// One pull request as GET /repos/{owner}/{repo}/pulls lists it (the fields the tests read).
inline Json rest_pull_request(const std::string& repository, int number, const std::string& author = "hubot") {
  // Number 7 gives id 1007, node_id "PR_7" and head "feature-7". The ids ignore the repository, so
  // equal numbers in two repositories share them; tell such entries apart by their URLs.
  const std::string html = "https://github.com/" + repository + "/pull/" + std::to_string(number);
  return {{"url", "https://api.github.com/repos/" + repository + "/pulls/" + std::to_string(number)},
          {"id", 1000 + number},
          {"node_id", "PR_" + std::to_string(number)},
          {"html_url", html},
          {"number", number},
          {"state", "open"},
          {"locked", false},
          {"title", "Change " + std::to_string(number)},
          {"user", {{"login", author}, {"id", 1}, {"type", "User"}}},
          {"body", "Body of " + std::to_string(number)},
          {"labels", Json::array()},
          {"milestone", nullptr},
          {"assignee", nullptr},
          {"assignees", Json::array()},
          {"created_at", "2024-05-01T10:00:00Z"},
          {"updated_at", "2024-05-03T08:00:00Z"},
          {"closed_at", nullptr},
          {"merged_at", nullptr},
          {"draft", false},
          {"head", {{"ref", "feature-" + std::to_string(number)}}},
          {"base", {{"ref", "main"}}}};
}

// `count` pull requests of a repository, numbered from `first`.
inline Json rest_pull_requests(const std::string& repository, int count, int first = 1) {
  // A count of 3 from first 5 gives numbers 5, 6 and 7; a count of zero or less gives an empty
  // array, not null.
  Json list = Json::array();
  for (int n = first; n < first + count; ++n) list.push_back(rest_pull_request(repository, n));
  return list;
}

// A repository as GET /orgs/{org}/repos and GET /repos/{owner}/{repo} describe it.
inline Json rest_repository(const std::string& owner, const std::string& name) {
  // The id is the same for every repository, so only the names and the URL distinguish two of
  // them.
  return {{"id", 500},
          {"name", name},
          {"full_name", owner + "/" + name},
          {"private", false},
          {"owner", {{"login", owner}, {"type", "Organization"}}},
          {"html_url", "https://github.com/" + owner + "/" + name}};
}

// GET /orgs/{org}.
inline Json rest_organization(const std::string& login) {
  return {{"login", login}, {"id", 42}, {"url", "https://api.github.com/orgs/" + login}};
}

// GET /search/issues: the answer's envelope around `items`.
inline Json search_answer(Json items) {
  // The size is taken before items is moved from. It makes total_count equal to the items in this
  // one answer, so the envelope cannot describe a search with more results than it carries.
  const auto total = items.size();
  return {{"total_count", total}, {"incomplete_results", false}, {"items", std::move(items)}};
}

// A "Link" header of a list answer: `<base?page=N>; rel="name"` entries.
inline std::string link_header(const std::string& base, std::initializer_list<std::pair<const char*, int>> links) {
  // Links {"next", 2} and {"last", 3} give two entries joined by a comma and a space, in the order
  // passed. The base must not have a query string, as one is appended here, and the per_page in it
  // is fixed at 30 whatever size the pages have.
  std::string out;
  for (const auto& [rel, page] : links) {
    if (!out.empty()) out += ", ";
    out += "<" + base + "?per_page=30&page=" + std::to_string(page) + ">; rel=\"" + rel + "\"";
  }
  return out;
}

// A pull request with every member GitHub's listing carries (user, head and base with their
// repositories, links, reviewers), about the size GitHub sends: what a listing page really costs
// to receive and read.
inline Json realistic_rest_pull_request(const std::string& repository, int number) {
  const std::string api = "https://api.github.com/repos/" + repository;
  // Users differ only in login and the URLs derived from it; id and node_id are shared. The return
  // spells out Json because a lambda cannot deduce its return type from a bare braced list.
  const auto user = [](const std::string& login) {
    const std::string base = "https://api.github.com/users/" + login;
    return Json{{"login", login}, {"id", 583231}, {"node_id", "MDQ6VXNlcjU4MzIzMQ=="},
                {"avatar_url", "https://avatars.githubusercontent.com/u/583231?v=4"}, {"gravatar_id", ""},
                {"url", base}, {"html_url", "https://github.com/" + login}, {"followers_url", base + "/followers"},
                {"following_url", base + "/following{/other_user}"}, {"gists_url", base + "/gists{/gist_id}"},
                {"starred_url", base + "/starred{/owner}{/repo}"}, {"subscriptions_url", base + "/subscriptions"},
                {"organizations_url", base + "/orgs"}, {"repos_url", base + "/repos"},
                {"events_url", base + "/events{/privacy}"}, {"received_events_url", base + "/received_events"},
                {"type", "User"}, {"site_admin", false}};
  };
  // Builds a whole head or base object, not just a repository: the repository sits under "repo",
  // next to the ref, a fixed sha and a user.
  const auto repo = [&](const std::string& ref) {
    Json r = rest_repository(repository.substr(0, repository.find('/')), repository.substr(repository.find('/') + 1));
    // Each name serves both as the key and as the last URL segment, so "forks_url" maps to a URL
    // ending in "/forks_url". The values give the object its bulk and do not name real endpoints.
    for (const char* member : {"forks_url", "keys_url", "collaborators_url", "teams_url", "hooks_url", "issue_events_url",
                               "events_url", "assignees_url", "branches_url", "tags_url", "blobs_url", "git_tags_url",
                               "git_refs_url", "trees_url", "statuses_url", "languages_url", "stargazers_url",
                               "contributors_url", "subscribers_url", "subscription_url", "commits_url",
                               "git_commits_url", "comments_url", "issue_comment_url", "contents_url", "compare_url",
                               "merges_url", "archive_url", "downloads_url", "issues_url", "pulls_url",
                               "milestones_url", "notifications_url", "labels_url", "releases_url", "deployments_url"}) {
      r[member] = api + "/" + member;
    }
    r["description"] = "The service's API";
    r["default_branch"] = "main";
    r["created_at"] = "2020-01-01T00:00:00Z";
    r["pushed_at"] = "2024-05-03T08:00:00Z";
    return Json{{"label", "octo:" + ref}, {"ref", ref}, {"sha", "6dcb09b5b57875f334f61aebed695e2e4193db5e"},
                {"user", user("octo")}, {"repo", std::move(r)}};
  };
  // Starting from the short form keeps number, title, state and dates the same in both. Assigning
  // to an existing key below replaces its value in place, while new keys go to the end.
  Json pr = rest_pull_request(repository, number);
  pr["user"] = user("hubot");
  // Json::array is explicit because nlohmann reads a braced list of string-keyed pairs as an
  // object, and a list is wanted here.
  pr["labels"] = Json::array({{{"id", 208045946}, {"name", "bug"}, {"color", "f29513"}, {"default", true},
                               {"description", "Something isn't working"}}});
  pr["assignee"] = user("octocat");
  pr["assignees"] = Json::array({user("octocat")});
  pr["requested_reviewers"] = Json::array({user("other_user")});
  pr["requested_teams"] = Json::array();
  pr["head"] = repo("feature-" + std::to_string(number));
  pr["base"] = repo("main");
  const std::string self = api + "/pulls/" + std::to_string(number);
  // Issue and conversation comments go through the issues path, since a GitHub pull request shares
  // its number with an issue; review comments and commits hang off the pull request itself. The
  // statuses link ends in the sha that head and base carry.
  pr["_links"] = {{"self", {{"href", self}}},
                  {"html", {{"href", pr["html_url"]}}},
                  {"issue", {{"href", api + "/issues/" + std::to_string(number)}}},
                  {"comments", {{"href", api + "/issues/" + std::to_string(number) + "/comments"}}},
                  {"review_comments", {{"href", self + "/comments"}}},
                  {"commits", {{"href", self + "/commits"}}},
                  {"statuses", {{"href", api + "/statuses/6dcb09b5b57875f334f61aebed695e2e4193db5e"}}}};
  pr["author_association"] = "MEMBER";
  pr["auto_merge"] = nullptr;
  pr["active_lock_reason"] = nullptr;
  return pr;
}

// Serves GET /repos/{owner}/{name} and the pull-request listing of `repository`: `pages` pages of
// `per_page` pull requests (made by `make`), each page but the last with a "next" link; the page
// texts are built once. Answers take `delay` each.
template <class Make>
inline void serve_pull_request_pages(FakeServer& server, const std::string& repository, int pages, int per_page,
                                     Make make, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  // The repository must have the form "owner/name"; it is split at the first slash.
  const std::string owner = repository.substr(0, repository.find('/'));
  const std::string name = repository.substr(repository.find('/') + 1);
  // This answer carries no delay; only the listing pages built below do.
  server.on("GET", "/repos/" + repository, FakeResponse::json(rest_repository(owner, name)));
  // Shared ownership keeps the pages alive after this function returns, when the handler still
  // needs them.
  auto answers = std::make_shared<std::vector<FakeResponse>>();
  const std::string base = server.url("/repos/" + repository + "/pulls");
  // Numbers run on across pages: with per_page 100, page 2 holds 101 to 200. Every page is full,
  // so the listing has exactly pages * per_page entries.
  for (int page = 1; page <= pages; ++page) {
    Json list = Json::array();
    for (int n = (page - 1) * per_page + 1; n <= page * per_page; ++n) list.push_back(make(repository, n));
    // Building and dumping happen here, before any request, so a timed listing does not include
    // the cost of make.
    auto answer = FakeResponse::text(list.dump(), 200, "application/json").with_delay(delay);
    // With 3 pages, page 2 links next to 3 and last to 3. Page 3 has no header, which is how a
    // client following links knows to stop.
    if (page < pages) answer.with_header("Link", link_header(base, {{"next", page + 1}, {"last", pages}}));
    answers->push_back(std::move(answer));
  }
  server.on("GET", "/repos/" + repository + "/pulls", [answers](const RecordedRequest& request) {
    // Only "page" is read, and a request without it gets page 1. A per_page in the request does
    // not change the page size.
    const auto page = request.query.count("page") ? std::stoi(request.query.at("page")) : 1;
    // A page outside the range gets an empty list without a Link header or delay, so a client that
    // counts pages up also comes to an end. With pages 0 every request lands here.
    if (page < 1 || page > static_cast<int>(answers->size())) return FakeResponse::json(Json::array());
    return (*answers)[page - 1];
  });
}

}  // namespace vaxo_test::github
