#pragma once
// The road to GitHub's two APIs: one REST request with the caller's credential (paging links
// read from the "Link" header), and one GraphQL query through a small blocking client.
//
//   auto answer = send_request_to_github(auth, github_path({"repos", owner, repo, "issues"}),
//                                        {{"state", "open"}, {"per_page", 30}}, Json::object());
//   Json data = query_github_gql(auth, document, {{"owner", owner}, {"repo", repo}});
//
// Both block the calling thread (route handlers run on the worker pool) and keep nothing between
// calls but the settings of constant.h.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/json.h"
#include "vaxo_http/headers.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/entities/response.h"

namespace vaxo_server_plugins::github::helper {

using vaxo_core::Json;
using HeaderMap = std::map<std::string, std::string>;

// Seconds one REST request may take.
inline constexpr int DEFAULT_REQUEST_TIMEOUT = 5;
// Value of the "X-GitHub-Api-Version" header unless a caller names another.
inline constexpr const char* DEFAULT_API_VERSION = "2022-11-28";
inline constexpr const char* kDefaultAccept = "application/vnd.github+json";
// Retries of a GraphQL exchange that failed to connect, timed out or got 502/503/504.
inline constexpr int kGraphqlRetries = 3;

// The REST API base URL in force (the GITHUB_API_BASE_URL setting).
std::string DEFAULT_GITHUB_BASE_URL();

// One caller text as one path segment, percent-encoded ("a/b" gives "a%2Fb"). Throws
// std::invalid_argument for "", "." and "..".
std::string github_path_segment(std::string_view text);
// The segments, each made by github_path_segment, joined by "/".
std::string github_path(std::initializer_list<std::string_view> segments);

// The query string of `params` (a JSON object, or null for none), pairs in the object's order:
// texts as they are, numbers in decimal, booleans "true"/"false", null as "", a list as one
// pair per element. A blank is written "+", ":" stays, every other byte but A-Z a-z 0-9 _ . - ~
// is percent-encoded ("+" as %2B). Throws std::invalid_argument for params that are no object
// or a value that is an object.
std::string encode_github_query(const Json& params);

struct GithubRequestOptions {
  std::string method = "GET";
  std::optional<std::string> base_url;  // default DEFAULT_GITHUB_BASE_URL()
  std::string api_version = DEFAULT_API_VERSION;
  std::string accept = kDefaultAccept;
};

// One REST request: base URL, "/", the path without its leading "/"s, and the query of
// `params`; `body` is sent as JSON only when it is a non-empty object. Headers: "Accept",
// "X-GitHub-Api-Version", then the credential's headers (which replace those of the same name).
// Answers the body as JSON (null for an empty 202 or 204 answer), the status and the paging map
// of the "Link" header.
// Throws std::invalid_argument before sending for a path holding "?", "#", a scheme or a "." or
// ".." segment; vaxo_http::OutsideServiceError "Request to <url> timed out" (504) after
// DEFAULT_REQUEST_TIMEOUT seconds and "Request to <url> failed: <error>" (502) when the exchange
// fails, vaxo_core::ValueError "Unexpected error during request to <url>: <error>" for any other
// failure while sending (the cause nested; <url> holds no query and is cut to 256 bytes);
// vaxo_http::HttpStatusError for a status outside 2xx (redirects are not followed);
// vaxo_http::JsonDecodeError for a body that is not JSON.
entities::GithubAPIResponse send_request_to_github(const auth::AuthenticationScheme& authentication_scheme,
                                                   std::string_view path, const Json& params, const Json& body,
                                                   const GithubRequestOptions& options = {});

// Bytes of GitHub answer bodies (REST and GraphQL, every attempt) this thread has received so far.
std::uint64_t answer_bytes_received() noexcept;

// A walk over every page read more than GITHUB_MAX_WALK_BYTES bytes of GitHub answers (502).
class WalkTooLargeError : public vaxo_core::VaxoException {
 public:
  WalkTooLargeError(const std::string& what, long long limit);
};

// The byte budget of one walk over every page (besides GITHUB_MAX_PAGES): the GitHub answers
// this thread received since the budget was made, the walk's own pages and whatever is read
// while it runs, at most GITHUB_MAX_WALK_BYTES (read when the budget is made). Inside a
// ScopedWalkByteBudget the walk counts against that one instead (and fails at once when it is
// spent).
//
//   WalkByteBudget budget("comments of " + path);
//   for (;;) { read a page; keep its items; if (no next page) break; budget.check(); }
class WalkByteBudget {
 public:
  explicit WalkByteBudget(std::string what);
  // Throws WalkTooLargeError naming `what` and the setting once the walk read more than the limit.
  void check() const;
  std::uint64_t used() const noexcept { return answer_bytes_received() - start_; }

 private:
  std::string what_;
  long long limit_;
  std::uint64_t start_;
};

// One byte budget for everything a job (or a request) reads from GitHub while it lives on this
// thread, however many walks it makes: every WalkByteBudget made meanwhile counts from its
// start and names it, so that all the walks together read at most GITHUB_MAX_WALK_BYTES. A
// scope made inside another one joins it. Code that goes on after one item's failure must let
// WalkTooLargeError through: the budget is the whole scope's.
//
//   ScopedWalkByteBudget budget("the pull requests and commits of " + repository);
//   for (each pull request) { budget.check(); walk its commits; }
class ScopedWalkByteBudget {
 public:
  explicit ScopedWalkByteBudget(std::string what);
  ~ScopedWalkByteBudget();
  ScopedWalkByteBudget(const ScopedWalkByteBudget&) = delete;
  ScopedWalkByteBudget& operator=(const ScopedWalkByteBudget&) = delete;
  // Throws WalkTooLargeError naming the scope (the outermost one) once it read more than the limit.
  void check() const;

 private:
  std::string what_;
  bool outer_ = false;
};

// The paging map of a "Link" header: relation -> the link's "page" as an integer, else its
// "after" or "before" cursor as text; links with none of them add nothing. Reading stops
// silently at the first entry that is not `<link>; rel="name"` or whose page is no integer.
Json _parse_link_header_meta(const std::optional<std::string>& link_header);

// The endpoint answered an HTTP error status and no GraphQL result.
class TransportServerError : public std::runtime_error {
 public:
  TransportServerError(const std::string& message, int status) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The endpoint answered a success status with a body that is no GraphQL result.
class TransportQueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A blocking GraphQL client bound to one endpoint with fixed headers.
class GithubGraphQLClient {
 public:
  GithubGraphQLClient(std::string url, vaxo_http::Headers headers, std::chrono::milliseconds timeout,
                      int retries = kGraphqlRetries);

  // Checks the document (gql/document.h; nothing is sent when it fails), then POSTs
  // {"query", "variables"} (variables {} for null) and answers the whole execution result
  // ({"data", "errors", "extensions"}), also when it came with an error status. Each exchange
  // ends after the time-out; connection failures, time-outs and 502/503/504 are retried with
  // short waits. Throws GraphQLSyntaxError / GraphQLValidationError, TransportServerError,
  // TransportQueryError, and vaxo_http::ConnectionError / TimeoutError when the retries ran out.
  Json execute(std::string_view document, const Json& variables) const;

  const std::string& url() const noexcept { return url_; }
  const vaxo_http::Headers& headers() const noexcept { return headers_; }

 private:
  std::string url_;
  vaxo_http::Headers headers_;
  std::chrono::milliseconds timeout_;
  int retries_;
};

// A client for GitHub's GraphQL endpoint (the GITHUB_GRAPHQL_URL setting) whose headers are
// "Content-Type: application/json", then the credential's headers, then `custom_headers`, each
// replacing earlier ones of the same name. Nothing is sent yet.
GithubGraphQLClient get_github_gql_client(const auth::AuthenticationScheme& auth_scheme,
                                          const std::optional<HeaderMap>& custom_headers = std::nullopt);

// Runs one query (one POST) and answers the result's "data". Throws gql::GraphQLError (400,
// the errors as details) when the result carries errors, whatever data came beside them, and
// whatever GithubGraphQLClient::execute throws.
Json query_github_gql(const auth::AuthenticationScheme& auth_scheme, std::string_view query,
                      const Json& variables = nullptr, const std::optional<HeaderMap>& headers = std::nullopt);

}  // namespace vaxo_server_plugins::github::helper
