#pragma once
// Base of the Google API services, and the parameter maps of their calls.
//
// A service names one Google API and its version (as Google's discovery names them) and is made
// from a credential for one request or job: it builds one GoogleApiClient of that API, carrying
// the credential's access token, and drops it with itself. Operations send each request once
// and catch nothing; a refused or expired token is renewed by the client (client/api.h).
#include <string_view>
#include <utility>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google/client/api.h"

namespace vaxo_server_plugins::google {
namespace auth {
class GoogleCredentials;
}

namespace services {

// A new map with the entries of `params` whose value is not null, in order. Only null is
// dropped (false, 0, "", [] and {} stay), one level deep: nested maps go in unchanged. A
// non-object `params` gives an empty map.
vaxo_core::Json filter_none_params(const vaxo_core::Json& params);

class GoogleServiceBase {
 public:
  virtual ~GoogleServiceBase() = default;

  static vaxo_core::Json filter_none_params(const vaxo_core::Json& params) {
    return services::filter_none_params(params);
  }

  // The client of the service's API. The credential object is not kept.
  const GoogleApiClient service;

 protected:
  // `name` and `version` are the most derived class's. Calls credentials.get_credentials() once
  // and reads the Google settings from the credential's configuration service (Google's
  // defaults without one). Throws get_credentials()'s errors and std::invalid_argument for an
  // API the client does not know; nothing is sent.
  GoogleServiceBase(const auth::GoogleCredentials& credentials, std::string_view name, std::string_view version);
  // For an API whose client the derived service builds itself (its own base URL settings).
  explicit GoogleServiceBase(GoogleApiClient client) : service(std::move(client)) {}
};

}  // namespace services
}  // namespace vaxo_server_plugins::google
