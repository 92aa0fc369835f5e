#include "vaxo_server_plugins/google_mail/helper/common.h"

#include <array>
#include <cstdint>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/text.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/errors.h"

namespace vaxo_server_plugins::google_mail::helper {
namespace {

constexpr std::uint8_t kNotDigit = 0xFF;

constexpr std::array<std::uint8_t, 128> make_digits() {
  std::array<std::uint8_t, 128> digits{};
  for (auto& d : digits) d = kNotDigit;
  for (int i = 0; i < 26; ++i) {
    digits['A' + i] = static_cast<std::uint8_t>(i);
    digits['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) digits['0' + i] = static_cast<std::uint8_t>(52 + i);
  digits['-'] = digits['+'] = 62;
  digits['_'] = digits['/'] = 63;
  return digits;
}
constexpr auto kDigits = make_digits();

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
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t left = 0;
  int quad = 0;  // digits of the current group seen so far
  int pads = 0;  // "=" seen since the group's last digit
  for (unsigned char c : text) {
    if (c == '=') {
      // Pads count only once a group has two digits; two digits and two pads, or three and
      // one, end the input.
      if (quad >= 2 && quad + ++pads >= 4) {
        quad = 0;
        break;
      }
      continue;
    }
    std::uint8_t digit = kDigits[c];
    if (digit == kNotDigit) continue;
    pads = 0;
    switch (quad) {
      case 0:
        left = digit;
        quad = 1;
        break;
      case 1:
        bytes.push_back(static_cast<char>((left << 2) | (digit >> 4)));
        left = digit & 0x0F;
        quad = 2;
        break;
      case 2:
        bytes.push_back(static_cast<char>((left << 4) | (digit >> 2)));
        left = digit & 0x03;
        quad = 3;
        break;
      default:
        bytes.push_back(static_cast<char>((left << 6) | digit));
        quad = 0;
        break;
    }
  }
  if (quad != 0) return std::nullopt;
  if (!vaxo_core::is_valid_utf8(bytes)) return std::nullopt;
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

}  // namespace vaxo_server_plugins::google_mail::helper
