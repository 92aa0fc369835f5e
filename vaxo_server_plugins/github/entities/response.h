#pragma once
// One GitHub REST answer: its body, status and paging links.
#include <optional>
#include <utility>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::github::entities {

using vaxo_core::Json;

struct GithubAPIResponse {
  Json data;
  std::optional<int> status_code;
  Json pages = Json::object();  // relation -> page number or cursor

  GithubAPIResponse() = default;
  explicit GithubAPIResponse(Json data, std::optional<int> status_code = std::nullopt, Json pages = nullptr)
      : data(std::move(data)), status_code(status_code), pages(pages.is_object() ? std::move(pages) : Json::object()) {}

  friend bool operator==(const GithubAPIResponse&, const GithubAPIResponse&) = default;
};

}  // namespace vaxo_server_plugins::github::entities
