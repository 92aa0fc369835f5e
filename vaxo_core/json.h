#pragma once
// JSON helpers on nlohmann::ordered_json: plain-data conversion, key spelling, field selection
// and the exact one-line JSON text that cache keys, states and digests are built from.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vaxo_core {

using Json = nlohmann::ordered_json;

// Plain data of a value. JSON is already plain; records convert themselves in the model layer.
inline const Json& to_dict(const Json& value) { return value; }
inline Json to_dict(Json&& value) { return std::move(value); }

// An empty object with room for `members` members. Growing an ordered object copies the
// members already in it (their keys are const, so they cannot be moved), large values included;
// code that builds an object of known size from big values starts from this.
inline Json object_with_capacity(std::size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// "createdAt" -> "created_at", "HTMLUrl" -> "html_url", "PascalCase" -> "pascal_case"; keys
// already in snake_case, and keys that are not identifiers ("+1", "Content-Type"), keep their
// spelling except for the lower-casing of letters that follow a lower-case letter or digit.
// The member `key` of `object`; a null value when `object` has no such member or is no object.
const Json& member_or_null(const Json& object, std::string_view key);

std::string to_snake_case(std::string_view key);
// Whether to_snake_case gives the key back as it is: it holds no ASCII capital.
bool kept_in_snake_case(std::string_view key);
// Every object key at any depth (inside arrays too) in snake_case. Values are untouched.
Json convert_keys_to_snake_case(const Json& value);

// Keeps only the fields named by dot paths ("id", "user.name"): a path naming a field whole
// keeps its whole value; nested paths keep only those nested fields; arrays are filtered item
// by item with the same paths. Missing fields are left out; object order is the data's own.
Json filter_json(const Json& value, const std::vector<std::string>& fields);

struct PythonJsonOptions {
  bool sort_keys = false;
  bool ensure_ascii = true;
  // As json.dumps(indent=n): each member and item on a line of its own, indented n spaces per
  // level, "," ending every line but a container's last, empty containers as "[]" and "{}".
  // Negative: one line.
  int indent = -1;
};
// JSON text as Python's json.dumps writes it by default: one line, ", " and ": " separators,
// characters outside ASCII as \uXXXX escapes (surrogate pairs beyond the BMP), floats in
// Python's repr form ("1.0", "1e+16", "1.5e-05"), NaN/Infinity/-Infinity for non-finite ones.
std::string python_json_dumps(const Json& value, PythonJsonOptions options = {});
// Python's repr of a float.
std::string python_float_repr(double value);

}  // namespace vaxo_core
