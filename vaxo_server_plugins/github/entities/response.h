#pragma once
// One answer of GitHub's REST API as the transport hands it on: the decoded body, the status and
// the page links of the "Link" header.
#include "vaxo_core/json.h"

#include <optional>

namespace vaxo_server_plugins::github::entities {

// Github API Response.
struct GithubAPIResponse {
  // The body decoded from JSON, unchanged (array, object, or any other JSON value).
  vaxo_core::Json data;
  std::optional<int> status_code;
  // rel -> page number (integer) or cursor (text); never null.
  vaxo_core::Json pages = vaxo_core::Json::object();

  // `pages` that counts as false (null, {}, [], "", 0, false) gives a new empty object.
  explicit GithubAPIResponse(vaxo_core::Json data, std::optional<int> status_code = std::nullopt,
                             vaxo_core::Json pages = nullptr)
      : data(std::move(data)), status_code(status_code) {
    if (!pages.is_null() && !pages.empty() && pages != false && pages != 0) this->pages = std::move(pages);
  }
  friend bool operator==(const GithubAPIResponse&, const GithubAPIResponse&) = default;
};

}  // namespace vaxo_server_plugins::github::entities
