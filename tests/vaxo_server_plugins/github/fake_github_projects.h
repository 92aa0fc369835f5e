#pragma once
// Canned answers of GitHub's organisation Projects REST resources, in the shapes of GitHub's
// public docs: projects (cursor-paged with "after" in the Link header), project fields, project
// items, and the issue and pull request an item is made from.
#include <algorithm>
#include <string>
#include <utility>

#include "fake_github.h"

namespace vaxo_test::github {

// A project as GET /orgs/{org}/projectsV2 lists it.
inline Json rest_project(int number, std::string title = "", std::string created_at = "2024-01-01T00:00:00Z",
                         std::string updated_at = "2024-02-01T00:00:00Z") {
  if (title.empty()) title = "Board " + std::to_string(number);
  return {{"id", 1000 + number},
          {"node_id", "PVT_kwDOA" + std::to_string(number)},
          {"owner", {{"login", "acme"}, {"id", 9}, {"type", "Organization"}}},
          {"creator", {{"login", "octocat"}, {"id", 1}, {"type", "User"}}},
          {"title", std::move(title)},
          {"description", nullptr},
          {"public", true},
          {"closed_at", nullptr},
          {"created_at", std::move(created_at)},
          {"updated_at", std::move(updated_at)},
          {"number", number},
          {"short_description", nullptr},
          {"deleted_at", nullptr},
          {"deleted_by", nullptr},
          {"state", "open"}};
}

// A Link header with one relation whose URL carries `param`=`value`.
inline std::string link_to(const FakeServer& server, const std::string& path, const std::string& param,
                           const std::string& value, const std::string& rel) {
  return "<" + server.url(path) + "?per_page=100&" + param + "=" + value + ">; rel=\"" + rel + "\"";
}

// GET /orgs/acme/projectsV2 over `total` projects numbered 1.., `page_size` a page; the page
// after cursor "cur-K" starts at K * page_size, and every page but the last links to the next.
inline FakeHandler project_pages(const FakeServer& server, int total, int page_size = 100) {
  return [&server, total, page_size](const RecordedRequest& request) {
    int page = 0;
    if (auto after = request.query.find("after"); after != request.query.end()) {
      page = std::stoi(after->second.substr(4));
    }
    Json projects = Json::array();
    for (int n = page * page_size + 1; n <= std::min(total, (page + 1) * page_size); ++n) {
      projects.push_back(rest_project(n));
    }
    auto response = FakeResponse::json(projects);
    if ((page + 1) * page_size < total) {
      response.with_header("Link", link_to(server, request.path, "after", "cur-" + std::to_string(page + 1), "next"));
    }
    return response;
  };
}

// A project field as GET /orgs/{org}/projectsV2/{number}/fields lists it.
inline Json rest_project_field(int id, std::string name) {
  return {{"id", id},
          {"node_id", "PVTF_" + std::to_string(id)},
          {"name", std::move(name)},
          {"data_type", "single_select"},
          {"project_url", "https://api.github.com/projects/67890"},
          {"options", {{{"id", "opt1"}, {"name", {{"raw", "High"}, {"html", "High"}}}}}},
          {"created_at", "2022-04-28T12:00:00Z"},
          {"updated_at", "2022-04-28T12:00:00Z"}};
}

// A project item as GET/POST/PATCH of /orgs/{org}/projectsV2/{number}/items answer it.
inline Json rest_project_item(int id, std::string content_type = "Issue") {
  return {{"id", id},
          {"node_id", "PVTI_" + std::to_string(id)},
          {"content", {{"id", 1347}, {"number", 42}, {"title", "Crash on start"}}},
          {"content_type", std::move(content_type)},
          {"creator", {{"login", "octocat"}}},
          {"created_at", "2024-05-01T10:00:00Z"},
          {"updated_at", "2024-05-02T11:30:00Z"},
          {"archived_at", nullptr},
          {"project_url", "https://api.github.com/orgs/acme/projectsV2/7"},
          {"item_url", "https://api.github.com/orgs/acme/projectsV2/7/items/" + std::to_string(id)}};
}

// An issue or pull request as GET /repos/{o}/{r}/issues/{n} and /pulls/{n} answer it.
inline Json rest_issue(std::int64_t id, int number) {
  return {{"id", id}, {"node_id", "I_kw" + std::to_string(id)}, {"number", number}, {"title", "Crash on start"},
          {"state", "open"}};
}

}  // namespace vaxo_test::github
