/*
 * Carries requests to GitHub's REST and GraphQL endpoints and turns the answers into JSON. A REST
 * call checks its path, encodes the query, sends once, translates transport failures and reads the
 * paging links from the Link header. A GraphQL call checks the document, posts it with retries and
 * passes the result through the GraphQL error handling before the data is handed out. Both add the
 * size of each answer to a counter of the current thread. The byte budgets measure against that
 * counter, so they must be checked on the thread that makes the requests.
 */
#include "vaxo_server_plugins/github/helper/connect.h"

#include <cctype>
#include <charconv>
#include <exception>
#include <thread>
#include <vector>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/client.h"
#include "vaxo_http/errors.h"
#include "vaxo_http/url.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/gql/common.h"
#include "vaxo_server_plugins/github/gql/document.h"

namespace vaxo_server_plugins::github::helper {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

// The result is a view into the argument's memory and must not outlive it; a text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// One form component: a blank as "+", ":" kept, "+" and every other byte outside the
// unreserved set percent-encoded.
void append_component(std::string& out, std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const auto blank = text.find(' ', start);
    // Encoding the pieces between blanks separately keeps the "+" written for a blank apart from a
    // literal one: "is:pr a+b" becomes "is:pr+a%2Bb".
    out += vaxo_http::url_encode(text.substr(start, blank == std::string_view::npos ? blank : blank - start), ":");
    if (blank == std::string_view::npos) return;
    out.push_back('+');
    start = blank + 1;
  }
}

// A null still sends its name with an empty value, as in "page=". Arrays are spread out by
// encode_github_query beforehand, so one arriving here is nested in another and goes out as
// compact JSON.
std::string param_text(const std::string& name, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::null: return "";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::object: throw std::invalid_argument("Query parameter " + name + " cannot be an object");
    default: return value.dump();
  }
}

// Tells whether the path begins like an absolute URL. A colon counts only before the first slash
// and after a letter followed by scheme characters: "https:x" is a prefix, while "repos/a:b" and
// "1a:b" are not.
bool is_scheme_prefix(std::string_view path) {
  const auto colon = path.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto first_slash = path.find('/');
  if (first_slash != std::string_view::npos && first_slash < colon) return false;
  // The cast is needed because isalpha and isalnum are undefined for negative char values, which
  // bytes above 127 can be.
  if (!std::isalpha(static_cast<unsigned char>(path[0]))) return false;
  for (char c : path.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The path below the base URL, without its leading "/"s; refuses what could leave the API's
// path or add a query.
std::string_view checked_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The caller appends its own "?" and query to this path, so neither sign may already occur in
  // it.
  if (path.find_first_of("?#") != std::string_view::npos) {
    throw vaxo_core::ValueError("GitHub API path must not hold \"?\" or \"#\"");
  }
  if (is_scheme_prefix(path)) throw vaxo_core::ValueError("GitHub API path must be relative to the API base URL");
  std::size_t start = 0;
  // The bound includes the size so that the piece after a trailing "/" is examined too; the loop
  // ends because `start` then moves past the size.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    // Whole segments are compared, so "v1.2" and "..a" pass.
    if (segment == "." || segment == "..") throw vaxo_core::ValueError("GitHub API path must not hold \".\" or \"..\" segments");
    start = end + 1;
  }
  return path;
}

// from_chars accepts no leading "+", hence its removal. The number must use up the whole text and
// fit a long long: " 12 " gives 12, while "12x", an empty text and an overflowing number give
// none.
std::optional<long long> strict_int(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Empty pieces are kept, so "a;;b" gives three and an empty text gives one. The pieces are views
// into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

void add_headers(vaxo_http::Headers& headers, const HeaderMap& extra) {
  for (const auto& [name, value] : extra) headers.set(name, value);
}

// Used by the GraphQL client alone; a 500 is not among the statuses tried again.
bool retried_status(int status) { return status == 502 || status == 503 || status == 504; }

// Only ever grows. A budget remembers the value at its start and works with the difference, so
// several budgets can measure the same traffic without resetting anything.
thread_local std::uint64_t answer_bytes = 0;

void count_answer(const vaxo_http::Response& response) noexcept { answer_bytes += response.body.size(); }

}  // namespace

std::uint64_t answer_bytes_received() noexcept { return answer_bytes; }

WalkTooLargeError::WalkTooLargeError(const std::string& what, long long limit)
    : vaxo_core::VaxoException("GitHub sent more than " + std::to_string(limit) + " bytes of " + what +
                                   " (GITHUB_MAX_WALK_BYTES)",
                               502) {}

namespace {

// The shared budget in force on this thread (ScopedWalkByteBudget), if any.
struct SharedBudget {
  // Non-null means a budget is in force. It points into the outermost ScopedWalkByteBudget, which
  // must therefore stay in place until its destructor clears this.
  const std::string* what = nullptr;
  long long limit = 0;
  std::uint64_t start = 0;
};
thread_local SharedBudget shared_budget;

}  // namespace

WalkByteBudget::WalkByteBudget(std::string what)
    : what_(std::move(what)), limit_(github_settings()->max_walk_bytes), start_(answer_bytes_received()) {
  // Under a shared budget the walk gives up its own name, limit and start, so that consecutive
  // walks draw on one allowance instead of each getting a full one.
  if (shared_budget.what != nullptr) {
    what_ = *shared_budget.what;
    limit_ = shared_budget.limit;
    start_ = shared_budget.start;
    check();  // a walk begun after the shared budget is spent reads nothing
  }
}

// Reaching the limit exactly is still allowed. The bytes have already arrived when this runs, so
// it prevents further requests and does not shorten the answer that went over.
void WalkByteBudget::check() const {
  if (used() > static_cast<std::uint64_t>(limit_)) throw WalkTooLargeError(what_, limit_);
}

ScopedWalkByteBudget::ScopedWalkByteBudget(std::string what) : what_(std::move(what)) {
  // Only the outermost scope sets up the budget; a nested one joins it, and its own name does not
  // appear in the error.
  outer_ = shared_budget.what == nullptr;
  if (outer_) shared_budget = {&what_, github_settings()->max_walk_bytes, answer_bytes_received()};
}

ScopedWalkByteBudget::~ScopedWalkByteBudget() {
  // A nested scope leaves the budget in force for the scope around it.
  if (outer_) shared_budget = {};
}

// Belongs on the thread that built the object, since the shared budget is thread-local and `what`
// may be null elsewhere. With a start of 200 and a limit of 1000 the check passes up to a counter
// of 1200 and throws from 1201.
void ScopedWalkByteBudget::check() const {
  if (answer_bytes_received() - shared_budget.start > static_cast<std::uint64_t>(shared_budget.limit)) {
    throw WalkTooLargeError(*shared_budget.what, shared_budget.limit);
  }
}

std::string DEFAULT_GITHUB_BASE_URL() { return github_settings()->api_base_url; }

// Encodes one segment including any "/" in it, so "a/b" becomes "a%2Fb" and cannot add a level to
// the path. Dots are left alone by the encoding, which is why "." and ".." have to be refused.
std::string github_path_segment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") {
    throw vaxo_core::ValueError("A GitHub path segment must not be empty, \".\" or \"..\"");
  }
  return vaxo_http::url_encode(text);
}

std::string github_path(std::initializer_list<std::string_view> segments) {
  std::string path;
  for (auto segment : segments) {
    // An empty path reliably marks the first segment, because github_path_segment refuses empty
    // ones.
    if (!path.empty()) path.push_back('/');
    path += github_path_segment(segment);
  }
  return path;
}

// An array repeats its name for each element: {"labels": ["a", "b c"]} gives
// "labels=a&labels=b+c". An empty array contributes nothing.
std::string encode_github_query(const Json& params) {
  if (params.is_null()) return {};
  if (!params.is_object()) throw std::invalid_argument("Query parameters must be a JSON object");
  std::string out;
  auto add = [&out](const std::string& name, const std::string& value) {
    if (!out.empty()) out.push_back('&');
    append_component(out, name);
    out.push_back('=');
    append_component(out, value);
  };
  for (const auto& [name, value] : params.items()) {
    if (value.is_array()) {
      for (const auto& element : value) add(name, param_text(name, element));
    } else {
      add(name, param_text(name, value));
    }
  }
  return out;
}

entities::GithubAPIResponse send_request_to_github(const auth::AuthenticationScheme& authentication_scheme,
                                                   std::string_view path, const Json& params, const Json& body,
                                                   const GithubRequestOptions& options) {
  vaxo_http::Request request;
  request.header("Accept", options.accept);
  request.header("X-GitHub-Api-Version", options.api_version);
  add_headers(request.headers, authentication_scheme.to_headers());

  const std::string base = options.base_url ? *options.base_url : DEFAULT_GITHUB_BASE_URL();
  // The path is checked outside the try below, so a refused path reaches the caller as its own
  // ValueError and nothing is sent.
  const std::string plain_url = base + "/" + std::string(checked_path(path));
  const std::string query = encode_github_query(params);
  request.url = query.empty() ? plain_url : plain_url + "?" + query;
  // Messages name the URL without its query, cut: an owner of megabytes makes no megabyte text.
  const std::string shown_url = vaxo_http::shown_url(plain_url);
  request.method = options.method;
  request.timeout = std::chrono::seconds(DEFAULT_REQUEST_TIMEOUT);
  // A redirect comes back as the answer itself, so the authentication headers go only to the URL
  // built here.
  request.follow_redirects = false;

  vaxo_http::Response response;
  // The first matching handler wins, so the order matters: the general one at the end would
  // otherwise swallow the time limit and the transport errors. The translated errors keep the
  // original nested inside.
  try {
    // A null, an array or an empty object sends no body at all.
    if (body.is_object() && !body.empty()) request.body = vaxo_http::Body::json(body);
    response = vaxo_http::Client().request(request);
  } catch (const vaxo_core::SoftTimeLimitExceeded&) {
    throw;  // the running job is out of time: no request error hides that
  } catch (const vaxo_http::TimeoutError&) {
    // GitHub's failures, not the caller's: answered 504 and 502 by the one rule.
    std::throw_with_nested(vaxo_http::OutsideServiceError::timed_out("Request to " + shown_url + " timed out"));
  } catch (const vaxo_http::HttpError& e) {
    std::throw_with_nested(
        vaxo_http::OutsideServiceError::unanswered("Request to " + shown_url + " failed: " + e.what()));
  } catch (const std::exception& e) {
    std::throw_with_nested(vaxo_core::ValueError("Unexpected error during request to " + shown_url + ": " + e.what()));
  }

  // Counted before the status is examined, so error answers use up the byte budget as well.
  count_answer(response);
  // Stands outside the try so that an error status keeps its own exception and is not wrapped as
  // an unexpected error.
  response.raise_for_status();
  Json pages = _parse_link_header_meta(response.headers.get("Link"));
  // Only an empty 202 or 204 becomes null; an empty body with another status still goes to the
  // JSON reader.
  Json data = (response.body.empty() && (response.status == 202 || response.status == 204)) ? Json(nullptr)
                                                                                           : response.json();
  return entities::GithubAPIResponse(std::move(data), response.status, std::move(pages));
}

// Maps each relation to the page to ask for: an entry <...?page=3>; rel="next" gives {"next": 3}.
// The first entry that does not have the expected shape ends the reading, and the relations found
// before it are kept.
Json _parse_link_header_meta(const std::optional<std::string>& link_header) {
  Json pages = Json::object();
  if (!link_header || link_header->empty()) return pages;
  for (std::string_view entry : split(*link_header, ',')) {
    const auto parts = split(entry, ';');
    if (parts.size() != 2) break;
    std::string_view link = trim(parts[0]);
    // Drops the first and last character, normally the angle brackets, without looking at them;
    // the quotes around the relation are removed the same way.
    link = link.size() >= 2 ? link.substr(1, link.size() - 2) : std::string_view();
    const auto rel_pieces = split(trim(parts[1]), '=');
    if (rel_pieces.size() < 2) break;
    std::string_view rel = rel_pieces[1];
    rel = rel.size() >= 2 ? rel.substr(1, rel.size() - 2) : std::string_view();

    std::string_view query;
    if (auto q = link.find('?'); q != std::string_view::npos) {
      query = link.substr(q + 1);
      if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    }
    std::optional<std::string> page, after, before;
    for (auto& [name, value] : vaxo_http::parse_query(query)) {
      // Empty values are passed over, and the first non-empty occurrence of a name wins.
      if (value.empty()) continue;
      if (name == "page" && !page) page = value;
      if (name == "after" && !after) after = value;
      if (name == "before" && !before) before = value;
    }
    // A page number takes precedence over the cursors, and "after" over "before". Pages are stored
    // as integers and cursors as text; a link with none of the three adds no entry.
    if (page) {
      auto number = strict_int(*page);
      if (!number) break;
      pages[std::string(rel)] = *number;
    } else if (after) {
      pages[std::string(rel)] = *after;
    } else if (before) {
      pages[std::string(rel)] = *before;
    }
  }
  return pages;
}

GithubGraphQLClient::GithubGraphQLClient(std::string url, vaxo_http::Headers headers,
                                         std::chrono::milliseconds timeout, int retries)
    : url_(std::move(url)), headers_(std::move(headers)), timeout_(timeout), retries_(retries) {}

// Answers the whole GraphQL result, which may hold "errors"; judging them is left to
// query_github_gql. Exceptions other than timeouts and connection errors leave at once without a
// retry.
Json GithubGraphQLClient::execute(std::string_view document, const Json& variables) const {
  gql::check_graphql_document(document);

  vaxo_http::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = headers_;
  request.timeout = timeout_;
  Json payload = Json::object();
  payload["query"] = document;
  payload["variables"] = variables.is_null() ? Json::object() : variables;
  request.body = vaxo_http::Body::json(payload);

  const vaxo_http::Client client;
  vaxo_http::Response response;
  // `retries_` counts the extra attempts, and the pause doubles each time: with 2 there are up to
  // three requests, with pauses of 100 and 200 ms between them.
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt >= retries_;
    try {
      response = client.request(request);
      count_answer(response);
    } catch (const vaxo_http::TimeoutError&) {
      if (last) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100 << attempt));
      continue;
    } catch (const vaxo_http::ConnectionError&) {
      if (last) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100 << attempt));
      continue;
    }
    // On the last attempt such a status is not retried but falls through, so its body is still
    // examined for a GraphQL result.
    if (!last && retried_status(response.status)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 << attempt));
      continue;
    }
    break;
  }

  Json result = vaxo_json::parse_or_discarded(response.body);
  // The body is judged before the status, so an error status that carries "errors" is returned as
  // a result and its messages are not lost.
  const bool is_result = result.is_object() && (result.contains("data") || result.contains("errors"));
  if (is_result) {
    // The errors become a failure text for the caller: free of the request's token, however quoted.
    if (auto errors = result.find("errors"); errors != result.end() && response.secrets) response.secrets->scrub(*errors);
    return result;
  }
  // Without a result the status decides the kind of failure: an error status keeps its number in
  // the exception, while a successful one means the body was not GraphQL.
  if (!response.ok()) {
    throw TransportServerError("GraphQL endpoint answered " + std::to_string(response.status) + " without a result",
                               response.status);
  }
  throw TransportQueryError("GraphQL endpoint answered " + std::to_string(response.status) +
                            " with a body that is no GraphQL result");
}

GithubGraphQLClient get_github_gql_client(const auth::AuthenticationScheme& auth_scheme,
                                          const std::optional<HeaderMap>& custom_headers) {
  vaxo_http::Headers headers;
  headers.set("Content-Type", "application/json");
  add_headers(headers, auth_scheme.to_headers());
  if (custom_headers && !custom_headers->empty()) add_headers(headers, *custom_headers);
  // Held once so that the URL and the timeout come from the same settings object.
  const auto settings = github_settings();
  return GithubGraphQLClient(settings->graphql_url, std::move(headers),
                             std::chrono::duration_cast<std::chrono::milliseconds>(settings->graphql_timeout));
}

Json query_github_gql(const auth::AuthenticationScheme& auth_scheme, std::string_view query, const Json& variables,
                      const std::optional<HeaderMap>& headers) {
  const GithubGraphQLClient client = get_github_gql_client(auth_scheme, headers);
  Json result = client.execute(query, variables);
  // Runs before the data is taken, so an error it throws prevents partial data from being
  // returned.
  gql::handle_graphql_error(result);
  auto data = result.find("data");
  // A result without "data" gives null, and otherwise the value is moved out of the local result
  // to avoid copying a large answer.
  return data == result.end() ? Json(nullptr) : std::move(*data);
}

}  // namespace vaxo_server_plugins::github::helper
