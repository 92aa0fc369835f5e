#pragma once
// GitHub's pull-request commits on loopback for the commit search jobs: repositories whose pull
// requests the issue search finds ("repo:<name>" in q), each pull request readable or not, and
// each one's commits served in pages with GitHub's "Link" header, a page that fails included.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "vaxo_server_plugins/github/fake_github_rest.h"
#include "vaxo_server_plugins/github/fake_pull_requests.h"

namespace vaxo_test::github {

// One commit as GET /repos/{owner}/{repo}/pulls/{n}/commits lists it; an empty `login` gives a
// commit without a linked account ("author": null).
inline Json pr_commit(const std::string& sha, const std::string& login, const std::string& name,
                      const std::string& email = "dev@example.com") {
  return {{"sha", sha},
          {"html_url", "https://github.com/octo/app/commit/" + sha},
          {"author", login.empty() ? Json() : Json{{"login", login}, {"id", 7}}},
          {"commit",
           {{"message", "Change " + sha},
            {"author", {{"name", name}, {"email", email}, {"date", "2024-01-05T10:20:30Z"}}},
            {"committer", {{"name", "GitHub"}, {"email", "noreply@github.com"}}}}}};
}

struct FakePull {
  int number = 1;
  std::string state = "open";
  std::vector<Json> pages;  // the commit listing, one JSON array a page
  int failing_page = 0;     // this page answers 500 (0: none)
  bool unreadable = false;  // GET .../pulls/{n} answers 404
};

// The repositories "owner/name" -> their pull requests, in the search's order.
using FakePullsByRepository = std::map<std::string, std::vector<FakePull>>;

// Scripts the organisation and repository look-ups, the pull-request search and each pull
// request with its commit pages. The data is copied; the server only reads it.
inline void serve_pull_request_commits(FakeServer& server, FakePullsByRepository repositories) {
  auto data = std::make_shared<const FakePullsByRepository>(std::move(repositories));
  server.on(
      "GET", "/orgs/[^/]+",
      [](const RecordedRequest& r) { return FakeResponse::json(rest_organization(r.path.substr(6))); }, Match::regex);
  server.on("GET", "/search/issues", [data](const RecordedRequest& r) {
    const std::string q = r.query.count("q") ? r.query.at("q") : "";
    const auto start = q.find("repo:") + 5;
    const auto found = data->find(q.substr(start, q.find(' ', start) - start));
    Json items = Json::array();
    if (found != data->end()) {
      for (const auto& pull : found->second) {
        items.push_back({{"number", pull.number}, {"state", pull.state}, {"pull_request", {{"url", "u"}}}});
      }
    }
    return FakeResponse::json(search_answer(std::move(items)));
  });
  server.on(
      "GET", "/repos/.+",
      [data, base = server.base_url()](const RecordedRequest& r) {
        // /repos/{owner}/{name}[/pulls/{n}[/commits]]
        std::vector<std::string> parts;
        for (std::size_t at = 1; at <= r.path.size();) {
          const auto end = std::min(r.path.find('/', at), r.path.size());
          parts.push_back(r.path.substr(at, end - at));
          at = end + 1;
        }
        const std::string full_name = parts.at(1) + "/" + parts.at(2);
        const auto repository = data->find(full_name);
        if (repository == data->end()) return FakeResponse::json({{"message", "Not Found"}}, 404);
        if (parts.size() == 3) return FakeResponse::json(rest_repository(parts[1], parts[2]));
        const FakePull* pull = nullptr;
        for (const auto& candidate : repository->second) {
          if (parts.size() >= 5 && std::to_string(candidate.number) == parts[4]) pull = &candidate;
        }
        if (pull == nullptr || parts.at(3) != "pulls") return FakeResponse::json({{"message", "Not Found"}}, 404);
        if (parts.size() == 5) {
          if (pull->unreadable) return FakeResponse::json({{"message", "Not Found"}}, 404);
          return FakeResponse::json(rest_pull_request(full_name, pull->number));
        }
        const int page = r.query.count("page") ? std::stoi(r.query.at("page")) : 1;
        if (page == pull->failing_page) return FakeResponse::json({{"message", "Server Error"}}, 500);
        if (page > static_cast<int>(pull->pages.size())) return FakeResponse::json(Json::array());
        auto answer = FakeResponse::json(pull->pages[page - 1]);
        const int last = std::max<int>(static_cast<int>(pull->pages.size()), pull->failing_page);
        if (page < last) {
          answer.with_header("Link", vaxo_test::github::link_header(base + r.path, r.query_params,
                                                                    {{"next", page + 1}, {"last", last}}));
        }
        return answer;
      },
      Match::regex);
}

}  // namespace vaxo_test::github
