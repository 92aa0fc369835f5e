/*
 * Finds the ":name" parameters of a statement, turns the text forms of database values into JSON
 * or ISO text, and packs result rows into byte chunks until they are read out. A back end calls
 * begin_row and then adds one value per column, in column order; each value is a tag byte followed
 * by its data, if it has any. The size of the answer as JSON is counted before a value is stored,
 * so a result that is too large ends in an exception early. take and write both read through
 * drain, which frees the chunks as it goes, so a writer can be read only once.
 */
#include "vaxo_server_plugins/sql/service/rows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/json.h"
#include "vaxo_core/text.h"
#include "vaxo_json/key_index.h"
#include "vaxo_server_plugins/sql/config.h"
#include "vaxo_server_plugins/sql/service/engine.h"

namespace vaxo_server_plugins::sql::service::detail {
namespace {

// The offset at the end of a time ("+05", "-03:30", "+00:53:28") as "+HH:MM[:SS]".
std::string with_full_offset(std::string text, std::size_t time_start) {
  // The search starts at the time, so that the hyphens of a date are not taken for the sign.
  const std::size_t sign = text.find_first_of("+-", time_start);
  if (sign == std::string::npos) return text;
  // The offset ends at the first character that is neither a digit nor a colon, so text after it
  // stays behind the inserted minutes.
  const std::size_t end = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(sign) + 1, text.end(),
                                       [](char c) { return !is_digit(c) && c != ':'; }) -
                          text.begin();
  // A sign and two digits make 3 characters: "+05" becomes "+05:00", while "-03:30" has 6 and
  // stays as it is.
  if (end - sign == 3) text.insert(end, ":00");
  return text;
}

}  // namespace

// Scans once from left to right, jumping over quoted parts, and gives the uses in text order;
// run_postgresql copies the text between them and relies on that order. The values are filled in
// later by the caller.
std::vector<ParameterUse> find_parameters(std::string_view sql) {
  std::vector<ParameterUse> uses;
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A doubled quote needs no case of its own: in 'it''s' the first part ends at the second
      // quote and the third opens a new part at once.
      const std::size_t end = sql.find(c, i + 1);
      // A quote that is never closed runs to the end of the text, so no parameter can follow it.
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == ':') {
      // "::" is PostgreSQL's cast; both colons are skipped, so in "x::int" the type is not read as
      // a name.
      if (i + 1 < sql.size() && sql[i + 1] == ':') {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < sql.size() && name_char(sql[j])) ++j;
      // Position and length include the colon: ":id" at 10 gives 10, 3 and "id". A colon with no
      // name after it gives no use.
      if (j > i + 1) uses.push_back({i, j - i, std::string(sql.substr(i + 1, j - i - 1))});
      // The loop's own ++i then goes on at j, the first character after the name.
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

// Tries signed, then unsigned, then floating, and takes an integer only if it uses up the whole
// text. "18446744073709551615" still fits the unsigned type; one more gives a floating number,
// with its loss of precision.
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
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // JSON has no NaN or infinity, so these become null, as do text that holds no number and a value
  // too large for a double.
  if (end == copy.c_str() || !std::isfinite(value)) return nullptr;
  return value;
}

// "42" gives an integer, "42.00" and "1e3" a floating number. "NaN" has none of the three
// characters, comes back from integer_value as null and ends as null here too.
Json decimal_value(std::string_view text) {
  if (text.find_first_of(".eE") == std::string_view::npos) {
    const Json integer = integer_value(text);
    if (!integer.is_null()) return integer;
  }
  return float_value(text);
}

// "2024-01-02 03:04:05+00" has its space at 10 and a hyphen at 7, so it becomes
// "2024-01-02T03:04:05+00:00". The test that the space is at 10 or later comes before the look at
// space - 3, which keeps that index in range.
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

// There is no date in front, so the sign may be looked for from the start.
std::string iso_time_with_offset(std::string_view text) { return with_full_offset(std::string(text), 0); }

namespace {

// Packed values go into chunks that grow from 4 KiB to 1 MiB (a value larger than that gets a
// chunk of its own size), so a small answer costs little and a large one wastes little.
constexpr std::size_t kFirstChunk = 4 * 1024;
constexpr std::size_t kLargestChunk = 1024 * 1024;

}  // namespace

// Works out which columns share a name. For id, name, id member_of_ is 0, 1, 0 and first_column_
// is 0, 1, while row_bytes_ is 6 + 8 + 6 = 20, since a repeated name is counted each time.
RowWriter::RowWriter(std::vector<std::string> names, std::size_t max_bytes)
    : names_(std::move(names)), max_bytes_(max_bytes) {
  // Names are found among those before them through the key index: a query may name many
  // columns, the same name many times.
  using Distinct = std::vector<std::pair<std::string_view, std::size_t>>;  // name, first column
  // The views point into names_, which must not change while this list is in use.
  Distinct distinct;
  vaxo_json::KeyIndex<Distinct> index;
  member_of_.reserve(names_.size());
  for (std::size_t column = 0; column < names_.size(); ++column) {
    const std::string& name = names_[column];
    row_bytes_ += name.size() + 4;  // "name": and ","
    std::size_t member = index.find(distinct, name);
    if (member == index.npos) {
      member = distinct.size();
      distinct.emplace_back(name, column);
      index.added(distinct);
    }
    member_of_.push_back(member);
  }
  first_column_.reserve(distinct.size());
  for (const auto& [name, column] : distinct) first_column_.push_back(column);
}

// Adds to the JSON size and throws once it is past the limit; a result of exactly max_bytes_ still
// passes. Callers count first and store after.
void RowWriter::count(std::size_t bytes) {
  bytes_ += bytes;
  if (bytes_ > max_bytes_) {
    throw vaxo_core::ValueError("Query result too large: the answer would exceed " + std::to_string(max_bytes_) +
                                " bytes (VAXO_SQL_MAX_RESULT_BYTES); select fewer rows or columns");
  }
}

// Gives a chunk with at least `bytes` free, starting a new one rather than splitting a value,
// which drain depends on. The caller appends at most that much, and uses the reference before the
// next call.
std::string& RowWriter::room(std::size_t bytes) {
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < bytes) {
    // Capacity doubles up to the largest size. After an oversized chunk of 5 MiB the next is back
    // at 1 MiB.
    const std::size_t next =
        chunks_.empty() ? kFirstChunk : std::min(kLargestChunk, chunks_.back().capacity() * 2);
    chunks_.emplace_back().reserve(std::max(next, bytes));
  }
  return chunks_.back();
}

void RowWriter::begin_row() {
  count(row_bytes_);
  ++rows_;
}

// For values that the tag alone tells. `text_bytes` is the length as JSON text, not the one byte
// stored here.
void RowWriter::put_tag(Tag tag, std::size_t text_bytes) {
  count(text_bytes);
  room(1) += static_cast<char>(tag);
}

template <class T>
void RowWriter::put_fixed(Tag tag, T value, std::size_t text_bytes) {
  count(text_bytes);
  // Room for tag and value is asked for together, so that both land in the same chunk.
  std::string& chunk = room(1 + sizeof value);
  chunk += static_cast<char>(tag);
  chunk.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Picks the narrowest type that holds the value: 300 does not fit 8 bits and takes 3 bytes with
// its tag, where 64 bits would take 9.
void RowWriter::add_integer(long long value, std::size_t text_bytes) {
  if (value >= INT8_MIN && value <= INT8_MAX) put_fixed(kInt8, static_cast<std::int8_t>(value), text_bytes);
  else if (value >= INT16_MIN && value <= INT16_MAX) put_fixed(kInt16, static_cast<std::int16_t>(value), text_bytes);
  else if (value >= INT32_MIN && value <= INT32_MAX) put_fixed(kInt32, static_cast<std::int32_t>(value), text_bytes);
  else put_fixed(kInt64, static_cast<std::int64_t>(value), text_bytes);
}

// Only values above INT64_MAX get the unsigned tag; smaller ones are packed as signed integers and
// read back as such.
void RowWriter::add_unsigned(unsigned long long value, std::size_t text_bytes) {
  if (value <= static_cast<unsigned long long>(INT64_MAX)) add_integer(static_cast<long long>(value), text_bytes);
  else put_fixed(kUnsigned, static_cast<std::uint64_t>(value), text_bytes);
}

void RowWriter::add_double(double value, std::size_t text_bytes) {
  if (std::isfinite(value)) put_fixed(kDouble, value, text_bytes);
  else put_tag(kNull, text_bytes);
}

// The kind the JSON value has decides how it is packed. Null, which float_value gives for NaN,
// falls to the default.
void RowWriter::add_scalar(const Json& value, std::size_t text_bytes) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      add_integer(value.get<long long>(), text_bytes);
      return;
    case Json::value_t::number_unsigned:
      add_unsigned(value.get<unsigned long long>(), text_bytes);
      return;
    case Json::value_t::number_float:
      add_double(value.get<double>(), text_bytes);
      return;
    case Json::value_t::boolean:
      put_tag(value.get<bool>() ? kTrue : kFalse, text_bytes);
      return;
    case Json::value_t::string:
      add_text(value.get_ref<const std::string&>(), text_bytes);
      return;
    default:
      put_tag(kNull, text_bytes);
      return;
  }
}

// The length goes in front as 8 bytes, so the text may hold zero bytes. It is stored as given,
// with no check of its encoding.
void RowWriter::add_text(std::string_view text, std::size_t text_bytes) {
  count(text_bytes);
  std::string& chunk = room(1 + sizeof(std::uint64_t) + text.size());
  chunk += static_cast<char>(kText);
  const std::uint64_t size = text.size();
  chunk.append(reinterpret_cast<const char*>(&size), sizeof size);
  chunk.append(text);
}

// JSON text has to be UTF-8, so bytes that are not are repaired before they are packed.
void RowWriter::add_database_text(std::string_view text, std::size_t text_bytes) {
  if (vaxo_core::is_valid_utf8(text)) add_text(text, text_bytes);
  else add_text(vaxo_core::repair_utf8(text), text_bytes);
}

// Unpacks the values in the order they were added, calling on_row before each row and on_value for
// each column. There is no call at the end of a row. It must not run twice: the chunks are gone
// afterwards while rows_ still has its count, and QueryAnswer therefore lets go of its writer on
// first use.
template <class OnRow, class OnValue>
void RowWriter::drain(OnRow on_row, OnValue on_value) {
  std::size_t chunk_index = 0, at = 0;
  const auto read = [&](void* out, std::size_t size) {
    // Values lie packed without alignment, so they are copied out rather than read through a cast
    // pointer.
    std::memcpy(out, chunks_[chunk_index].data() + at, size);
    at += size;
  };
  for (std::size_t r = 0; r < rows_; ++r) {
    on_row(r);
    // The chunks hold no row marks: the number of columns alone tells where a row ends, so one
    // value too few or too many would shift all that follow.
    for (std::size_t column = 0; column < names_.size(); ++column) {
      // A value never spans two chunks: a chunk read to its end is freed.
      if (at == chunks_[chunk_index].size()) {
        // The swap gives the memory back at once; clear() could keep the capacity.
        std::string().swap(chunks_[chunk_index]);
        ++chunk_index;
        at = 0;
      }
      // Starts as null, so the null tag has nothing to set.
      Json value;
      const auto tag = static_cast<Tag>(chunks_[chunk_index][at++]);
      switch (tag) {
        case kNull:
          break;
        case kFalse:
        case kTrue:
          value = tag == kTrue;
          break;
        case kInt8: {
          std::int8_t v;
          read(&v, sizeof v);
          // The narrow types widen to 64 bits again, so the packed width does not show in the
          // answer.
          value = static_cast<std::int64_t>(v);
          break;
        }
        case kInt16: {
          std::int16_t v;
          read(&v, sizeof v);
          value = static_cast<std::int64_t>(v);
          break;
        }
        case kInt32: {
          std::int32_t v;
          read(&v, sizeof v);
          value = static_cast<std::int64_t>(v);
          break;
        }
        case kInt64: {
          std::int64_t v;
          read(&v, sizeof v);
          value = v;
          break;
        }
        case kUnsigned: {
          std::uint64_t v;
          read(&v, sizeof v);
          value = v;
          break;
        }
        case kDouble: {
          double v;
          read(&v, sizeof v);
          value = v;
          break;
        }
        case kText: {
          std::uint64_t size;
          read(&size, sizeof size);
          value = std::string(chunks_[chunk_index].data() + at, size);
          at += size;
          break;
        }
      }
      on_value(column, std::move(value));
    }
  }
  chunks_.clear();
}

Json RowWriter::take(const Limits& limits) {
  // Hands the counted size to the caller; QueryAnswer::value passes a temporary and does not use
  // it.
  limits.answer_bytes = bytes_;
  Json rows = Json::array();
  auto& list = rows.get_ref<Json::array_t&>();
  list.reserve(rows_);
  // With id, name, id and the values 1, "a", 2 the row becomes {"id": 2, "name": "a"}. Without
  // repeated names members are simply appended.
  const bool unique_names = first_column_.size() == names_.size();
  Json::object_t* row = nullptr;
  drain(
      [&](std::size_t) {
        row = &list.emplace_back(Json::value_t::object).get_ref<Json::object_t&>();
        row->reserve(first_column_.size());
        // A name given twice is one member, in the place of its first column.
        if (!unique_names)
          for (const std::size_t column : first_column_) row->emplace_back(names_[column], Json());
      },
      [&](std::size_t column, Json&& value) {
        // (and takes the value of its last column)
        if (unique_names) row->emplace_back(names_[column], std::move(value));
        else row->data()[member_of_[column]].second = std::move(value);
      });
  return rows;
}

namespace {

// What an answer makes of take()'s members: each member's key in snake_case, and members whose
// keys come out the same one member, in the place of the first and with the value of the last.
// Gives each output member's key and the column its value comes from, in their order.
std::vector<std::pair<std::string, std::size_t>> answered_members(const std::vector<std::string>& names,
                                                                  const std::vector<std::size_t>& member_of,
                                                                  const std::vector<std::size_t>& first_column) {
  // The last column of each of take()'s members: its value.
  std::vector<std::size_t> last_column(first_column.size());
  // Later columns overwrite earlier ones: id, name, id gives 2, 1.
  for (std::size_t column = 0; column < names.size(); ++column) last_column[member_of[column]] = column;
  using Members = std::vector<std::pair<std::string, std::size_t>>;
  Members out;
  out.reserve(first_column.size());
  vaxo_json::KeyIndex<Members> index;
  for (std::size_t member = 0; member < first_column.size(); ++member) {
    // Names that differ in the result may meet here: if userId and user_id both convert to
    // user_id, one member is left, with the value of the second column.
    std::string key = vaxo_core::to_snake_case(names[first_column[member]]);
    if (const std::size_t at = index.find(out, key); at != index.npos) {
      out[at].second = last_column[member];
    } else {
      out.emplace_back(std::move(key), last_column[member]);
      index.added(out);
    }
  }
  return out;
}

}  // namespace

void RowWriter::write(std::string& out) {
  using Serializer = nlohmann::detail::serializer<Json>;
  // Bytes that are not UTF-8, in a column name for instance, are written as the replacement
  // character instead of throwing.
  constexpr auto kErrors = Json::error_handler_t::replace;
  Serializer serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ', kErrors);
  // Each member's key once, converted and written as it is written: "name":
  auto members = answered_members(names_, member_of_, first_column_);
  std::vector<std::string> keys;
  keys.reserve(members.size());
  // Values can go out as they are unpacked only if each column is its own member; otherwise a
  // later column may replace a value that was already written.
  bool in_order = members.size() == names_.size();  // each column its own member, in turn
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::string key;
    Serializer(nlohmann::detail::output_adapter<char, std::string>(key), ' ', kErrors)
        .dump(Json(std::move(members[i].first)), false, false, 0);
    keys.push_back(std::move(key) + ':');
    in_order = in_order && members[i].second == i;
  }
  // The counted size is an estimate, as escapes can lengthen the text; the string grows if it
  // falls short.
  out.reserve(out.size() + bytes_);
  out.push_back('[');
  if (in_order) {
    // Each row after the first closes the one before it, and the last is closed after the loop:
    // two rows give [{"id":1},{"id":2}].
    drain(
        [&](std::size_t row) { out.append(row == 0 ? "{" : "},{"); },
        [&](std::size_t column, Json&& value) {
          if (column != 0) out.push_back(',');
          out.append(keys[column]);
          serializer.dump(value, false, false, 0);
        });
  } else {
    // The row's values wait until the row is whole, then go out in the members' order.
    std::vector<Json> values(names_.size());
    const auto write_row = [&] {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out.push_back(',');
        out.append(keys[i]);
        serializer.dump(values[members[i].second], false, false, 0);
      }
    };
    // The start of a row is the first sign that the one before is whole, so that one is written
    // here, before its closing brace and before its values are replaced.
    drain(
        [&](std::size_t row) {
          if (row != 0) write_row();
          out.append(row == 0 ? "{" : "},{");
        },
        [&](std::size_t column, Json&& value) { values[column] = std::move(value); });
    // No further row start follows the last row, so it is written here.
    if (rows_ != 0) write_row();
  }
  // Without rows no brace was opened, and the answer is "[]".
  if (rows_ != 0) out.push_back('}');
  out.push_back(']');
}

}  // namespace vaxo_server_plugins::sql::service::detail
