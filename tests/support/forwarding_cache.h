/*
 * Passes each cache operation unchanged to a wrapped cache, so that a subclass can replace one
 * operation and keep the wrapped cache's behaviour for the rest. The wrapped cache is held by
 * shared pointer, so a test that keeps its own copy can fill or inspect the same entries directly.
 * An override acts only on calls made through the wrapper; calls the wrapped cache makes to its
 * own methods do not come back here. A ready-made subclass makes plain lookups throw.
 */
#pragma once
// A host cache that hands every call to another one: tests derive from it and override the one
// operation whose behaviour they change or watch.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/infrastructure_error.h"

namespace vaxo_test {

class ForwardingCache : public vaxo_core::CacheService {
 public:
  // inner must not be null: the forwarding methods dereference it without a check.
  explicit ForwardingCache(std::shared_ptr<vaxo_core::CacheService> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> get(const std::string& key) override { return inner_->get(key); }
  // An empty ttl is passed on as empty; no default is filled in here.
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    inner_->set(key, value, ttl);
  }
  bool delete_(const std::string& key) override { return inner_->delete_(key); }
  bool touch(const std::string& key, long long ttl_seconds) override { return inner_->touch(key, ttl_seconds); }
  std::optional<std::string> get_and_delete(const std::string& key) override { return inner_->get_and_delete(key); }
  bool set_if_absent(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    return inner_->set_if_absent(key, value, ttl);
  }
  std::vector<std::string> merge_into_list(const std::string& key, const std::vector<std::string>& items,
                                           std::optional<long long> ttl) override {
    return inner_->merge_into_list(key, items, ttl);
  }
  long long increment(const std::string& key) override { return inner_->increment(key); }
  std::optional<std::vector<std::string>> merge_into_bounded_list(const std::string& key,
                                                                  const std::vector<std::string>& items,
                                                                  std::size_t max_items,
                                                                  std::optional<long long> ttl) override {
    return inner_->merge_into_bounded_list(key, items, max_items, ttl);
  }
  HeldPlace hold_place(const std::string& key, const std::string& member, const std::vector<std::string>& path,
                       long long ttl, std::size_t capacity) override {
    return inner_->hold_place(key, member, path, ttl, capacity);
  }
  bool release_place(const std::string& key, const std::string& member) override {
    return inner_->release_place(key, member);
  }
  std::size_t places_held(const std::string& key) override { return inner_->places_held(key); }

 protected:
  // Protected so that an override can do its own work and still call the wrapped cache.
  std::shared_ptr<vaxo_core::CacheService> inner_;
};

// A cache whose Redis is gone: every read fails as the Redis layer fails, naming the address.
class RedisGoneCache : public ForwardingCache {
 public:
  explicit RedisGoneCache(std::shared_ptr<vaxo_core::CacheService> inner) : ForwardingCache(std::move(inner)) {}
  // Throws without asking the wrapped cache, even for a key it holds. The other operations,
  // get_and_delete and places_held among them, still forward.
  std::optional<std::string> get(const std::string&) override {
    throw vaxo_core::InfrastructureError("Lost connection to Redis at 127.0.0.1:6390/1 (VAXO_REDIS_URL): no answer");
  }
};

}  // namespace vaxo_test
