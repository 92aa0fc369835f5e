#pragma once
// URL query helpers for the OAuth2 return and for callback URLs.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo_server_plugins::utils {

// The URL with the query parameter `key` set to `value`. The existing query is read as an HTML
// form query ("&" separates, pieces without "=" or with an empty value are dropped, a repeated
// name keeps its first place and its last value), the key is replaced in place or appended,
// and the query is written again form-encoded (space as "+", everything but letters, digits
// and "_.-~" escaped). Scheme is lower-cased; the rest of the URL is kept as written; an empty
// fragment marker is dropped. Throws std::invalid_argument for a network location with
// unbalanced IPv6 brackets.
std::string append_query_param(std::string_view url, std::string_view key, std::string_view value);

// True for an absolute URL whose scheme is http or https and which names a host.
bool is_absolute_http_url(std::string_view url);

// The most callback URLs one request may name.
inline constexpr std::size_t kMaxCallbackUrls = 10;

// True for an absolute http or https URL without user information ("user:pw@"): the one
// check of every callback URL.
bool is_valid_callback_url(std::string_view url);

// Throws vaxo_model::ValueError ("callback URL must be an absolute http or https URL", or
// "callback URL must not hold user information") unless is_valid_callback_url; for field
// validators of callback URLs. The list form also refuses more than kMaxCallbackUrls URLs.
void validate_callback_url(const std::string& url);
void validate_callback_urls(const std::vector<std::string>& urls);

}  // namespace vaxo_server_plugins::utils
