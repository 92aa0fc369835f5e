#include "vaxo_server_plugins/github/helper/common.h"

#include "vaxo_core/logging.h"
#include "vaxo_server_plugins/github/timestamp.h"

namespace vaxo_server_plugins::github::helper {
namespace {

const char* python_type_name(const vaxo_core::Json& value) {
  switch (value.type()) {
    case vaxo_core::Json::value_t::boolean:
      return "bool";
    case vaxo_core::Json::value_t::number_integer:
    case vaxo_core::Json::value_t::number_unsigned:
      return "int";
    case vaxo_core::Json::value_t::number_float:
      return "float";
    case vaxo_core::Json::value_t::array:
      return "list";
    case vaxo_core::Json::value_t::object:
      return "dict";
    default:
      return "NoneType";
  }
}

}  // namespace

std::optional<vaxo_core::DateTime> parse_date(const vaxo_core::Json& date_value,
                                              std::optional<vaxo_core::DateTime> default_value) {
  if (date_value.is_null()) return default_value;
  static const auto logger = vaxo_core::get_logger("vaxo_server_plugins.github.helper.common");
  if (!date_value.is_string()) {
    logger->warn("Unexpected date value type: {}", python_type_name(date_value));
    return default_value;
  }
  const std::string& text = date_value.get_ref<const std::string&>();
  std::string to_parse;
  const bool has_t = text.find('T') != std::string::npos;
  if (has_t && text.find('Z') != std::string::npos) to_parse = utc_designator_as_offset(text);
  else if (has_t || (text.find(' ') != std::string::npos && text.find(':') != std::string::npos)) to_parse = text;
  else to_parse = text + "T00:00:00";
  if (auto parsed = vaxo_core::try_parse_iso8601(to_parse)) return parsed;
  logger->warn("Unexpected date value: {}", text);
  return default_value;
}

}  // namespace vaxo_server_plugins::github::helper
