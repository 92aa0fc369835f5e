#include "vaxo_mcp/auth.h"

#include <algorithm>

#include "vaxo_mcp/metadata.h"

namespace vaxo_mcp {

bool AccessToken::has_scope(const std::string& scope) const {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> split_scopes(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

AuthProvider::AuthProvider(std::vector<std::string> scopes, std::string base)
    : required_scopes(std::move(scopes)), base_url(std::move(base)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
}

TokenVerifier::TokenVerifier(std::vector<std::string> scopes, std::string base, std::vector<std::string> servers)
    : AuthProvider(std::move(scopes), std::move(base)), authorization_servers_(std::move(servers)) {}

std::vector<std::string> TokenVerifier::authorization_servers(const vaxo_web::Request&) const {
  return authorization_servers_;
}

}  // namespace vaxo_mcp
