#include "vaxo_server_plugins/github_copilot_analytics/services/github_copilot_api.h"

#include <chrono>
#include <stdexcept>

#include "vaxo_http/client.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/github_copilot_analytics/constants.h"

namespace vaxo_server_plugins::github_copilot_analytics::services {

namespace {

std::string query_value(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

std::string org_endpoint(const std::string& organization, const std::string& tail) {
  return "/orgs/" + vaxo_http::path_segment(organization) + tail;
}

std::map<std::string, std::string> GithubCopilotApiService::_get_headers() const {
  auto headers = auth_scheme.to_headers();
  headers["Accept"] = "application/vnd.github+json";
  headers["X-GitHub-Api-Version"] = CURRENT_API_VERSION;
  return headers;
}

Json GithubCopilotApiService::_make_request(const std::string& method, const std::string& endpoint,
                                            const Json& payload, const Json& params) const {
  const std::string url = base_url_ + endpoint;
  vaxo_http::Options options;
  options.timeout = std::chrono::seconds(DEFAULT_TIMEOUT);
  for (const auto& [name, value] : _get_headers()) options.header(name, value);
  const vaxo_http::Client http;
  vaxo_http::Response response;
  if (method == "GET") {
    if (params.is_object())
      for (const auto& [name, value] : params.items()) options.param(name, query_value(value));
    response = http.get(url, options);
  } else if (method == "POST") {
    response = http.post(url, vaxo_http::Body::json(payload), options);
  } else if (method == "DELETE") {
    response = http.delete_(url, vaxo_http::Body::json(payload), options);
  } else {
    throw std::invalid_argument("Unsupported HTTP method: " + method);
  }
  response.raise_for_status();
  return response.json();
}

Json GithubCopilotApiService::add_users_to_copilot(const std::string& organization,
                                                   const std::vector<std::string>& selected_usernames) const {
  return _make_request("POST", org_endpoint(organization, "/copilot/billing/selected_users"),
                       Json{{"selected_usernames", selected_usernames}});
}

Json GithubCopilotApiService::remove_users_from_copilot(const std::string& organization,
                                                        const std::vector<std::string>& selected_usernames) const {
  return _make_request("DELETE", org_endpoint(organization, "/copilot/billing/selected_users"),
                       Json{{"selected_usernames", selected_usernames}});
}

Json GithubCopilotApiService::get_copilot_seats(const std::string& organization, std::optional<std::int64_t> page,
                                                std::optional<std::int64_t> per_page) const {
  Json params = Json::object();
  if (page) params["page"] = *page;
  if (per_page) params["per_page"] = *per_page;
  return _make_request("GET", org_endpoint(organization, "/copilot/billing/seats"), nullptr, params);
}

}  // namespace vaxo_server_plugins::github_copilot_analytics::services
