#pragma once
// The vacation responder setting behind "/set_auto_reply": the record turned into Gmail's
// vacation settings, its dates into epoch milliseconds of local midnights.
#include <string_view>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_mail {
namespace requests {
struct SetAutoReplySettingsRequest;
}
namespace services {
class GoogleMailAutoReplyService;
}

namespace helper {

using vaxo_core::Json;

// Epoch milliseconds of midnight at the start of the date `text` ("YYYY-MM-DD": four-digit year,
// month and day of one or two digits, a day the month has, nothing around it) plus `add_days`
// days, in the process's local time zone (TZ). Throws vaxo_core::ValueError for anything else.
long long local_date_epoch_ms(std::string_view text, int add_days = 0);

// users.settings.updateVacation with enableAutoReply, restrictToContacts and restrictToDomain
// (false when null) and, when given, responseSubject, responseBodyPlainText, responseBodyHtml,
// startTime (the start date's midnight) and endTime (midnight after the end date); empty dates
// count as not given. A date that does not read fails with vaxo_core::ValueError "Invalid date
// format. Please use 'YYYY-MM-DD' format." before anything is sent. Gmail's errors pass
// unchanged. Answers Gmail's stored vacation settings.
Json set_auto_reply(const requests::SetAutoReplySettingsRequest& request,
                    const services::GoogleMailAutoReplyService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_mail
