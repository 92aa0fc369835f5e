#pragma once
// Canned REST answers of GitHub's pull-request, search and organisation endpoints, in the
// shapes of GitHub's public REST documentation, for FakeGithub's server.
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace vaxo_test::github {

using Json = nlohmann::ordered_json;

// One pull request as GET /repos/{owner}/{repo}/pulls lists it (the fields the tests read).
inline Json rest_pull_request(const std::string& repository, int number, const std::string& author = "hubot") {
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
  Json list = Json::array();
  for (int n = first; n < first + count; ++n) list.push_back(rest_pull_request(repository, n));
  return list;
}

// A repository as GET /orgs/{org}/repos and GET /repos/{owner}/{repo} describe it.
inline Json rest_repository(const std::string& owner, const std::string& name) {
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
  const auto total = items.size();
  return {{"total_count", total}, {"incomplete_results", false}, {"items", std::move(items)}};
}

// A "Link" header of a list answer: `<base?page=N>; rel="name"` entries.
inline std::string link_header(const std::string& base, std::initializer_list<std::pair<const char*, int>> links) {
  std::string out;
  for (const auto& [rel, page] : links) {
    if (!out.empty()) out += ", ";
    out += "<" + base + "?per_page=30&page=" + std::to_string(page) + ">; rel=\"" + rel + "\"";
  }
  return out;
}

}  // namespace vaxo_test::github
