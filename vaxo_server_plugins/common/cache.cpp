#include "vaxo_core/text.h"

#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/common/cache.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vaxo_server_plugins::common {
namespace {

using vaxo_core::Json;

// Markers standing in for the non-finite number tokens while nlohmann parses the text.
constexpr std::string_view kNaN = "\x01vaxo-NaN\x01";
constexpr std::string_view kInf = "\x01vaxo-Infinity\x01";
constexpr std::string_view kNegInf = "\x01vaxo--Infinity\x01";

// Replaces NaN, Infinity and -Infinity outside strings with quoted markers; false when the
// text holds none of them.
bool mark_non_finite(std::string_view text, std::string& out) {
  bool found = false;
  bool in_string = false;
  out.reserve(text.size() + 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      continue;
    }
    auto starts = [&](std::string_view tok) { return text.substr(i, tok.size()) == tok; };
    std::string_view marker, token;
    if (starts("NaN")) {
      marker = kNaN;
      token = "NaN";
    } else if (starts("-Infinity")) {
      marker = kNegInf;
      token = "-Infinity";
    } else if (starts("Infinity")) {
      marker = kInf;
      token = "Infinity";
    }
    if (!token.empty()) {
      // The marker's \x01 delimiters are written as JSON escapes.
      out += "\"\\u0001";
      out.append(marker.substr(1, marker.size() - 2));
      out += "\\u0001\"";
      i += token.size() - 1;
      found = true;
      continue;
    }
    out.push_back(c);
  }
  return found;
}

void unmark_non_finite(Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == kNaN) v = std::numeric_limits<double>::quiet_NaN();
    else if (s == kInf) v = std::numeric_limits<double>::infinity();
    else if (s == kNegInf) v = -std::numeric_limits<double>::infinity();
  } else if (v.is_structured()) {
    for (auto& item : v) unmark_non_finite(item);
  }
}

}  // namespace

std::string serialize_cache_data(const Json& data) {
  if (data.is_string()) return data.get<std::string>();
  return vaxo_core::python_json_dumps(data);
}

Json deserialize_cache_data(std::string_view data) {
  if (!vaxo_core::is_valid_utf8(data)) throw std::invalid_argument("'utf-8' codec can't decode the cached value");
  Json parsed = vaxo_json::parse_or_discarded(data);
  if (!parsed.is_discarded()) return parsed;
  std::string marked;
  if (mark_non_finite(data, marked)) {
    parsed = vaxo_json::parse_or_discarded(marked);
    if (!parsed.is_discarded()) {
      unmark_non_finite(parsed);
      return parsed;
    }
  }
  return Json(std::string(data));
}

}  // namespace vaxo_server_plugins::common
