#include "vaxo_server_plugins/github/routes/outside_errors.h"

#include <string>
#include <string_view>

#include "vaxo_http/errors.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::routes {

namespace {

constexpr int kBadGateway = 502;
constexpr int kGatewayTimeout = 504;
constexpr std::size_t kLongestGithubMessage = 300;

// GitHub's "message" member, cut to kLongestGithubMessage bytes at a character boundary.
std::string github_message(const vaxo_core::Json& body) {
  if (!body.is_object()) return {};
  const auto it = body.find("message");
  if (it == body.end() || !it->is_string()) return {};
  std::string_view text = it->get_ref<const std::string&>();
  if (text.size() > kLongestGithubMessage) {
    std::size_t end = kLongestGithubMessage;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "...";
  }
  return std::string(text);
}

[[noreturn]] void raise_status(int status, const vaxo_core::Json& body) {
  std::string text = "GitHub answered " + std::to_string(status);
  const std::string message = github_message(body);
  if (!message.empty()) text += ": " + message;
  throw vaxo_core::VaxoException(text, caller_status_for_github_status(status));
}

}  // namespace

int caller_status_for_github_status(int github_status) noexcept {
  switch (github_status) {
    case 400:
    case 404:
    case 409:
    case 410:
    case 422:
      return github_status;
    default:
      return kBadGateway;
  }
}

void rethrow_as_caller_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const helper::WalkTooLargeError&) {
    // Its own message; the walk's pages are gone with its stack.
    throw;
  } catch (const vaxo_http::HttpStatusError& e) {
    raise_status(e.status(), vaxo_json::parse_or_discarded(e.body()));
  } catch (const client::GithubRequestError& e) {
    raise_status(e.status(), e.data());
  } catch (const client::GithubListingError& e) {
    throw vaxo_core::VaxoException(e.what(), kBadGateway);
  } catch (const helper::TransportServerError& e) {
    throw vaxo_core::VaxoException("GitHub's GraphQL endpoint answered " + std::to_string(e.status()) +
                                       " without a result",
                                   kBadGateway);
  } catch (const helper::TransportQueryError&) {
    throw vaxo_core::VaxoException("GitHub's GraphQL endpoint answered with a body that is no GraphQL result",
                                   kBadGateway);
  } catch (const vaxo_http::TimeoutError&) {
    throw vaxo_core::VaxoException("GitHub did not answer in time", kGatewayTimeout);
  } catch (const vaxo_http::JsonDecodeError&) {
    // The parser's message quotes the text it read.
    throw vaxo_core::VaxoException("GitHub answered with a body that is not JSON", kBadGateway);
  } catch (const vaxo_http::ResponseTooLargeError&) {
    throw vaxo_core::VaxoException("GitHub's answer is too large", kBadGateway);
  } catch (const vaxo_http::ConnectionError&) {
    throw vaxo_core::VaxoException("GitHub could not be reached", kBadGateway);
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
