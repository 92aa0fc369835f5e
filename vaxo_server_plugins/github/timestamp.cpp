/*
 * Reads timestamps from JSON into vaxo_core::DateTime and tells set JSON values from empty ones.
 * The two readers fail differently: the codec adds an error to the context and returns false,
 * while parse_github_timestamp throws. Only the latter rewrites "Z" first; the codec passes its
 * text on unchanged.
 */
#include "vaxo_server_plugins/github/timestamp.h"

#include <stdexcept>

namespace vaxo_model {

bool CustomCodec<vaxo_core::DateTime>::parse(const Json& in, vaxo_core::DateTime& out, ParseContext& ctx) {
  if (!in.is_string()) {
    ctx.add("datetime_type", "Input should be a valid datetime");
    return false;
  }
  auto parsed = vaxo_core::try_parse_iso8601(in.get_ref<const std::string&>());
  if (!parsed) {
    ctx.add("datetime_from_date_parsing", "Input should be a valid datetime or date, invalid datetime format");
    return false;
  }
  // `out` is written only on success, so a failed parse leaves the caller's value as it was.
  out = *parsed;
  return true;
}

}  // namespace vaxo_model

namespace vaxo_server_plugins::github {

std::string utc_designator_as_offset(const std::string& text) {
  if (text.find('Z') == std::string::npos) return text;
  std::string out;
  // Each "Z" adds five characters, so a text of 20 with one "Z" grows to 25 and fits the reserve.
  out.reserve(text.size() + 6);
  for (char c : text) {
    if (c == 'Z') out += "+00:00";
    else out += c;
  }
  return out;
}

vaxo_core::DateTime parse_github_timestamp(const vaxo_core::Json& value) {
  if (!value.is_string()) throw std::invalid_argument("A timestamp must be ISO 8601 text, got " + value.dump());
  return vaxo_core::parse_iso8601(utc_designator_as_offset(value.get_ref<const std::string&>()));
}

// Texts are judged by length alone, so "0" and "false" count as set.
bool is_set(const vaxo_core::Json& value) {
  switch (value.type()) {
    case vaxo_core::Json::value_t::null:
      return false;
    case vaxo_core::Json::value_t::boolean:
      return value.get<bool>();
    case vaxo_core::Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case vaxo_core::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case vaxo_core::Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case vaxo_core::Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case vaxo_core::Json::value_t::array:
    case vaxo_core::Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

}  // namespace vaxo_server_plugins::github
