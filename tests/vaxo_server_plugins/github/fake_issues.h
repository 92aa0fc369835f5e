#pragma once
// Canned REST answers of GitHub's issue endpoints, in the shapes of GitHub's REST reference:
// issues, and an issue's comments served by page number (100 a page) up to an empty page.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace vaxo_test::github {

inline nlohmann::ordered_json user_json(const std::string& login) {
  return {{"login", login},
          {"id", 583231},
          {"node_id", "MDQ6VXNlcjU4MzIzMQ=="},
          {"avatar_url", "https://avatars.githubusercontent.com/u/583231?v=4"},
          {"gravatar_id", ""},
          {"url", "https://api.github.com/users/" + login},
          {"html_url", "https://github.com/" + login},
          {"type", "User"},
          {"site_admin", false}};
}

// An issue of acme/api as GET /repos/{owner}/{repo}/issues lists it.
inline nlohmann::ordered_json rest_issue_json(int number) {
  const std::string base = "https://api.github.com/repos/acme/api/issues/" + std::to_string(number);
  return {{"id", 1000 + number},
          {"node_id", "I_kwDO" + std::to_string(number)},
          {"url", base},
          {"repository_url", "https://api.github.com/repos/acme/api"},
          {"labels_url", base + "/labels{/name}"},
          {"comments_url", base + "/comments"},
          {"events_url", base + "/events"},
          {"html_url", "https://github.com/acme/api/issues/" + std::to_string(number)},
          {"number", number},
          {"state", "open"},
          {"title", "Crash on start " + std::to_string(number)},
          {"body", "Steps to reproduce"},
          {"user", user_json("octocat")},
          {"labels", nlohmann::ordered_json::array()},
          {"assignee", nullptr},
          {"assignees", nlohmann::ordered_json::array()},
          {"milestone", nullptr},
          {"locked", false},
          {"active_lock_reason", nullptr},
          {"comments", 0},
          {"closed_at", nullptr},
          {"created_at", "2024-05-01T10:00:00Z"},
          {"updated_at", "2024-05-03T08:00:00Z"},
          {"closed_by", nullptr},
          {"author_association", "OWNER"},
          {"state_reason", nullptr}};
}

// One issue comment; `n` gives its id and its texts.
inline nlohmann::ordered_json comment_json(int n, const std::string& created_at, const std::string& updated_at) {
  return {{"id", n},
          {"node_id", "IC_kwDO" + std::to_string(n)},
          {"url", "https://api.github.com/repos/acme/api/issues/comments/" + std::to_string(n)},
          {"html_url", "https://github.com/acme/api/issues/7#issuecomment-" + std::to_string(n)},
          {"body", "Me too (" + std::to_string(n) + ")"},
          {"user", user_json("octocat")},
          {"created_at", created_at},
          {"updated_at", updated_at},
          {"issue_url", "https://api.github.com/repos/acme/api/issues/7"},
          {"author_association", "COLLABORATOR"}};
}

// `count` comments whose times rise with their index: comment i (from 1) is created on
// 2024-01-01 at i seconds past midnight (mod one day, day by day) and updated one hour later.
inline std::vector<nlohmann::ordered_json> rising_comments(int count) {
  std::vector<nlohmann::ordered_json> out;
  out.reserve(count);
  for (int i = 1; i <= count; ++i) {
    char created[64];
    char updated[64];
    const int day = 1 + i / 86400;
    const int s = i % 86400;
    std::snprintf(created, sizeof created, "2024-01-%02dT%02d:%02d:%02dZ", day, s / 3600, s / 60 % 60, s % 60);
    std::snprintf(updated, sizeof updated, "2024-02-%02dT%02d:%02d:%02dZ", day, s / 3600, s / 60 % 60, s % 60);
    out.push_back(comment_json(i, created, updated));
  }
  return out;
}

// Serves the comments at `path` 100 a page by the "page" query value, then an empty page. The
// answers are written once.
inline void serve_comment_pages(FakeServer& server, const std::string& path,
                                const std::vector<nlohmann::ordered_json>& comments) {
  auto pages = std::make_shared<std::vector<std::string>>();
  for (std::size_t first = 0; first < comments.size(); first += 100) {
    nlohmann::ordered_json page = nlohmann::ordered_json::array();
    for (std::size_t i = first; i < std::min(comments.size(), first + 100); ++i) page.push_back(comments[i]);
    pages->push_back(page.dump());
  }
  server.on("GET", path, [pages](const RecordedRequest& request) {
    const auto it = request.query.find("page");
    const std::size_t page = it == request.query.end() ? 1 : std::stoul(it->second);
    const std::string body = page >= 1 && page <= pages->size() ? (*pages)[page - 1] : "[]";
    return FakeResponse::text(body, 200, "application/json");
  });
}

}  // namespace vaxo_test::github
