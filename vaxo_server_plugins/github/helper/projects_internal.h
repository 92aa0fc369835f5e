#pragma once
// What the two halves of helper/projects share: the caller's token digest and the write of one
// Project cache entry.
#include <string>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"

namespace vaxo_server_plugins::github::helper {

// sha512_hex of the caller's token: the last part of every Project cache key.
std::string token_digest(const auth::AuthenticationScheme& auth_scheme);

// Stores the JSON text of `value` for GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS; a failure of the
// encoding or of the cache is dropped.
void store_project_entry(vaxo_core::CacheService& cache_service, const std::string& cache_key,
                         const vaxo_core::Json& value);

}  // namespace vaxo_server_plugins::github::helper
