/*
 * Turns a request's headers into an X API client with a usable token. The headers give the client
 * and user, these select the stored integration, and its credential is used as it is or refreshed
 * first. A refresh runs under two locks with the same key, an in-process mutex and then an entry
 * in the host cache, and the credential is read again once the cache lock has been tried. The
 * routes reach all this through one callback, registered at construction and run per request.
 */
#include "vaxo_server_plugins/twitter/router.h"

#include "vaxo_json/object_builder.h"
#include "vaxo_json/parse.h"

#include <thread>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/twitter/constants.h"
#include "vaxo_server_plugins/twitter/helpers/token.h"
#include "vaxo_server_plugins/twitter/routes/tweets.h"
#include "vaxo_server_plugins/twitter/routes/users.h"

namespace vaxo_server_plugins::twitter {

using vaxo_core::Json;

namespace {

// Rejects a token that is not a string or is empty, so a damaged credential ends in
// NotFoundException with the caller's message and not in a request to X with a blank token.
std::string stored_access_token(const Json& credential, const char* missing_message) {
  const Json& token = credential.at("access_token");
  if (!token.is_string() || token.get_ref<const std::string&>().empty())
    throw vaxo_core::NotFoundException(missing_message);
  return token.get<std::string>();
}

bool non_empty_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The refresh lock in the host cache, released (when still ours) on destruction.
class CacheLock {
 public:
  // The random token marks this holder's entry, so that it can be told from one that another
  // process stored under the same key after this one expired.
  CacheLock(std::shared_ptr<vaxo_core::CacheService> cache, std::string key)
      : cache_(std::move(cache)), key_(std::move(key)), token_(vaxo_core::random_token(16)) {}
  ~CacheLock() {
    if (!held_) return;
    try {
      if (cache_->get(key_) == token_) cache_->delete_(key_);
    } catch (...) {  // the lock expires by itself
    }
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

  bool try_acquire() {
    if (!cache_) return held_ = true;
    // The entry is written only when the key is free, and with a lifetime, so a process that dies
    // during a refresh blocks the others for 30 seconds at most.
    held_ = cache_->set_if_absent(key_, token_, TwitterApiRoutes::REFRESH_LOCK_TTL_SECONDS);
    return held_;
  }

 private:
  std::shared_ptr<vaxo_core::CacheService> cache_;
  std::string key_;
  std::string token_;
  bool held_ = false;
};

}  // namespace

// header_helper is built from the members, as the parameters of those services have been moved
// from by then; it must stay declared after them in the class. Routes are registered last, when
// the members the callback uses are ready.
TwitterApiRoutes::TwitterApiRoutes(
    std::shared_ptr<handler::Router> router_, GetDefaultAuthScheme get_default_auth_scheme,
    std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service_,
    std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service_,
    std::shared_ptr<vaxo_core::ConfigService> config_,
    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
    std::shared_ptr<vaxo_core::CacheService> cache_)
    : router(std::move(router_)),
      _get_default_auth_scheme(std::move(get_default_auth_scheme)),
      _third_party_integration_service(std::move(third_party_integration_service)),
      client_aware_service(std::move(client_aware_service_)),
      verify_token_service(std::move(verify_token_service_)),
      config(std::move(config_)),
      cache(std::move(cache_)),
      header_helper(client_aware_service, verify_token_service) {
  _init_routes();
}

void TwitterApiRoutes::_init_routes() {
  // The callback holds a bare `this` and is copied into the route handlers, so this object must
  // outlive their use.
  routes::GetTwitterClient client_of = [this](const handler::ExposedDefaultHeaders& headers) {
    return _get_twitter_client(headers);
  };
  // Registration happens in the constructors. The handlers keep their own copies of the callback,
  // so these two objects may go when the function returns.
  const routes::TweetRoutes tweet_routes(router, client_of);
  const routes::UserRoutes user_routes(router, client_of);
}

auth::TwitterClient TwitterApiRoutes::_get_twitter_client(const handler::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  auto integration = _third_party_integration_service->get_specific_or_default_integration(
      client.id, user_id, INTEGRATION_NAME, headers.x_vaxo_integration);
  if (!integration) {
    const std::string& named = headers.x_vaxo_integration.value_or("");
    throw common::IntegrationDoesNotExistException(INTEGRATION_NAME, named.empty() ? "DEFAULT" : named);
  }
  return auth::TwitterClient(_get_integration_access_token(*integration), twitter_api_base_url(*config));
}

// The map holds weak pointers, so a mutex lives only as long as some caller holds it. The guard
// makes lookup and creation one step; without it two threads could create different mutexes for
// one integration and both refresh.
std::shared_ptr<std::mutex> TwitterApiRoutes::refresh_mutex(const std::string& integration_key) {
  std::lock_guard guard(refresh_mutexes_guard_);
  // Expired entries stay in the map until it holds more than 1024, then one pass removes them;
  // mutexes in use are kept.
  if (refresh_mutexes_.size() > 1024) std::erase_if(refresh_mutexes_, [](const auto& e) { return e.second.expired(); });
  auto& slot = refresh_mutexes_[integration_key];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

// Fetches the stored record anew by its four identifying values. An integration deleted while the
// caller waited ends in the exception here.
vaxo_core::ThirdPartyIntegrationAuth TwitterApiRoutes::reread(
    const vaxo_core::ThirdPartyIntegrationAuth& integration) const {
  auto current = _third_party_integration_service->get_integration(integration.client_id, integration.user_id,
                                                                   integration.connector, integration.user_identifier);
  if (!current) throw common::IntegrationDoesNotExistException(INTEGRATION_NAME, integration.user_identifier);
  return *current;
}

std::string TwitterApiRoutes::_get_integration_access_token(const vaxo_core::ThirdPartyIntegrationAuth& integration) {
  {
    // The usual case: an unexpired credential is answered without taking a lock.
    const Json credential = vaxo_json::parse(integration.auth_string);
    if (!helpers::credential_expired(credential)) return stored_access_token(credential, "Failed to get access token");
  }
  // Without an id the four identifying values form the key, such as "c1/u1/twitter/main".
  // Processes must build it alike, since it also names the cache lock.
  const std::string key = integration.id.empty() ? integration.client_id + "/" + integration.user_id + "/" +
                                                       integration.connector + "/" + integration.user_identifier
                                                 : integration.id;
  auto mutex = refresh_mutex(key);
  // Held during the whole wait below, so one thread per integration polls the cache while others
  // in this process queue here. The cache lock is declared later and so is released first.
  std::lock_guard local_lock(*mutex);
  CacheLock shared_lock(cache, vaxo_core::CacheService::build_key("twitter", "refresh-lock", key));
  const auto deadline = std::chrono::steady_clock::now() + REFRESH_WAIT;
  while (true) {
    // The lock must be tried before the read. In the other order, another process could refresh
    // and release in between, and this caller would then hold the lock with an outdated refresh
    // token.
    const bool acquired = shared_lock.try_acquire();
    // Read the credential again: another caller may have refreshed it meanwhile.
    const auto current = reread(integration);
    const Json credential = vaxo_json::parse(current.auth_string);
    if (!helpers::credential_expired(credential)) return stored_access_token(credential, "Failed to get access token");
    if (acquired) return refresh_and_save(current, credential);
    // Polling every 50 ms for 15 s makes about 300 tries at most. The check comes after the read,
    // so a refresh finished at the last moment still counts.
    if (std::chrono::steady_clock::now() >= deadline)
      throw vaxo_core::ServiceUnavailableError("Token refresh in progress, please retry");
    vaxo_core::check_work_stopped();  // the server stopping ends the wait for another's refresh
    std::this_thread::sleep_for(REFRESH_POLL);
  }
}

// Expects the caller to hold the refresh locks and to pass the credential just read under them.
std::string TwitterApiRoutes::refresh_and_save(const vaxo_core::ThirdPartyIntegrationAuth& current,
                                               const Json& credential) {
  const std::string old_refresh_token = credential.at("refresh_token").get<std::string>();
  // An answer without an access token is X's unreadable answer (502) and is not stored: the old
  // refresh token stays usable.
  Json token_data = _refresh_token(old_refresh_token);
  // Copied out now because token_data is moved into to_credential below.
  const std::string access_token = token_data["access_token"].get<std::string>();
  if (!non_empty_text(token_data, "refresh_token")) {
    // Keep the stored refresh token rather than lose the means to refresh.
    vaxo_json::ObjectBuilder kept(token_data.size() + 1);
    for (auto it = token_data.begin(); it != token_data.end(); ++it) {
      if (it.key() == "refresh_token") continue;
      // The old token is placed just before "expires_at", so it enters the new object only when
      // the answer has that key. An unusable "refresh_token" is skipped above, so the key is not
      // set twice.
      if (it.key() == "expires_at") kept.set("refresh_token", old_refresh_token);
      kept.set(it.key(), it.value());
    }
    token_data = kept.take();
  }
  auto [auth_string, scopes] = helpers::to_credential(std::move(token_data));
  // The save comes before the return: if it throws, the caller gets no token.
  _third_party_integration_service->update_integration_auth(current, auth_string, scopes);
  return access_token;
}

Json TwitterApiRoutes::_refresh_token(const std::string& refresh_token) {
  return helpers::request_token(*config, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
}

}  // namespace vaxo_server_plugins::twitter
