// What the OAuth proxy keeps for callers it does not know yet, bounded: the rate of registrations
// and authorizations of each network a caller is counted in, and the tables of registrations and
// pending authorizations, shared out among those networks.
#include <algorithm>

#include "vaxo_core/crypto.h"
#include "vaxo_core/logging.h"
#include "vaxo_json/parse.h"
#include "vaxo_mcp/oauth_helpers.h"

namespace vaxo_mcp {

std::vector<std::string> OAuthProxy::path_of(const OAuthClientInformationFull& client) {
  std::vector<std::string> networks = client.registration_networks;
  if (networks.empty() && client.registration_network) networks.push_back(*client.registration_network);  // an earlier version's
  std::reverse(networks.begin(), networks.end());
  return networks;
}

std::vector<std::string> OAuthProxy::path_of_txn(const Json& txn) {
  std::vector<std::string> networks = oauth::str_list(txn, "networks");
  if (networks.empty()) {
    if (std::string network = oauth::str(txn, "network"); !network.empty()) networks.push_back(std::move(network));
  }
  std::reverse(networks.begin(), networks.end());
  return networks;
}

long long OAuthProxy::capacity(Table table) const {
  return table == Table::registrations ? options_.max_registrations : options_.max_pending_authorizations;
}

std::string OAuthProxy::table_key(Table table) const {
  return key("held", table == Table::registrations ? "clients" : "pending");
}

bool OAuthProxy::hold(Table table, const std::string& member, const std::vector<std::string>& path,
                      std::chrono::seconds lifetime) {
  if (capacity(table) <= 0) return true;  // unbounded
  const auto place = cache_->hold_place(table_key(table), member, path, lifetime.count(),
                                        static_cast<std::size_t>(capacity(table)));
  if (place.evicted) {
    // It gave its place up for this one: what it stood for goes with it.
    const bool registration = table == Table::registrations;
    oauth::logger()->debug("{} {} given up for a newcomer: the table is full and its networks hold the most of it",
                           registration ? "Registration" : "Pending authorization", *place.evicted);
    try {
      cache_->delete_(key(registration ? "client" : "txn", *place.evicted));
    } catch (...) {
      release_after_failure(table, member);  // the request fails: its place is given back
      throw;
    }
  }
  return place.held;
}

void OAuthProxy::release(Table table, const std::string& member) {
  if (capacity(table) <= 0) return;
  cache_->release_place(table_key(table), member);
}

void OAuthProxy::release_after_failure(Table table, const std::string& member) noexcept {
  try {
    release(table, member);
  } catch (const std::exception&) {
    // The cache that failed the request fails this too; the place expires with its lifetime.
  }
}

bool OAuthProxy::take_rate_slot(const std::vector<std::string>& networks, const char* kind) {
  if (options_.registrations_per_minute <= 0) return true;
  const auto minute = unix_now() / 60;
  // Each network of the caller, the narrowest first, with its limit: each wider one takes
  // kWiderNetworkRate times what the one inside it may.
  std::vector<std::pair<std::string, long long>> windows;
  long long limit = options_.registrations_per_minute;
  for (const auto& network : networks) {
    windows.emplace_back(key(kind, vaxo_core::CacheService::build_key(network, minute)), limit);
    limit *= kWiderNetworkRate;
  }
  // A full window is refused without writing, so refused requests cost reads and take nothing
  // from the wider networks; the merge decides among concurrent ones.
  for (const auto& [k, most] : windows) {
    if (auto current = cache_->get(k)) {
      Json list = vaxo_json::parse_or_discarded(*current);
      if (list.is_array() && static_cast<long long>(list.size()) >= most) return false;
    }
  }
  const std::string slot = vaxo_core::random_token(12);
  bool within = true;
  for (const auto& [k, most] : windows) {
    within = static_cast<long long>(cache_->merge_into_list(k, {slot}, 120).size()) <= most && within;
  }
  return within;
}

}  // namespace vaxo_mcp
