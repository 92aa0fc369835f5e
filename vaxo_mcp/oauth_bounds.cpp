// What the OAuth proxy keeps for callers it does not know yet, bounded: the per-network rate of
// registrations and authorizations, and the tables of registrations and pending authorizations
// with their groups (the networks an entry came from, the client it is for).
#include <algorithm>

#include "vaxo_core/crypto.h"
#include "vaxo_json/parse.h"
#include "vaxo_mcp/oauth_helpers.h"

namespace vaxo_mcp {

namespace {

std::string network_group(const std::string& network) { return vaxo_core::CacheService::build_key("network", network); }
std::string client_group(const std::string& client_id) { return vaxo_core::CacheService::build_key("client", client_id); }

}  // namespace

std::vector<OAuthProxy::HeldGroup> OAuthProxy::groups_of(const OAuthClientInformationFull& client) {
  std::vector<HeldGroup> groups;
  if (!client.registration_networks.empty()) {
    for (const auto& n : client.registration_networks) groups.push_back({network_group(n)});
  } else if (client.registration_network) {
    groups.push_back({network_group(*client.registration_network)});  // kept by an earlier version
  }
  return groups;
}

std::vector<OAuthProxy::HeldGroup> OAuthProxy::groups_of_txn(const Json& txn) {
  std::vector<std::string> networks = oauth::str_list(txn, "networks");
  if (networks.empty()) {
    if (std::string network = oauth::str(txn, "network"); !network.empty()) networks.push_back(std::move(network));
  }
  const std::string client_id = oauth::str(txn, "client_id");
  std::vector<HeldGroup> groups;
  for (const auto& n : networks) groups.push_back({network_group(n)});
  groups.push_back({client_group(client_id)});
  for (const auto& n : networks) {
    groups.push_back({vaxo_core::CacheService::build_key("client", client_id, "network", n), true});
  }
  return groups;
}

long long OAuthProxy::capacity(Table table) const {
  return table == Table::registrations ? options_.max_registrations : options_.max_pending_authorizations;
}

std::vector<std::string> OAuthProxy::held_keys(Table table, const std::vector<HeldGroup>& groups) const {
  const char* name = table == Table::registrations ? "clients" : "pending";
  std::vector<std::string> keys{key("held", name)};
  for (const auto& g : groups) keys.push_back(key("held", vaxo_core::CacheService::build_key(name, g.name)));
  return keys;
}

bool OAuthProxy::hold(Table table, const std::string& member, const std::vector<HeldGroup>& groups,
                      std::chrono::seconds lifetime) {
  if (capacity(table) <= 0) return true;  // unbounded
  const auto places = static_cast<std::size_t>(capacity(table));
  const auto keys = held_keys(table, groups);
  const std::size_t held = cache_->expiring_set_size(keys.front());
  if (held >= places) return false;
  // A group may hold no more than the room the table has left: as the table fills, the groups
  // holding the most are refused first, and one holding nothing gets in while any room is left.
  // A group's shares (a client's entries by network) are bounded the same way within it: a share
  // may hold no more than the room its group has left, so that as a client fills up, the
  // networks holding the most of its entries are refused first, and one holding none of them
  // gets in while the table has room. The group itself is then bounded through its shares.
  // Concurrent requests may each see the room before the others took theirs; the table's own
  // bound is exact.
  const std::size_t room = places - held;
  std::size_t taken = 0;          // groups whose set holds the member
  std::size_t share_room = room;  // the room left in the group the shares that follow are of
  try {
    for (; taken < groups.size(); ++taken) {
      const HeldGroup& group = groups[taken];
      const bool has_shares =
          !group.share_of_previous && taken + 1 < groups.size() && groups[taken + 1].share_of_previous;
      const std::size_t limit = group.share_of_previous ? std::max<std::size_t>(1, share_room)
                                : has_shares            ? places
                                                        : room;
      const auto members = cache_->add_to_expiring_set(keys[taken + 1], member, lifetime.count(), limit);
      if (!members) break;
      if (has_shares) share_room = room > *members - 1 ? room - (*members - 1) : 0;
    }
    if (taken == groups.size() && cache_->add_to_expiring_set(keys.front(), member, lifetime.count(), places)) {
      return true;
    }
  } catch (...) {
    // The cache failed midway: what was taken is given back where the cache still answers (the
    // rest expires with its lifetime).
    for (std::size_t i = 0; i < taken; ++i) {
      try {
        cache_->remove_from_expiring_set(keys[i + 1], member);
      } catch (const std::exception&) {
        break;
      }
    }
    throw;
  }
  for (std::size_t i = 0; i < taken; ++i) cache_->remove_from_expiring_set(keys[i + 1], member);
  return false;
}

void OAuthProxy::renew_hold(Table table, const std::string& member, const std::vector<HeldGroup>& groups,
                            std::chrono::seconds lifetime) {
  if (capacity(table) <= 0) return;
  // A member already held takes its new lifetime whatever the room; one that is not (kept by an
  // earlier version) is counted from now on when there is room.
  for (const auto& k : held_keys(table, groups)) {
    cache_->add_to_expiring_set(k, member, lifetime.count(), static_cast<std::size_t>(capacity(table)));
  }
}

void OAuthProxy::release(Table table, const std::string& member, const std::vector<HeldGroup>& groups) {
  if (capacity(table) <= 0) return;
  for (const auto& k : held_keys(table, groups)) cache_->remove_from_expiring_set(k, member);
}

void OAuthProxy::release_after_failure(Table table, const std::string& member,
                                       const std::vector<HeldGroup>& groups) noexcept {
  try {
    release(table, member, groups);
  } catch (const std::exception&) {
    // The cache that failed the request fails this too; the place expires with its lifetime.
  }
}

bool OAuthProxy::take_rate_slot(const std::string& network, const char* kind) {
  const long long limit = options_.registrations_per_minute;
  if (limit <= 0) return true;
  const std::string k = key(kind, vaxo_core::CacheService::build_key(network, unix_now() / 60));
  // A full window is refused without writing, so refused requests cost one read; the merge
  // decides among concurrent ones.
  if (auto current = cache_->get(k)) {
    Json list = vaxo_json::parse_or_discarded(*current);
    if (list.is_array() && static_cast<long long>(list.size()) >= limit) return false;
  }
  return static_cast<long long>(cache_->merge_into_list(k, {vaxo_core::random_token(12)}, 120).size()) <= limit;
}

}  // namespace vaxo_mcp
