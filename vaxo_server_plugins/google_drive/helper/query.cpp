#include "vaxo_server_plugins/google_drive/helper/query.h"

namespace vaxo_server_plugins::google_drive::helper {

std::string escape_query_value(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 4);
  for (const char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vaxo_server_plugins::google_drive::helper
