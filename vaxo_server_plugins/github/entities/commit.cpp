/*
 * Turns commit objects of GitHub's REST API into typed Commit records, and carries the filter and
 * cache key of a commit search. Commit::from_dict reads the nested git details first, then
 * accounts, statistics, files and parents; a bad member ends it with an exception, so no
 * half-filled record comes back. SearchFilters::from_json is the reading side of to_json, and
 * CommitSearchContext::cache_key builds its key from the repository and filters, passing caller
 * texts through escape_cache_key_part.
 */
#include "vaxo_server_plugins/github/entities/commit.h"

#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/timestamp.h"

namespace vaxo_server_plugins::github::entities {
namespace {

const Json& object_member(const Json& object, const char* key) {
  const Json& value = required_member(object, key);
  if (!value.is_object())
    throw std::invalid_argument(std::string("Member '") + key + "' must be a JSON object, got " + value.type_name());
  return value;
}

const Json& array_member(const Json& object, const char* key) {
  const Json& value = required_member(object, key);
  if (!value.is_array())
    throw std::invalid_argument(std::string("Member '") + key + "' must be a JSON array, got " + value.type_name());
  return value;
}

// The key itself must be present, but null or an empty object counts as no identity. Anything else
// needs a date, while name and email may be missing: {"name": "Ann"} throws.
std::optional<GitUser> git_user(const Json& commit, const char* key) {
  const Json& user = required_member(commit, key);
  if (user.is_null() || (user.is_object() && user.empty())) return std::nullopt;
  return GitUser{parse_github_timestamp(required_member(user, "date")), optional_member(user, "name"),
                 optional_member(user, "email")};
}

// Looser than git_user: a missing key is as good as null here. Other values, an empty object
// included, are left to SimpleUser::from_dict.
std::optional<SimpleUser> account(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  return SimpleUser::from_dict(*it);
}

}  // namespace

// A value that is not text and a text outside the enum both fall through to the same throw; dump()
// shows a wrong text in quotes.
FileStatus file_status_from(const Json& text) {
  if (text.is_string())
    if (auto status = vaxo_model::enum_from_text<FileStatus>(text.get_ref<const std::string&>())) return *status;
  throw std::invalid_argument(text.dump() + " is not a valid FileStatus");
}

Commit Commit::from_dict(const Json& data) {
  const Json& details = object_member(data, "commit");
  const Json& tree = object_member(details, "tree");
  TreeInfo tree_info{required_member(tree, "sha"), required_member(tree, "url")};

  const Json& verification_json = object_member(details, "verification");
  Verification verification{required_member(verification_json, "verified"), required_member(verification_json, "reason"),
                            optional_member(verification_json, "signature"),
                            optional_member(verification_json, "payload"), std::nullopt};
  // Null or empty text means no verification time, so verified_at keeps the nullopt set above.
  Json verified_at = optional_member(verification_json, "verified_at");
  if (!verified_at.is_null() && verified_at != "") verification.verified_at = parse_github_timestamp(verified_at);

  auto git_author = git_user(details, "author");
  auto git_committer = git_user(details, "committer");
  CommitDetails commit_details{required_member(details, "url"),
                               required_member(details, "message"),
                               std::move(tree_info),
                               required_member(details, "comment_count"),
                               std::move(verification),
                               std::move(git_author),
                               std::move(git_committer)};

  auto author = account(data, "author");
  auto committer = account(data, "committer");

  std::optional<CommitStats> stats;
  if (auto it = data.find("stats"); it != data.end())
    stats = CommitStats{required_member(*it, "additions"), required_member(*it, "deletions"),
                        required_member(*it, "total")};

  std::optional<std::vector<DiffEntry>> files;
  // A missing list leaves files at nullopt, whereas an empty array gives an empty vector, so a
  // reader can tell "not sent" from "no files".
  if (data.contains("files")) {
    const Json& list = array_member(data, "files");
    files.emplace();
    files->reserve(list.size());
    for (const Json& f : list) {
      files->push_back(DiffEntry{required_member(f, "sha"), required_member(f, "filename"),
                                 file_status_from(required_member(f, "status")), required_member(f, "additions"),
                                 required_member(f, "deletions"), required_member(f, "changes"),
                                 required_member(f, "blob_url"), required_member(f, "raw_url"),
                                 required_member(f, "contents_url"), optional_member(f, "patch"),
                                 optional_member(f, "previous_filename")});
    }
  }

  // The values are matched to Commit's fields by position, so their order must follow the
  // declaration; the {} stands for parents, which are filled in below.
  Commit commit{required_member(data, "url"),
                required_member(data, "sha"),
                required_member(data, "node_id"),
                required_member(data, "html_url"),
                required_member(data, "comments_url"),
                std::move(commit_details),
                {},
                std::move(author),
                std::move(committer),
                std::move(stats),
                std::move(files)};
  const Json& parents = array_member(data, "parents");
  commit.parents.reserve(parents.size());
  for (const Json& p : parents)
    commit.parents.push_back(CommitParent{required_member(p, "sha"), required_member(p, "url"),
                                          optional_member(p, "html_url")});
  return commit;
}

SearchFilters SearchFilters::from_json(const Json& data) {
  if (!data.is_object())
    throw std::invalid_argument(std::string("SearchFilters must be built from a JSON object, got ") + data.type_name());
  SearchFilters filters;
  auto text_of = [](const Json& v, const std::string& key) {
    if (!v.is_string()) throw std::invalid_argument("SearchFilters." + key + " must be text or null");
    return v.get<std::string>();
  };
  // Members are checked by name, so a misspelt filter such as "autor" throws instead of silently
  // widening the search. Null leaves a field unset, just as leaving it out does.
  for (const auto& [key, value] : data.items()) {
    if (key == "author") {
      if (!value.is_null()) filters.author = text_of(value, key);
    } else if (key == "since_date" || key == "until_date") {
      auto& field = key == "since_date" ? filters.since_date : filters.until_date;
      if (!value.is_null()) field = vaxo_core::parse_iso8601(text_of(value, key));
    } else if (key == "fields") {
      if (value.is_null()) continue;
      if (!value.is_array()) throw std::invalid_argument("SearchFilters.fields must be a list of text or null");
      // Engaged before the loop so that an empty list stays an empty list and does not turn into
      // null.
      filters.fields.emplace();
      for (const Json& f : value) filters.fields->push_back(text_of(f, key));
    } else {
      throw std::invalid_argument("SearchFilters got an unexpected member '" + key + "'");
    }
  }
  return filters;
}

// Escaping "%" as well keeps the mapping reversible: ":" becomes "%3A", while a literal "%3A"
// becomes "%253A", so the two never meet.
std::string escape_cache_key_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case ':':
        out += "%3A";
        break;
      case '_':
        out += "%5F";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// For repository "org/my_repo", author "ann" and a since date of 2024-01-05 the key is
// "github::pr_commits::org/my%5Frepo::author:ann::since:2024-01-05". The labels keep a lone since
// date apart from a lone until date, and the dates need no escaping because their format yields
// digits and hyphens.
std::string CommitSearchContext::cache_key() const {
  std::string key = GITHUB_PR_COMMITS_CACHE_KEY;
  key += "::";
  key += escape_cache_key_part(repository);
  if (filters.author && !filters.author->empty()) key += "::author:" + escape_cache_key_part(*filters.author);
  if (filters.since_date) key += "::since:" + vaxo_core::strftime(*filters.since_date, GITHUB_DATE_FORMAT);
  if (filters.until_date) key += "::until:" + vaxo_core::strftime(*filters.until_date, GITHUB_DATE_FORMAT);
  return key;
}

}  // namespace vaxo_server_plugins::github::entities
