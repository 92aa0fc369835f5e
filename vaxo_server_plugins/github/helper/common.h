#pragma once
// Small helpers every GitHub operation shares: paging arguments, GitHub's date texts, the
// per-person counts of the search summaries, and the turning of callers' repository names into
// GitHub repositories.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/datetime.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/client/rest.h"

namespace vaxo_server_plugins::github::helper {

using vaxo_core::DateTime;
using vaxo_core::Json;

// Page size to send: none or 0 gives DEFAULT_ITEM_PER_PAGE (30); anything else is held within
// MINIMUM_ITEM_PER_PAGE (1) and MAXIMUM_ITEM_PER_PAGE (100).
std::int64_t get_sanitized_per_page(std::optional<std::int64_t> per_page = std::nullopt);
// Page number to use: none or 0 gives DEFAULT_PAGE (1); smaller numbers are raised to it.
std::int64_t get_sanitized_page(std::optional<std::int64_t> page = std::nullopt);

// The ISO 8601 value of the text (naive or aware as written); none for none or "". Throws
// std::invalid_argument for a text that is no ISO 8601 date-time.
std::optional<DateTime> convert_to_datetime(const std::optional<std::string>& date_str);

// A date-time from a JSON value as GitHub writes dates: texts with "T" and "Z" are read as
// UTC, texts with "T" or with a blank and ":" as written, bare dates as midnight (naive). Null
// gives `default_value` silently; an unreadable text or a value of another kind gives
// `default_value` with a warning in the log. Never throws for a bad date.
std::optional<DateTime> parse_date(const Json& date_value, std::optional<DateTime> default_value = std::nullopt);
// A value that is already a date-time comes back unchanged.
inline std::optional<DateTime> parse_date(const DateTime& date_value, std::optional<DateTime> = std::nullopt) {
  return date_value;
}

// True for the values the counting skips: null, "", [], {}, 0 and false.
bool is_empty_value(const Json& value);
// A value as the counting names it: a text as it stands, anything else as its compact JSON.
std::string as_text(const Json& value);

// Counts `items` (a JSON array of objects) by the value under `key`: a list value counts each
// element, anything else once; null, "", [], {}, 0 and false are skipped. Answers an object from
// each value to {"total_items", "repositories"} (the distinct "repository" values seen with it,
// sorted), largest total first, equal totals in order of first counting.
Json count_items(const Json& items, std::string_view key = "author");

// Full names for the callers' repository names: a name holding "/" stays as written, a bare name
// gets the default organisation (DEFAULT_OWNER() + "/" + name). None gives the one-entry list
// {DEFAULT_OWNER() + "/*"}, the wildcard for every repository of the default organisation; an
// empty list gives an empty list. Makes no request; order and duplicates stay.
std::vector<std::string> resolve_repositories(const std::optional<std::vector<std::string>>& repositories = std::nullopt);

// The repositories a list of full names names, each once. Two names are one repository when they
// differ at most in the letter case of ASCII letters, as GitHub compares owners and names.
struct DistinctRepositories {
  std::vector<std::string> names;   // the first spelling of each, in order of first mention
  std::vector<std::size_t> places;  // of each entry: its repository's index in `names`
  bool respelled = false;           // some entry is spelled otherwise than its name in `names`
};
// Linear in the names' length.
DistinctRepositories distinct_repositories(const std::vector<std::string>& full_names);

// The repositories behind the names, looked up with the caller's client (the owner as an
// organisation, then the repository in it), or every repository of the default organisation for
// the wildcard alone. Each owner and each repository is looked up once however often the names
// name it (compared as distinct_repositories compares them), its answer, success or failure,
// taken for every entry naming it: a repository named twice is returned twice (one object
// shared). A name that cannot be looked up is logged and left out; never throws for GitHub's
// answers.
std::vector<client::GithubRepository> get_repository_objects(
    const client::GithubRestClient& client, const std::optional<std::vector<std::string>>& repository_names = std::nullopt);

// The full names a multi-repository search covers: the names as resolve_repositories gives them
// (no request), or for none the full names of every repository of the default organisation as
// the caller's client lists them. Throws vaxo_core::ValueError "No repositories specified or
// could be resolved" when none is left.
std::vector<std::string> resolve_search_repositories(const client::GithubRestClient& client,
                                                     const std::optional<std::vector<std::string>>& repositories);

// Every repository of the organisation; after a failure (logged) the ones listed before it.
std::vector<client::GithubRepository> _get_organization_repositories(const client::GithubRestClient& client,
                                                                     const std::string& organization);

}  // namespace vaxo_server_plugins::github::helper
