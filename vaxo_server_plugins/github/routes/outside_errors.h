#pragma once
// What a caller is answered when GitHub itself failed: the transport's and the REST client's
// errors become vaxo_http::OutsideServiceError by the one rule of vaxo_http/errors.h instead
// of leaving the route as a 500.
//
//   GitHub's status               caller's answer
//   an error status               vaxo_http::caller_status(): 400, 404, 409, 410, 412-414, 416, 422
//                                 and 429 (with its Retry-After) passed on, 401 and 403 as 403,
//                                 any other (3xx, 5xx ...) 502
//   no answer in time             504
//   no connection, a body that    502
//   is no JSON or no GraphQL
//   result, a listing that does
//   not end, a walk past its
//   byte budget
//
// The message names GitHub's status and GitHub's own "message" (at most 300 bytes, without the
// request's secrets in any encoding), never the request (whose URL or headers may carry a
// credential) and never the body's other text.
#include <exception>

#include "vaxo_core/exceptions.h"
#include "vaxo_model/route.h"

namespace vaxo_server_plugins::github::routes {

// Rethrows `error` as a vaxo_core::VaxoException when it is one of GitHub's failures of the
// table above; any other error is rethrown unchanged. After a walk past its byte budget the
// memory it freed is handed back to the system.
[[noreturn]] void rethrow_as_caller_error(const std::exception_ptr& error);

// A handler with the same name, description, parameters, result and markers whose calls run
// `handler` and answer GitHub's failures by rethrow_as_caller_error.
vaxo_model::RouteHandlerPtr answering_github_failures(const vaxo_model::RouteHandlerPtr& handler);

}  // namespace vaxo_server_plugins::github::routes
