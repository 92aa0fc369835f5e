#pragma once
// The host cache: texts under keys, each with an optional lifetime in whole seconds.
// Implementations: InProcessCacheService (default) and RedisCacheService (VAXO_REDIS_URL).
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo_core {

class ConfigService;

class CacheService {
 public:
  virtual ~CacheService() = default;

  // The stored value, or nothing when absent or expired.
  virtual std::optional<std::string> get(const std::string& key) = 0;
  // Stores `value`; with a lifetime the entry expires after `ttl_seconds` (> 0), without one
  // it stays until deleted.
  virtual void set(const std::string& key, const std::string& value,
                   std::optional<long long> ttl_seconds = std::nullopt) = 0;
  // Removes the entry; true when there was one.
  virtual bool delete_(const std::string& key) = 0;
  // Gives an entry that is there a new lifetime of `ttl_seconds` (> 0) from now, atomically;
  // false, and nothing stored, when it is absent or expired.
  virtual bool touch(const std::string& key, long long ttl_seconds) = 0;
  // Reads and removes the entry in one atomic step: of several concurrent callers at most
  // one gets the value.
  virtual std::optional<std::string> get_and_delete(const std::string& key) = 0;
  // Stores only when absent (atomic); true when stored.
  virtual bool set_if_absent(const std::string& key, const std::string& value,
                             std::optional<long long> ttl_seconds = std::nullopt) = 0;
  // Adds texts to a JSON array of unique texts stored under `key`, atomically, and (re)sets
  // the lifetime; returns the merged list.
  virtual std::vector<std::string> merge_into_list(const std::string& key,
                                                   const std::vector<std::string>& items,
                                                   std::optional<long long> ttl_seconds) = 0;
  // Adds one to the whole number stored under `key` (absent or expired: 0) atomically and
  // returns the sum: of concurrent callers each gets a number of its own. The entry keeps its
  // lifetime; a new one has none. Throws when the stored value is not a whole number.
  virtual long long increment(const std::string& key) = 0;
  // merge_into_list, unless the merged list would hold more than `max_items` texts: then
  // nothing is written (the entry and its lifetime stay as they were) and none is returned.
  virtual std::optional<std::vector<std::string>> merge_into_bounded_list(const std::string& key,
                                                                          const std::vector<std::string>& items,
                                                                          std::size_t max_items,
                                                                          std::optional<long long> ttl_seconds) = 0;

  // Bounded tables whose places expire one by one, shared out among the groups of those who hold
  // them, for what callers not known yet may keep at a time. A place is a member with a lifetime
  // and a path of groups, the widest first ({"2001:db8::/32", "2001:db8:1::/48",
  // "2001:db8:1:2::/64"}), each group read within the one before it. A table lives under its key
  // (and keys that begin with it) as an entry of its own kind: only these three operations apply
  // to it.
  struct HeldPlace {
    bool held = false;                   // `member` holds a place now
    std::optional<std::string> evicted;  // the member that gave its place up for it
  };
  // Gives `member` a place for `ttl_seconds` (> 0) from now, atomically. A member that holds one
  // takes the new lifetime (its path stays as first given). A new one takes a free place; in a
  // table that holds `capacity` live places, the place given up for it is found from the top:
  // the group holding the most places, within it its group holding the most, and so on down its
  // path; of the members placed there, the one expiring first. So a newcomer always gets a place,
  // and a group never loses one to it while a group beside it holds more. Not held only with a
  // capacity of 0.
  virtual HeldPlace hold_place(const std::string& key, const std::string& member,
                               const std::vector<std::string>& path, long long ttl_seconds,
                               std::size_t capacity) = 0;
  // Gives `member`'s place back; true when it held a live one.
  virtual bool release_place(const std::string& key, const std::string& member) = 0;
  // The live places of the table (0 when there is none).
  virtual std::size_t places_held(const std::string& key) = 0;

  // Key text from parts: equal parts in equal order give equal keys, different parts give
  // different keys (each part is length-prefixed when it could be ambiguous).
  static std::string build_key(const std::vector<std::string>& parts);
  template <class... Parts>
  static std::string build_key(const Parts&... parts) {
    return build_key(std::vector<std::string>{to_part(parts)...});
  }

 private:
  static std::string to_part(const std::string& s) { return s; }
  static std::string to_part(std::string_view s) { return std::string(s); }
  static std::string to_part(const char* s) { return s; }
  template <class N>
    requires std::is_arithmetic_v<N>
  static std::string to_part(N n) { return std::to_string(n); }
};

// Makes the cache the settings ask for: Redis when VAXO_REDIS_URL is set, else in-process.
std::shared_ptr<CacheService> make_cache_service(const ConfigService& config);

}  // namespace vaxo_core
