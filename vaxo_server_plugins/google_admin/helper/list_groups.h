#pragma once
// Turns a group listing request into the parameters of Google's groups.list.
#include <cstdint>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_admin/requests/groups.h"
#include "vaxo_server_plugins/google_admin/services/groups.h"

namespace vaxo_server_plugins::google_admin::helper {

// Groups asked for in every call.
inline constexpr std::int64_t MAX_RESULTS = 200;

// Google's whole answer to {"userKey": email, "maxResults": MAX_RESULTS, "pageToken": cursor}
// (a null cursor asks for the first page; an empty one is sent as it is).
vaxo_core::Json list_groups(const requests::ListGroupsRequest& request,
                            const services::GoogleAdminGroupsService& groups_service);

}  // namespace vaxo_server_plugins::google_admin::helper
