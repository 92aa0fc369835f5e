#include "vaxo_server_plugins/github/helper/pagination.h"

#include <limits>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::helper {

namespace {

// Page numbers beyond this are no real page and would overflow the total.
constexpr std::int64_t kLargestPage = std::int64_t{1} << 40;

bool link_present(const Json& pages, const char* relation) {
  const auto it = pages.find(relation);
  if (it == pages.end() || it->is_null()) return false;
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();  // Json::empty() is false for texts
  if (it->is_array() || it->is_object()) return !it->empty();
  if (it->is_boolean()) return it->get<bool>();
  return true;
}

// (last page - 1) x page size + the last page's items. Without a "last" link the last page is
// the caller's page, whose number may be anything: a total past the largest integer stays at it.
std::int64_t page_total(std::int64_t last_page, std::int64_t per_page, std::int64_t last_page_items) {
  std::int64_t total = 0;
  if (__builtin_mul_overflow(last_page - 1, per_page, &total) ||
      __builtin_add_overflow(total, last_page_items, &total)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return total;
}

}  // namespace

Json create_github_pagination_meta(const Json& link_header_pages, std::int64_t per_page, std::int64_t current_page,
                                   std::int64_t current_page_total_data, const std::string& path, const Json& params,
                                   const auth::AuthenticationScheme& auth_scheme, const Json& body,
                                   const std::string& method) {
  if (!params.is_object()) throw vaxo_core::ValueError("params must be a dictionary");
  const Json pages = link_header_pages.is_object() ? link_header_pages : Json::object();

  std::int64_t last_page = current_page;
  if (const auto last = pages.find("last"); last != pages.end() && last->is_number_integer()) {
    const auto number = last->get<std::int64_t>();
    if (number >= 1 && number <= kLargestPage) last_page = number;
  }

  std::int64_t last_page_items = current_page_total_data;
  if (last_page != current_page) {
    Json query = params;
    query["per_page"] = per_page;
    query["page"] = last_page;
    GithubRequestOptions options;
    options.method = method;
    const auto answer = send_request_to_github(auth_scheme, path, query, body.is_null() ? Json::object() : body, options);
    if (!answer.data.is_array() && !answer.data.is_object()) {
      throw vaxo_core::ValueError("The last page of " + path + " is no list");
    }
    last_page_items = static_cast<std::int64_t>(answer.data.size());
  }

  Json meta = Json::object();
  meta["page"] = current_page;
  meta["limit"] = per_page;
  meta["total"] = page_total(last_page, per_page, last_page_items);
  meta["total_page"] = last_page;
  meta["has_next"] = link_present(pages, "next");
  meta["has_prev"] = link_present(pages, "prev");
  return meta;
}

}  // namespace vaxo_server_plugins::github::helper
