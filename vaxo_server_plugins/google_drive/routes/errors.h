#pragma once
// How the Drive routes answer Google's refusals, by the one rule of vaxo_http/errors.h. A status
// that the rule passes on (the caller's request refused: 400, 404, 409, 410, 412, 413, 414, 416,
// 422, 429; the stored credential refused: 401 and 403, as 403) keeps Google's message; any
// other status (5xx, or a 4xx that says nothing about the caller's input) becomes 502 "Google
// Drive answered <status>: <message>", and an answer the plug-in cannot read (a member missing
// or of another type) 502 "Google Drive answered unreadable data: <what>". The server's own 500
// is never Google's.
//
//   router->post("/get_file")(vaxo_model::route("get_file", doc, {"request", "http_headers"},
//       drive_errors([](const GetFileRequest& request, const ExposedDefaultHeaders& headers) { ... })));
#include <exception>
#include <utility>

namespace vaxo_server_plugins::google_drive::routes {

// Inside a catch block: throws the error being handled, or the one the Drive routes answer
// instead (see above).
[[noreturn]] void rethrow_as_drive_error();

namespace detail {
template <class F, class R, class... A>
auto with_drive_errors(F f, R (F::*)(A...) const) {
  return [f = std::move(f)](A... args) -> R {
    try {
      return f(std::forward<A>(args)...);
    } catch (...) {
      rethrow_as_drive_error();
    }
  };
}
}  // namespace detail

// `handler` (a lambda) with the same parameters and result, answering errors as above.
template <class F>
auto drive_errors(F handler) {
  return detail::with_drive_errors(std::move(handler), &F::operator());
}

}  // namespace vaxo_server_plugins::google_drive::routes
