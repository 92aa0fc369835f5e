#include "vaxo_server_plugins/common/remote/outside_error.h"

#include <exception>

#include "vaxo_core/exceptions.h"
#include "vaxo_json/parse.h"

namespace vaxo_server_plugins::common::remote {

namespace {

constexpr int kBadGateway = 502;
constexpr int kGatewayTimeout = 504;
constexpr std::size_t kMaxQuotedBytes = 300;

// The service's own words from an error body: "message", "error" (a text, or an object with
// a "message"), "detail"; "" when none. Cut and without control characters.
std::string quoted_message(const std::string& body) {
  const auto data = vaxo_json::parse_or_discarded(body);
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
  if (text.size() > kMaxQuotedBytes) text = text.substr(0, kMaxQuotedBytes) + "...";
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

}  // namespace

bool refused_caller_input(int status) {
  switch (status) {
    case 400:
    case 403:
    case 404:
    case 409:
    case 410:
    case 422:
      return true;
    default:
      return false;
  }
}

void rethrow_outside_error(std::string_view service_name) {
  const std::string service(service_name);
  try {
    throw;
  } catch (const vaxo_http::HttpStatusError& e) {
    std::string text = service + " answered " + std::to_string(e.status());
    if (const std::string quoted = quoted_message(e.body()); !quoted.empty()) text += ": " + quoted;
    throw vaxo_core::VaxoException(text, refused_caller_input(e.status()) ? e.status() : kBadGateway);
  } catch (const vaxo_http::TimeoutError&) {
    throw vaxo_core::VaxoException(service + " did not answer in time", kGatewayTimeout);
  } catch (const vaxo_http::ResponseTooLargeError&) {
    throw vaxo_core::VaxoException(service + " answered more than the size this server accepts", kBadGateway);
  } catch (const vaxo_http::JsonDecodeError&) {
    // The parser's text may quote the answer, tokens included: a fixed text.
    throw vaxo_core::VaxoException(service + " answered a body that could not be read as JSON", kBadGateway);
  } catch (const vaxo_http::ConnectionError&) {
    throw vaxo_core::VaxoException(service + " could not be reached", kBadGateway);
  } catch (const vaxo_http::HttpError& e) {
    throw vaxo_core::VaxoException(service + " call failed: " + e.what(), kBadGateway);
  }
}

}  // namespace vaxo_server_plugins::common::remote
