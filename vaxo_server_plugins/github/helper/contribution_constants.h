#pragma once
// Thresholds and HTTP statuses shared by the contributor search: how similar an input must be to
// a member's login or display name to count, how many candidates are kept, and the GitHub error
// statuses the searches tell apart. Similarities are ratios from 0 to 1; every threshold is met
// at or above its value.

namespace vaxo_server_plugins::github::helper {

// Least similarity of input and member login for the member to become a candidate.
inline constexpr double SIMILARITY_LOW_THRESHOLD = 0.3;
// Least similarity of input and a candidate's display name for a confident match.
inline constexpr double SIMILARITY_HIGH_THRESHOLD = 0.9;
// Least login similarity of the best candidate to be taken when no display name matched.
inline constexpr double SIMILARITY_USERNAME_THRESHOLD = 0.7;
// Most candidates kept, best first.
inline constexpr int MAX_MATCHES = 10;
// GitHub's answer for an unknown user or repository.
inline constexpr int HTTP_NOT_FOUND = 404;
// GitHub's answer (with "Git Repository is empty") for a repository without commits.
inline constexpr int HTTP_CONFLICT = 409;

}  // namespace vaxo_server_plugins::github::helper
