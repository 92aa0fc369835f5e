#pragma once
// The answer to a caller when a call to an outside service failed: the service's failure is
// not ours, so it never becomes a 500.
//
//   return common::remote::call_outside("Cursor", [&] { return service.get_team_spend(); });
//
// What the caller gets (a vaxo_http::OutsideServiceError, its text naming the service), by the
// one rule of vaxo_http/errors.h:
//   the service answered an error status   the status caller_status() gives (its 400, 404,
//                                          409, 410, 412-414, 416, 422, 429 passed on, 401 and
//                                          403 as 403, anything else 502), "<service> answered
//                                          404: <its message>", a 429's Retry-After handed on
//   no answer within the call's time-out   504 "<service> did not answer in time"
//   an answer past the size cap            502 "<service> answered more than ..."
//   a body that is not JSON, or nests too deeply   502 "<service> answered a body that
//                                          could not be read as JSON"
//   no connection, or another failure of the call  502 "<service> could not be reached"
//                                          / "<service> call failed: ..."
// The service's own message is cut to 300 bytes with control characters replaced and the
// request's secrets removed in whatever encoding the service quoted them; neither the request
// nor its credentials appear (vaxo_http's messages carry no query or header).
#include <string>
#include <string_view>
#include <utility>

#include "vaxo_http/errors.h"

namespace vaxo_server_plugins::common::remote {

// Rethrows the exception being handled: a vaxo_http::HttpError as the answer above, anything
// else unchanged. Call it only inside a catch block.
[[noreturn]] void rethrow_outside_error(std::string_view service);

// Runs `call`; its vaxo_http failures become the answers above.
template <class Call>
decltype(auto) call_outside(std::string_view service, Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const vaxo_http::HttpError&) {
    rethrow_outside_error(service);
  }
}

}  // namespace vaxo_server_plugins::common::remote
