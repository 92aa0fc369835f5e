#include "vaxo_core/cache_service.h"

#include "vaxo_core/config_service.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_core/text.h"

namespace vaxo_core {

std::string CacheService::build_key(const std::vector<std::string>& parts) {
  // Parts joined by ":"; a ":" or "\" inside a part is escaped with "\", so the key names its
  // parts exactly: equal parts give equal keys, different parts different keys.
  std::size_t size = parts.size();
  for (const auto& p : parts) size += p.size();
  std::string key;
  key.reserve(size);
  bool first = true;
  for (const auto& part : parts) {
    if (!first) key += ':';
    first = false;
    for (char c : part) {
      if (c == ':' || c == '\\') key += '\\';
      key += c;
    }
  }
  return key;
}

std::shared_ptr<CacheService> make_cache_service(const ConfigService& config) {
  std::string url(trim(config.get_string("VAXO_REDIS_URL")));
  if (url.empty()) return std::make_shared<InProcessCacheService>();
  auto pool = config.get_int("VAXO_REDIS_POOL_SIZE", 8);
  if (pool < 1) pool = 1;
  return std::make_shared<RedisCacheService>(url, config.get_string("VAXO_REDIS_PREFIX"),
                                             static_cast<std::size_t>(pool));
}

}  // namespace vaxo_core
