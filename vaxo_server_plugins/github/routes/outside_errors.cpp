#include "vaxo_server_plugins/github/routes/outside_errors.h"

#include <optional>
#include <string>
#include <string_view>

#include "vaxo_http/errors.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::routes {

namespace {

using vaxo_http::OutsideServiceError;

// GitHub's "message" member, cut, without control characters or the request's secrets.
std::string github_message(const vaxo_core::Json& body, const vaxo_http::SecretSet* secrets) {
  if (!body.is_object()) return {};
  const auto it = body.find("message");
  if (it == body.end() || !it->is_string()) return {};
  return vaxo_http::quoted_outside_text(it->get<std::string>(), secrets);
}

[[noreturn]] void raise_status(int status, const vaxo_core::Json& body, const vaxo_http::SecretSet* secrets,
                               std::optional<std::string> retry_after) {
  std::string text = "GitHub answered " + std::to_string(status);
  const std::string message = github_message(body, secrets);
  if (!message.empty()) text += ": " + message;
  throw OutsideServiceError(status, text, std::move(retry_after));
}

}  // namespace

void rethrow_as_caller_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const helper::WalkTooLargeError&) {
    // Its own message; the walk's pages are gone with its stack.
    throw;
  } catch (const vaxo_http::HttpStatusError& e) {
    raise_status(e.status(), vaxo_json::parse_or_discarded(e.body()), e.secrets(),
                 vaxo_http::retry_after_of(e.status(), e.headers()));
  } catch (const client::GithubRequestError& e) {
    // Its data is already free of the request's secrets.
    raise_status(e.outside_status(), e.data(), nullptr, e.retry_after());
  } catch (const client::GithubListingError& e) {
    throw OutsideServiceError::unanswered(e.what());
  } catch (const helper::TransportServerError& e) {
    throw OutsideServiceError(e.status(),
                              "GitHub's GraphQL endpoint answered " + std::to_string(e.status()) + " without a result");
  } catch (const helper::TransportQueryError&) {
    throw OutsideServiceError::unanswered("GitHub's GraphQL endpoint answered with a body that is no GraphQL result");
  } catch (const vaxo_http::TimeoutError&) {
    throw OutsideServiceError::timed_out("GitHub did not answer in time");
  } catch (const vaxo_http::JsonDecodeError&) {
    // The parser's message quotes the text it read.
    throw OutsideServiceError::unanswered("GitHub answered with a body that is not JSON");
  } catch (const vaxo_http::ResponseTooLargeError&) {
    throw OutsideServiceError::unanswered("GitHub's answer is too large");
  } catch (const vaxo_http::ConnectionError&) {
    throw OutsideServiceError::unanswered("GitHub could not be reached");
  }
}

vaxo_model::RouteHandlerPtr answering_github_failures(const vaxo_model::RouteHandlerPtr& handler) {
  auto wrapped = std::make_shared<vaxo_model::RouteHandler>(handler->name(), handler->description());
  wrapped->set_parameters(handler->parameters());
  wrapped->set_result(handler->result());
  wrapped->is_public = handler->is_public.load();
  wrapped->exclude_from_mcp = handler->exclude_from_mcp.load();
  wrapped->constant_answer = handler->constant_answer.load();
  // The inner handler validates the arguments (when it is a run-time one) as before.
  wrapped->set_invoker(
      [handler](const vaxo_core::Json& args, vaxo_model::ObjectTable& objects) {
        try {
          return handler->call(args, objects);
        } catch (...) {
          rethrow_as_caller_error(std::current_exception());
        }
      },
      true);
  return wrapped;
}

}  // namespace vaxo_server_plugins::github::routes
