#include "vaxo_server_plugins/sql/service/rows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/text.h"
#include "vaxo_server_plugins/sql/service/engine.h"

namespace vaxo_server_plugins::sql::service::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The offset at the end of a time ("+05", "-03:30", "+00:53:28") as "+HH:MM[:SS]".
std::string with_full_offset(std::string text, std::size_t time_start) {
  const std::size_t sign = text.find_first_of("+-", time_start);
  if (sign == std::string::npos) return text;
  const std::size_t end = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(sign) + 1, text.end(),
                                       [](char c) { return !is_digit(c) && c != ':'; }) -
                          text.begin();
  if (end - sign == 3) text.insert(end, ":00");
  return text;
}

}  // namespace

std::vector<ParameterUse> find_parameters(std::string_view sql) {
  std::vector<ParameterUse> uses;
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t end = sql.find(c, i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == ':') {
      if (i + 1 < sql.size() && sql[i + 1] == ':') {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < sql.size() && name_char(sql[j])) ++j;
      if (j > i + 1) uses.push_back({i, j - i, std::string(sql.substr(i + 1, j - i - 1))});
      i = j - 1;
    }
  }
  return uses;
}

void throw_timeout(const Limits& limits, std::string_view detail) {
  std::string message = "Statement timeout: the statement did not finish within " +
                        std::to_string(limits.timeout.count()) + " seconds";
  if (!detail.empty()) message += " (" + std::string(detail) + ")";
  throw DatabaseError(message);
}

Json integer_value(std::string_view text) {
  const char* end = text.data() + text.size();
  long long signed_value = 0;
  if (auto [p, ec] = std::from_chars(text.data(), end, signed_value); ec == std::errc() && p == end) return signed_value;
  unsigned long long unsigned_value = 0;
  if (auto [p, ec] = std::from_chars(text.data(), end, unsigned_value); ec == std::errc() && p == end)
    return unsigned_value;
  return float_value(text);
}

Json float_value(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || !std::isfinite(value)) return nullptr;
  return value;
}

Json decimal_value(std::string_view text) {
  if (text.find_first_of(".eE") == std::string_view::npos) {
    const Json integer = integer_value(text);
    if (!integer.is_null()) return integer;
  }
  return float_value(text);
}

Json text_value(std::string_view text) {
  if (vaxo_core::is_valid_utf8(text)) return Json(std::string(text));
  return Json(vaxo_core::repair_utf8(text));
}

Json binary_value(std::string_view bytes) { return vaxo_core::base64_encode(bytes); }

std::string iso_date_time(std::string_view text) {
  std::string out(text);
  const std::size_t space = out.find(' ');
  // "YYYY-MM-DD HH:..." (years may have more digits); anything else is left alone.
  if (space == std::string::npos || space < 10 || space + 1 >= out.size() || !is_digit(out[space + 1]) ||
      out[space - 3] != '-')
    return out;
  out[space] = 'T';
  return with_full_offset(std::move(out), space + 1);
}

std::string iso_time_with_offset(std::string_view text) { return with_full_offset(std::string(text), 0); }

RowWriter::RowWriter(std::vector<std::string> names, std::size_t max_bytes)
    : names_(std::move(names)), max_bytes_(max_bytes) {
  std::set<std::string_view> seen;
  for (const std::string& name : names_) {
    row_bytes_ += name.size() + 4;  // "name": and ","
    if (!seen.insert(name).second) unique_names_ = false;
  }
}

void RowWriter::count(std::size_t bytes) {
  bytes_ += bytes;
  if (bytes_ > max_bytes_) {
    throw vaxo_core::ValueError("Query result too large: the answer would exceed " + std::to_string(max_bytes_) +
                                " bytes (VAXO_SQL_MAX_RESULT_BYTES); select fewer rows or columns");
  }
}

void RowWriter::begin_row() {
  count(row_bytes_);
  auto& list = rows_.get_ref<Json::array_t&>();
  list.emplace_back(Json::value_t::object);
  row_ = &list.back().get_ref<Json::object_t&>();
  row_->reserve(names_.size());
}

void RowWriter::add(std::size_t column, Json value, std::size_t text_bytes) {
  count(text_bytes);
  // A name given twice keeps its first place and its last value.
  if (unique_names_) row_->emplace_back(names_[column], std::move(value));
  else (*row_)[names_[column]] = std::move(value);
}

}  // namespace vaxo_server_plugins::sql::service::detail
