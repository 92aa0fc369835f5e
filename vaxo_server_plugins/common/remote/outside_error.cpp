#include "vaxo_server_plugins/common/remote/outside_error.h"

#include <exception>

#include "vaxo_json/parse.h"

namespace vaxo_server_plugins::common::remote {

namespace {

using vaxo_http::OutsideServiceError;

// The service's own words from an error body: "message", "error" (a text, or an object with
// a "message"), "detail"; "" when none. Cut, without control characters or the request's secrets.
std::string quoted_message(const vaxo_http::HttpStatusError& error) {
  const auto data = vaxo_json::parse_or_discarded(error.body());
  std::string text;
  if (data.is_object()) {
    for (const char* key : {"message", "error", "detail"}) {
      auto it = data.find(key);
      if (it == data.end()) continue;
      if (it->is_string()) text = it->get<std::string>();
      else if (it->is_object() && it->contains("message") && it->at("message").is_string())
        text = it->at("message").get<std::string>();
      if (!text.empty()) break;
    }
  }
  return vaxo_http::quoted_outside_text(std::move(text), error.secrets());
}

}  // namespace

void rethrow_outside_error(std::string_view service_name) {
  const std::string service(service_name);
  try {
    throw;
  } catch (const vaxo_http::HttpStatusError& e) {
    std::string text = service + " answered " + std::to_string(e.status());
    if (const std::string quoted = quoted_message(e); !quoted.empty()) text += ": " + quoted;
    throw OutsideServiceError(e.status(), text, vaxo_http::retry_after_of(e.status(), e.headers()));
  } catch (const vaxo_http::TimeoutError&) {
    throw OutsideServiceError::timed_out(service + " did not answer in time");
  } catch (const vaxo_http::ResponseTooLargeError&) {
    throw OutsideServiceError::unanswered(service + " answered more than the size this server accepts");
  } catch (const vaxo_http::JsonDecodeError&) {
    // The parser's text may quote the answer, tokens included: a fixed text.
    throw OutsideServiceError::unanswered(service + " answered a body that could not be read as JSON");
  } catch (const vaxo_http::ConnectionError&) {
    throw OutsideServiceError::unanswered(service + " could not be reached");
  } catch (const vaxo_http::HttpError& e) {
    throw OutsideServiceError::unanswered(service + " call failed: " + vaxo_http::quoted_outside_text(e.what()));
  }
}

}  // namespace vaxo_server_plugins::common::remote
