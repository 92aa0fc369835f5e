#include "vaxo_server_plugins/google_mail/helper/common.h"

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/text.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/errors.h"

namespace vaxo_server_plugins::google_mail::helper {
namespace {

// The decoded text of a "raw" or "data" value, or the value itself when it does not decode.
Json decoded_or_same(const Json& value) {
  if (auto text = decode_base64url_text(value.get_ref<const Json::string_t&>())) return Json(std::move(*text));
  return value;
}

Json decode_object(const Json& object);

Json decode_value(const Json& value) {
  if (value.is_object()) return decode_object(value);
  if (value.is_array()) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(value.size());
    for (const auto& element : value) out.push_back(element.is_object() ? decode_object(element) : element);
    return out;
  }
  return value;
}

Json decode_object(const Json& object) {
  Json out = vaxo_core::object_with_capacity(object.size());
  auto& members = out.get_ref<Json::object_t&>();
  for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) {
    if (key == "raw" && value.is_string()) {
      members.emplace_back(key, decoded_or_same(value));
    } else if (key == "body" && value.is_object()) {
      Json body = decode_object(value);
      auto data = value.find("data");
      if (data != value.end() && data->is_string()) body["data"] = decoded_or_same(*data);
      members.emplace_back(key, std::move(body));
    } else {
      members.emplace_back(key, decode_value(value));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_base64url_text(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return std::nullopt;
  auto bytes = vaxo_core::base64_decode_lenient(text, /*pads_required=*/true);
  if (!bytes || !vaxo_core::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

Json decode_email_body(const Json& response) {
  if (!response.is_object()) return response;
  return decode_object(response);
}

void rethrow_with_text(const std::exception& error, const std::string& text) {
  if (auto outside = vaxo_http::as_outside_failure(error, text)) std::throw_with_nested(std::move(*outside));
  // The request's time limit cut the call to Gmail: a time-out all the same.
  if (dynamic_cast<const vaxo_core::SoftTimeLimitExceeded*>(&error) != nullptr)
    std::throw_with_nested(vaxo_http::OutsideServiceError::timed_out(text));
  std::throw_with_nested(vaxo_core::ValueError(text));
}

void rethrow_prefixed(const std::exception& error) {
  rethrow_with_text(error, std::string("An error occurred: ") + error.what());
}

}  // namespace vaxo_server_plugins::google_mail::helper
