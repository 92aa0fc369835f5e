#include "vaxo_server_plugins/github/helper/user_resolution.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "vaxo_core/similarity.h"

namespace vaxo_server_plugins::github::helper {

namespace {

// What GitHub can never hold as a login and the transport refuses as a path segment.
bool cannot_be_login(const std::string& text) { return text.empty() || text == "." || text == ".."; }

void log_not_found(const std::string& username) {
  spdlog::info("User '{}' not found via direct lookup, trying organization lookup", username);
}

}  // namespace

std::optional<std::string> _try_direct_user_lookup(const client::GithubRestClient& github_client,
                                                   const std::string& username) {
  if (cannot_be_login(username)) {
    log_not_found(username);
    return std::nullopt;
  }
  try {
    return github_client.get_user(username).login();
  } catch (const client::GithubRequestError& error) {
    if (error.status() == HTTP_NOT_FOUND) {
      log_not_found(username);
    } else {
      spdlog::error("Unexpected error in direct user lookup: {}", error.what());
    }
    return std::nullopt;
  }
}

std::vector<UsernameCandidate> _find_similar_usernames(const client::GithubRestClient& github_client,
                                                       const client::GithubOrganization& org,
                                                       const std::string& username) {
  const std::u32string input = vaxo_core::lowered_code_points(username);
  std::vector<UsernameCandidate> best_matches;
  best_matches.reserve(MAX_MATCHES + 1);
  long long processed_count = 0;
  github_client.for_each_organization_member(org, [&](const vaxo_core::Json& member) {
    ++processed_count;
    if (!member.is_object()) return;
    const auto login = member.find("login");
    if (login == member.end() || !login->is_string()) return;
    const auto& member_login = login->get_ref<const std::string&>();
    if (member_login.empty()) return;
    const double similarity = vaxo_core::sequence_ratio(input, vaxo_core::lowered_code_points(member_login));
    if (similarity < SIMILARITY_LOW_THRESHOLD) return;
    // Behind every candidate at least as similar: a stable descending order.
    const auto at = std::find_if(best_matches.begin(), best_matches.end(),
                                 [similarity](const UsernameCandidate& c) { return c.similarity < similarity; });
    best_matches.insert(at, UsernameCandidate{member_login, similarity});
    if (best_matches.size() > static_cast<std::size_t>(MAX_MATCHES)) best_matches.pop_back();
  });
  spdlog::info("Processed {} total members", processed_count);
  return best_matches;
}

std::optional<std::string> _evaluate_name_matches(const client::GithubRestClient& github_client,
                                                  const std::vector<UsernameCandidate>& best_matches,
                                                  const std::string& username) {
  for (const auto& candidate : best_matches) {
    const std::string& member_login = candidate.login;
    try {
      if (cannot_be_login(member_login)) continue;
      const std::string actual_name = github_client.get_user(member_login).name();
      if (actual_name.empty()) continue;
      const double name_similarity = vaxo_core::text_similarity(username, actual_name);
      spdlog::info("Comparing '{}' with '{}' (user: {}): similarity = {:.2f}", username, actual_name, member_login,
                   name_similarity);
      if (name_similarity >= SIMILARITY_HIGH_THRESHOLD) {
        spdlog::info("High confidence match: '{}' \u2192 '{}' (actual name: '{}', similarity: {:.2f})", username,
                     member_login, actual_name, name_similarity);
        return member_login;
      }
    } catch (const std::exception&) {
      // A candidate whose profile cannot be read is passed over.
    }
  }
  return std::nullopt;
}

}  // namespace vaxo_server_plugins::github::helper
