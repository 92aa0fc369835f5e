/*
 * Builds contributor statistics from GitHub's JSON: Contributor::from_dict converts the author and
 * hands each entry of "weeks" to the stricter ContributorWeek::from_dict, whose exception ends the
 * whole conversion.
 */
#include "vaxo_server_plugins/github/entities/contributor.h"

#include "vaxo_server_plugins/github/timestamp.h"

namespace vaxo_server_plugins::github::entities {

ContributorWeek ContributorWeek::from_dict(const Json& data) {
  if (!data.is_object())
    throw std::invalid_argument(std::string("ContributorWeek must be built from a JSON object, got ") + data.type_name());
  // Extra members are refused before missing ones are looked for: data with an added "x" and no
  // "c" is reported for "x".
  for (const auto& [key, value] : data.items())
    if (key != "w" && key != "a" && key != "d" && key != "c")
      throw std::invalid_argument("ContributorWeek got an unexpected member '" + key + "'");
  require_members(data, {"w", "a", "d", "c"}, "ContributorWeek");
  ContributorWeek week;
  assign_declared(week, data, "ContributorWeek");
  return week;
}

Contributor Contributor::from_dict(const Json& data) {
  if (!data.is_object())
    throw std::invalid_argument(std::string("Contributor must be built from a JSON object, got ") + data.type_name());
  Contributor contributor;
  if (auto it = data.find("author"); it != data.end() && is_set(*it)) contributor.author = SimpleUser::from_dict(*it);
  const Json& weeks = required_member(data, "weeks");
  if (!weeks.is_array())
    throw std::invalid_argument(std::string("Member 'weeks' must be a JSON array, got ") + weeks.type_name());
  for (const Json& week : weeks) contributor.weeks.push_back(ContributorWeek::from_dict(week));
  // Read after the weeks, so a malformed week is reported before a missing total; the value is
  // kept as raw JSON, unchecked against the weeks.
  contributor.total = required_member(data, "total");
  return contributor;
}

}  // namespace vaxo_server_plugins::github::entities
