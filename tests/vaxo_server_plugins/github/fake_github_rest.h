#pragma once
// GitHub's REST lists on loopback: a handler that serves a list page by page from the
// "per_page" and "page" of each request, with the "Link" header GitHub sends (first and prev
// from page 2 on, next and last before the last page), and the query pairs of a request.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace vaxo_test::github {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The "Link" value for `url` (scheme, host and path) with `query` (the request's other pairs)
// and the relations given.
inline std::string link_header(const std::string& url, const QueryPairs& query,
                               const std::vector<std::pair<std::string, long long>>& relations) {
  std::string base = url + "?";
  for (const auto& [name, value] : query) {
    if (name != "page") base += name + "=" + value + "&";
  }
  std::string out;
  for (const auto& [rel, page] : relations) {
    if (!out.empty()) out += ", ";
    out += "<" + base + "page=" + std::to_string(page) + ">; rel=\"" + rel + "\"";
  }
  return out;
}

// Serves `items` as GitHub serves a list (default page size 30).
inline FakeHandler paged_list(std::string url_base, nlohmann::ordered_json items) {
  return [url_base = std::move(url_base), items = std::move(items)](const RecordedRequest& request) {
    const long long per_page = request.query.count("per_page") ? std::stoll(request.query.at("per_page")) : 30;
    const long long page = request.query.count("page") ? std::stoll(request.query.at("page")) : 1;
    const long long total = static_cast<long long>(items.size());
    const long long last = std::max(1LL, (total + per_page - 1) / per_page);
    nlohmann::ordered_json slice = nlohmann::ordered_json::array();
    for (long long i = (page - 1) * per_page; i < std::min(total, page * per_page); ++i) slice.push_back(items[i]);
    std::vector<std::pair<std::string, long long>> relations;
    if (page > 1) {
      relations.emplace_back("prev", std::min(page - 1, last));
      relations.emplace_back("first", 1);
    }
    if (page < last) {
      relations.emplace_back("next", page + 1);
      relations.emplace_back("last", last);
    }
    auto response = FakeResponse::json(slice);
    if (!relations.empty()) response.with_header("Link", link_header(url_base + request.path, request.query_params, relations));
    return response;
  };
}

// Objects {"login": prefix + n} (or the key given) for n = 1..count.
inline nlohmann::ordered_json numbered(int count, const std::string& prefix, const std::string& key = "login") {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (int n = 1; n <= count; ++n) out.push_back({{key, prefix + std::to_string(n)}});
  return out;
}

}  // namespace vaxo_test::github
