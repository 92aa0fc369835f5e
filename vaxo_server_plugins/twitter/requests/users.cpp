/*
 * Checks the user lookup's input. One check runs on the raw JSON and counts identifiers; the
 * others run on single name lists and share one routine that drops duplicates and compares names
 * with the tables in the header. A failed check throws ValueError, so bad names are refused here
 * instead of being passed on.
 */
#include "vaxo_server_plugins/twitter/requests/users.h"

#include <algorithm>
#include <unordered_set>

namespace vaxo_server_plugins::twitter::requests {

namespace {

template <std::size_t N>
NameList check_names(NameList value, const std::array<std::string_view, N>& table, std::string_view prefix) {
  if (!value || value->empty()) return std::nullopt;
  // The set drops duplicates but also the caller's order, so nothing may rely on the order of the
  // returned names.
  std::unordered_set<std::string> distinct(value->begin(), value->end());
  for (const auto& name : distinct) {
    if (std::find(table.begin(), table.end(), name) == table.end()) {
      std::string message(prefix);
      for (std::size_t i = 0; i < N; ++i) {
        if (i) message += ", ";
        message += table[i];
      }
      throw vaxo_model::ValueError(message);
    }
  }
  return std::vector<std::string>(distinct.begin(), distinct.end());
}

}  // namespace

NameList validate_user_fields(NameList value) {
  return check_names(std::move(value), VALID_USER_FIELDS, "user_fields must contain valid fields: ");
}
NameList validate_expansions(NameList value) {
  return check_names(std::move(value), VALID_EXPANSIONS, "expansions must contain valid expansions: ");
}
NameList validate_tweet_fields(NameList value) {
  return check_names(std::move(value), VALID_TWEET_FIELDS, "tweet_fields must contain valid fields: ");
}

void GetUsersRequest::validate_before(const vaxo_core::Json& raw) {
  if (!raw.is_object()) return;  // the record's type check turns it away
  int nulls = 0;
  for (const char* key : {"id", "ids", "username", "usernames"}) {
    auto it = raw.find(key);
    if (it == raw.end() || it->is_null()) ++nulls;
  }
  // An absent key counts like a null one: {"id": "1", "ids": null} gives 3 and passes, {} gives 4
  // and two identifiers give 2, both refused.
  if (nulls != 3) throw vaxo_model::ValueError(ONLY_ONE_IDENTIFIER_MESSAGE);
}

}  // namespace vaxo_server_plugins::twitter::requests
