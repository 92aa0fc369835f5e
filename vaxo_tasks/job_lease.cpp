/*
 * Turns a lease into the JSON text the queue keeps for it and back, checking on the way in what
 * was written on the way out.
 */
#include "vaxo_tasks/job_lease.h"

#include <algorithm>

#include "vaxo_json/parse.h"

namespace vaxo_tasks {

using Json = nlohmann::ordered_json;

std::string lease_registration(const JobLease& lease, long long renew_until_ms) {
  // A lifetime below 1 is written as 1, since lease_of_registration refuses anything smaller.
  return Json{{"key", lease.key}, {"ttl", std::max(1LL, lease.ttl_seconds)}, {"renew_until", renew_until_ms}}.dump();
}

// Gives none for unparsable text, a missing or empty key, or a lifetime below 1. renew_until is
// not looked at, and rewrite comes back empty.
std::optional<JobLease> lease_of_registration(const std::string& text) {
  const Json registration = vaxo_json::parse_or_discarded(text);
  if (!registration.is_object()) return std::nullopt;
  const auto key = registration.find("key");
  const auto ttl = registration.find("ttl");
  if (key == registration.end() || !key->is_string() || key->get_ref<const std::string&>().empty() ||
      ttl == registration.end() || !ttl->is_number_integer() || ttl->get<long long>() < 1) {
    return std::nullopt;
  }
  return JobLease{key->get<std::string>(), ttl->get<long long>(), {}};
}

}  // namespace vaxo_tasks
