#include "vaxo_server_plugins/github/gql/paging.h"

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/constant.h"

namespace vaxo_server_plugins::github::gql {

namespace {

constexpr std::string_view kPlaceholder = "{page_query}";
constexpr int kBadGateway = 502;

}  // namespace

std::string build_document(std::initializer_list<std::string_view> fragments, std::string_view operation) {
  std::size_t size = operation.size();
  for (auto f : fragments) size += f.size() + 2;
  std::string document;
  document.reserve(size);
  for (auto f : fragments) {
    document += f;
    document += "\n\n";
  }
  document += operation;
  return document;
}

std::string with_page_query(std::string_view document, std::string_view page_text) {
  std::string out;
  out.reserve(document.size() + page_text.size());
  std::size_t start = 0;
  while (true) {
    const auto at = document.find(kPlaceholder, start);
    if (at == std::string_view::npos) break;
    out += document.substr(start, at - start);
    out += page_text;
    start = at + kPlaceholder.size();
  }
  out += document.substr(start);
  return out;
}

const Json& answer_at(const Json& data, std::initializer_list<std::string_view> path) {
  const Json* at = &data;
  std::string walked;
  for (auto key : path) {
    if (!walked.empty()) walked.push_back('.');
    walked += key;
    if (!at->is_object()) throw vaxo_core::VaxoException("GitHub's answer has no " + walked, kBadGateway);
    auto it = at->find(std::string(key));
    if (it == at->end() || it->is_null()) throw vaxo_core::VaxoException("GitHub's answer has no " + walked, kBadGateway);
    at = &*it;
  }
  return *at;
}

PageWalk::PageWalk(std::string what)
    : what_(std::move(what)), max_pages_(github_settings()->max_pages), budget_(what_) {}

std::optional<std::string> PageWalk::next_cursor(const Json& page_info) {
  ++pages_;
  const auto has_next = page_info.is_object() ? page_info.find("hasNextPage") : page_info.end();
  if (!page_info.is_object() || has_next == page_info.end() || !has_next->is_boolean() || !has_next->get<bool>()) {
    return std::nullopt;
  }
  const auto end = page_info.find("endCursor");
  if (end == page_info.end() || !end->is_string() || end->get_ref<const std::string&>().empty()) {
    throw vaxo_core::VaxoException("GitHub reported another page of " + what_ + " without a cursor", kBadGateway);
  }
  const auto& cursor = end->get_ref<const std::string&>();
  if (!seen_.insert(cursor).second) {
    throw vaxo_core::VaxoException("GitHub repeated the cursor of a page of " + what_, kBadGateway);
  }
  if (pages_ >= max_pages_) {
    throw vaxo_core::VaxoException(
        "GitHub has more than " + std::to_string(max_pages_) + " pages of " + what_ + " (GITHUB_MAX_PAGES)", kBadGateway);
  }
  budget_.check();
  return cursor;
}

http::GithubApiCursorMeta cursor_meta_of(const Json& connection, std::int64_t page_size) {
  const Json& page_info = answer_at(connection, {"pageInfo"});
  http::GithubApiCursorMeta meta;
  meta.total = answer_at(connection, {"totalCount"}).get<std::int64_t>();
  meta.total_page = http::total_pages(meta.total, page_size);
  meta.has_next = page_info.value("hasNextPage", false);
  meta.has_prev = page_info.value("hasPreviousPage", false);
  if (auto start = page_info.find("startCursor"); start != page_info.end() && start->is_string()) {
    meta.backwards_cursor = start->get<std::string>();
  }
  if (auto end = page_info.find("endCursor"); end != page_info.end() && end->is_string()) {
    meta.forwards_cursor = end->get<std::string>();
  }
  return meta;
}

}  // namespace vaxo_server_plugins::github::gql
