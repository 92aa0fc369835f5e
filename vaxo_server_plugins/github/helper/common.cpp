/*
 * Holds paging numbers within bounds, reads dates, counts search results per value and turns
 * callers' repository names into GitHub objects. Names go through resolve_repositories first,
 * which makes no request; get_repository_objects then looks each one up, or lists the whole
 * organisation for the lone wildcard. Lookups within one call are remembered under a case-folded
 * name, failures included, so repeated names cost no further requests. Nothing is kept between
 * calls. Most failures are logged and reduce the result; convert_to_datetime and
 * resolve_search_repositories throw instead.
 */
#include "vaxo_server_plugins/github/helper/common.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_json/key_index.h"
#include "vaxo_json/object_builder.h"

#include "vaxo_server_plugins/github/constant.h"

namespace vaxo_server_plugins::github::helper {

// Zero is tested before the clamp, so it means "not given" and yields the default, while -3 is
// raised to 1 and 500 is cut to 100.
std::int64_t get_sanitized_per_page(std::optional<std::int64_t> per_page) {
  if (!per_page || *per_page == 0) return DEFAULT_ITEM_PER_PAGE;
  return std::min<std::int64_t>(MAXIMUM_ITEM_PER_PAGE, std::max<std::int64_t>(MINIMUM_ITEM_PER_PAGE, *per_page));
}

// There is no upper bound here: -4 becomes 1, but a page beyond the last one passes through
// unchanged.
std::int64_t get_sanitized_page(std::optional<std::int64_t> page) {
  if (!page || *page == 0) return DEFAULT_PAGE;
  return std::max<std::int64_t>(DEFAULT_PAGE, *page);
}

// The text reaches the parser as written, without the rewriting of text_to_parse, and a bad one
// throws where parse_date would log and fall back.
std::optional<DateTime> convert_to_datetime(const std::optional<std::string>& date_str) {
  if (!date_str || date_str->empty()) return std::nullopt;
  return vaxo_core::parse_iso8601(*date_str);
}

namespace {

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return value.type_name();
  }
}

// Brings GitHub's spellings into one form for the parser: "2024-03-01T10:00:00Z" becomes
// "2024-03-01T10:00:00+00:00" and "2024-03-01" becomes "2024-03-01T00:00:00". It only rewrites;
// judging whether the result is a date is left to the parser.
std::string text_to_parse(const std::string& text) {
  const bool has_t = text.find('T') != std::string::npos;
  if (has_t && text.find('Z') != std::string::npos) {
    std::string out;
    // One "Z" grows into six characters, so this room suffices for a normal date without a second
    // allocation.
    out.reserve(text.size() + 6);
    for (char c : text) {
      if (c == 'Z') {
        out += "+00:00";
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  if (has_t) return text;
  // Both signs are needed to take the text as already holding a time, as in "2024-03-01 10:00";
  // with only one of them midnight is appended.
  if (text.find(' ') != std::string::npos && text.find(':') != std::string::npos) return text;
  return text + "T00:00:00";
}

}  // namespace

bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Comparing as double serves all three number kinds, since no non-zero integer converts to 0.
    case Json::value_t::number_float: return value.get<double>() == 0;
    default: return false;
  }
}

// A text is returned without the quotes dump() would add. As a result the text "5" and the number
// 5 have the same name and share one tally.
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::optional<DateTime> parse_date(const Json& date_value, std::optional<DateTime> default_value) {
  if (date_value.is_null()) return default_value;
  if (!date_value.is_string()) {
    spdlog::warn("Unexpected date value type: {}", json_type_name(date_value));
    return default_value;
  }
  const auto& text = date_value.get_ref<const std::string&>();
  if (auto parsed = vaxo_core::try_parse_iso8601(text_to_parse(text))) return parsed;
  spdlog::warn("Unexpected date value: {}", text);
  return default_value;
}

// Tallies are kept in a vector in order of first counting, with a map from each value's text to
// its position. Positions are stored rather than pointers because the vector moves its elements as
// it grows.
Json count_items(const Json& items, std::string_view key) {
  struct Tally {
    std::string value;
    std::int64_t count = 0;
    std::set<std::string> repositories;
  };
  std::vector<Tally> tallies;
  std::unordered_map<std::string, std::size_t, vaxo_json::KeyedTextHash> index;
  const std::string key_text(key);
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto entry = item.find(key_text);
    if (entry == item.end() || is_empty_value(*entry)) continue;
    auto repository = item.find("repository");
    auto count_one = [&](const Json& v) {
      std::string text = as_text(v);
      // The size is read before the push, so a new value is mapped to the slot it is about to
      // fill. The key is a copy of the text, which leaves `text` free to be moved into the tally
      // afterwards.
      auto [it, added] = index.try_emplace(text, tallies.size());
      if (added) tallies.push_back(Tally{std::move(text), 0, {}});
      Tally& t = tallies[it->second];
      ++t.count;
      if (repository != item.end()) t.repositories.insert(as_text(*repository));
    };
    // A list that names the same value twice counts it twice: ["ann", "ann"] adds 2 to "ann",
    // though the repository is recorded once.
    if (entry->is_array()) {
      for (const auto& v : *entry) count_one(v);
    } else {
      count_one(*entry);
    }
  }
  // Stability is what keeps equal totals in order of first counting: b 1, a 3, c 1 comes out as a,
  // b, c.
  std::stable_sort(tallies.begin(), tallies.end(), [](const Tally& a, const Tally& b) { return a.count > b.count; });
  vaxo_json::ObjectBuilder result(tallies.size());
  for (auto& t : tallies) {
    Json repos = Json::array();
    for (const auto& r : t.repositories) repos.push_back(r);
    result.set(std::move(t.value), Json{{"total_items", t.count}, {"repositories", std::move(repos)}});
  }
  return result.take();
}

// ---- repository resolution ------------------------------------------------------------------

namespace {

// The names as a log line shows them; past what a log line keeps, the rest is counted.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Tested before each name is added, so the text may pass the limit by one name. Stopping at
    // index 4 of 10 names reports "6 more", the names not written.
    if (out.size() > vaxo_core::kMaxLogMessageBytes) {
      out += ", ... " + std::to_string(names.size() - i) + " more";
      break;
    }
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

}  // namespace

std::vector<std::string> resolve_repositories(const std::optional<std::vector<std::string>>& repositories) {
  const std::string owner = DEFAULT_OWNER();
  if (!repositories) {
    spdlog::info("No specific repositories provided, will use all repositories in {} organization", owner);
    // get_repository_objects compares against exactly this text to recognise the wildcard, so both
    // places must change together.
    return {owner + "/*"};
  }
  std::vector<std::string> resolved;
  resolved.reserve(repositories->size());
  for (const auto& entry : *repositories) {
    if (entry.find('/') != std::string::npos) {
      resolved.push_back(entry);
    } else {
      resolved.push_back(owner + "/" + entry);
      spdlog::debug("Resolved repository {} to {}", entry, resolved.back());
    }
  }
  if (resolved.empty()) {
    spdlog::warn("No repositories were successfully resolved");
  } else {
    spdlog::info("Successfully resolved repositories: {}", quoted_list(resolved));
  }
  return resolved;
}

std::vector<client::GithubRepository> _get_organization_repositories(const client::GithubRestClient& client,
                                                                     const std::string& organization) {
  // Declared outside the try so that the repositories collected before a failure survive it.
  std::vector<client::GithubRepository> repositories;
  try {
    const auto org = client.get_organization(organization);
    client.for_each_organization_repo(org, [&](const client::GithubRepository& repo) { repositories.push_back(repo); });
    spdlog::info("Found {} repositories in {} organization", repositories.size(), organization);
  } catch (const std::exception& error) {
    spdlog::error("Error fetching repositories from {} organization: {}", organization, error.what());
  }
  return repositories;
}

namespace {

// A name as GitHub compares it: ASCII letters in lower case, every other byte as it is.
std::string folded_name(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// One lookup's answer: the object, or why there is none.
template <class T>
struct Lookup {
  // Whether this is set decides success; `error` may be an empty text even after a failure.
  std::optional<T> found;
  std::string error;
  bool told = false;  // its outcome logged (once, however many entries name it)
};

template <class T>
using Lookups = std::unordered_map<std::string, Lookup<T>, vaxo_json::KeyedTextHash>;

// Runs `find` only for the first mention of a name and stores its outcome. The entry is inserted
// before `find` runs, so a failure is remembered too and not tried again. The returned reference
// stays valid while other names are added, because an unordered_map does not move its elements.
template <class T, class Find>
Lookup<T>& looked_up(Lookups<T>& done, std::string_view name, Find&& find) {
  auto [it, added] = done.try_emplace(folded_name(name));
  if (added) {
    try {
      it->second.found = find();
    } catch (const std::exception& error) {
      it->second.error = error.what();
    }
  }
  return it->second;
}

}  // namespace

// For {"Acme/Web", "acme/web", "acme/api"} the names are {"Acme/Web", "acme/api"}, the places {0,
// 0, 1}, and `respelled` is true because the second entry differs from the first spelling.
DistinctRepositories distinct_repositories(const std::vector<std::string>& full_names) {
  DistinctRepositories distinct;
  distinct.places.reserve(full_names.size());
  std::unordered_map<std::string, std::size_t, vaxo_json::KeyedTextHash> index;
  for (const auto& name : full_names) {
    auto [it, added] = index.try_emplace(folded_name(name), distinct.names.size());
    if (added) {
      distinct.names.push_back(name);
    } else if (distinct.names[it->second] != name) {
      distinct.respelled = true;
    }
    distinct.places.push_back(it->second);
  }
  return distinct;
}

std::vector<client::GithubRepository> get_repository_objects(
    const client::GithubRestClient& client, const std::optional<std::vector<std::string>>& repository_names) {
  const auto resolved = resolve_repositories(repository_names);
  const std::string owner = DEFAULT_OWNER();
  // Only a wildcard standing alone lists the organisation; in a longer list it is looked up like
  // an ordinary name.
  if (resolved.size() == 1 && resolved.front() == owner + "/*") return _get_organization_repositories(client, owner);
  // A list naming one repository many times costs its lookups once, success or failure.
  Lookups<client::GithubOrganization> organizations;
  Lookups<client::GithubRepository> found;
  std::vector<client::GithubRepository> repositories;
  for (const auto& full_name : resolved) {
    auto& repository = looked_up(found, full_name, [&] {
      // A slash is present in each name, because resolve_repositories adds the owner to bare ones.
      const auto slash = full_name.find('/');
      const std::string organization_login = full_name.substr(0, slash);
      const auto& organization =
          looked_up(organizations, organization_login, [&] { return client.get_organization(organization_login); });
      // Turns the owner's remembered failure into this repository's, so that other repositories of
      // the same owner fail without another organisation request.
      if (!organization.found) throw std::runtime_error(organization.error);
      return client.get_repo(*organization.found, full_name.substr(slash + 1));
    });
    const bool tell = !repository.told;
    repository.told = true;
    if (repository.found) {
      repositories.push_back(*repository.found);
      if (tell) spdlog::debug("Successfully fetched repository {}", full_name);
    } else if (tell) {
      spdlog::warn("Could not find repository {}: {}", full_name, repository.error);
    }
  }
  if (repositories.empty()) spdlog::warn("No repositories were successfully fetched");
  return repositories;
}

std::vector<std::string> resolve_search_repositories(const client::GithubRestClient& client,
                                                     const std::optional<std::vector<std::string>>& repositories) {
  std::vector<std::string> names;
  if (repositories) {
    names = resolve_repositories(repositories);
  } else {
    for (const auto& repository : get_repository_objects(client, std::nullopt)) names.push_back(repository.full_name());
  }
  // Reached for an empty list from the caller and also when listing the organisation failed before
  // any repository arrived, since that failure is only logged.
  if (names.empty()) throw vaxo_core::ValueError("No repositories specified or could be resolved");
  return names;
}

}  // namespace vaxo_server_plugins::github::helper
