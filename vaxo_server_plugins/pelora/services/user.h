#pragma once
// The Pelora account behind a credential: GET "/users/me" of the HR API.
#include "vaxo_server_plugins/pelora/services/base.h"

namespace vaxo_server_plugins::pelora::services {

class PeloraUserInfoService : public PeloraServiceBase {
 public:
  using PeloraServiceBase::PeloraServiceBase;

  // The answer's JSON, unchanged; throws as _make_request does.
  vaxo_core::Json get_user_info() const { return _make_request("GET", "/users/me"); }
};

}  // namespace vaxo_server_plugins::pelora::services
