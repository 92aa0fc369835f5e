#include "vaxo_server_plugins/github/gql/common.h"

#include <exception>
#include <stdexcept>

#include "vaxo_core/datetime.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/gql/exception.h"

namespace vaxo_server_plugins::github::gql {

std::string graphql_string_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string construct_page_query(bool from_last, std::int64_t per_page, const std::optional<std::string>& cursor) {
  std::string text = from_last ? ", last: " : ", first: ";
  text += std::to_string(per_page);
  if (cursor && !cursor->empty()) {
    text += from_last ? ", before: " : ", after: ";
    text += graphql_string_value(*cursor);
  }
  return text;
}

std::string to_datetime_string(std::string_view date_time) {
  using vaxo_core::DateTime;
  DateTime value;
  if (date_time.size() == 10 && date_time[4] == '-' && date_time[7] == '-') {
    value = vaxo_core::parse_iso8601(std::string(date_time) + "T00:00:00");
  } else if (auto parsed = vaxo_core::try_parse_iso8601(date_time)) {
    value = *parsed;
  } else if (date_time.ends_with('Z')) {
    value = vaxo_core::parse_iso8601(date_time.substr(0, date_time.size() - 1));
    value.offset = std::chrono::seconds{0};
  } else {
    try {
      vaxo_core::parse_iso8601(date_time);
    } catch (const std::exception&) {
      std::throw_with_nested(vaxo_core::ValueError("Unsupported datetime format: " + std::string(date_time)));
    }
    throw vaxo_core::ValueError("Unsupported datetime format: " + std::string(date_time));
  }
  if (value.is_aware()) {
    value = value.to_utc();
  } else {
    value.offset = std::chrono::seconds{0};
  }
  return vaxo_core::strftime(value, "%Y-%m-%dT%H:%M:%SZ");
}

void handle_graphql_error(const Json& response) {
  if (!response.is_object()) return;
  auto errors = response.find("errors");
  if (errors == response.end() || !errors->is_array() || errors->empty()) return;
  Json details = Json::array();
  for (const auto& error : *errors) {
    Json entry = Json::object();
    entry["message"] = error.is_object() ? error.value("message", Json(nullptr)) : Json(nullptr);
    entry["extensions"] = error.is_object() ? error.value("extensions", Json(nullptr)) : Json(nullptr);
    details.push_back(std::move(entry));
  }
  throw GraphQLError("Errors occurred while executing the query.", Json{{"details", std::move(details)}});
}

}  // namespace vaxo_server_plugins::github::gql
