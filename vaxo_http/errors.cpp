#include "vaxo_http/errors.h"

namespace vaxo_http {

namespace {

constexpr std::size_t kShownUrlBytes = 256;
constexpr std::size_t kMaxRetryAfterBytes = 64;

// `text` cut to `limit` bytes, not inside a UTF-8 sequence, with "..." after a cut.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
  return text;
}

}  // namespace

int caller_status(int outside_status) noexcept {
  switch (outside_status) {
    case 400:
    case 404:
    case 409:
    case 410:
    case 412:
    case 413:
    case 414:
    case 416:
    case 422:
    case 429:
      return outside_status;
    case 401:
    case 403:
      return 403;
    default:
      return 502;
  }
}

std::optional<std::string> retry_after_of(int outside_status, const Headers& headers) {
  if (outside_status != 429 && outside_status != 403) return std::nullopt;
  auto value = headers.get("Retry-After");
  if (!value || value->empty() || value->size() > kMaxRetryAfterBytes) return std::nullopt;
  for (char c : *value)
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  return value;
}

std::string quoted_outside_text(std::string text, const SecretSet* secrets) {
  // Secrets first: a cut could leave a piece of one that no longer reads as the whole.
  if (secrets != nullptr) secrets->scrub(text);
  return shown_text(text);
}

std::string shown_text(std::string_view text) {
  std::string out = cut(std::string(text.substr(0, kMaxQuotedBytes + 4)), kMaxQuotedBytes);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

std::string shown_url(std::string_view url) {
  return cut(std::string(url.substr(0, url.find_first_of("?#"))), kShownUrlBytes);
}

GatewayFailure gateway_failure(const HttpError& e) {
  if (const auto* s = dynamic_cast<const HttpStatusError*>(&e)) {
    const int status = caller_status(s->status());
    const std::string answered = "the outside service answered " + std::to_string(s->status());
    if (status == 502) return {502, "Bad gateway: " + answered, std::nullopt};
    return {status, "T" + answered.substr(1), retry_after_of(s->status(), s->headers())};
  }
  if (dynamic_cast<const TimeoutError*>(&e))
    return {504, "Gateway time-out: the outside service did not answer in time", std::nullopt};
  if (dynamic_cast<const AddressRefusedError*>(&e))
    return {502, "Bad gateway: the outside service named an address this server may not reach", std::nullopt};
  if (dynamic_cast<const ConnectionError*>(&e))
    return {502, "Bad gateway: the outside service could not be reached", std::nullopt};
  if (dynamic_cast<const ResponseTooLargeError*>(&e))
    return {502, "Bad gateway: the outside service's answer is too large", std::nullopt};
  if (dynamic_cast<const JsonDecodeError*>(&e))
    return {502, "Bad gateway: the outside service's answer is not valid JSON", std::nullopt};
  return {502, "Bad gateway: the call to the outside service failed", std::nullopt};
}

std::optional<OutsideServiceError> as_outside_failure(const std::exception& error, const std::string& message) {
  if (const auto* outside = dynamic_cast<const OutsideServiceError*>(&error))
    return OutsideServiceError(message, outside->status_code(), outside->outside_status(), outside->retry_after());
  if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
    const GatewayFailure failure = gateway_failure(*http);
    const auto* answered = dynamic_cast<const HttpStatusError*>(http);
    return OutsideServiceError(message, failure.status, answered ? answered->status() : 0, failure.retry_after);
  }
  return std::nullopt;
}

}  // namespace vaxo_http
