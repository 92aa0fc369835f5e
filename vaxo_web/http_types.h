#pragma once
// Small value types shared by requests and responses: header lists with case-insensitive
// names, multi-valued parameter lists (query strings, urlencoded forms) and the text helpers
// that parse them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vaxo_web {

// ASCII case-insensitive equality, for header names.
bool iequals(std::string_view a, std::string_view b) noexcept;
std::string to_lower(std::string_view s);

// The request fields the server reads as comma-separated lists: Accept and the forwarding fields
// (a proxy appends its entry, on the line it was given or on a line of its own). The lines of
// one such field are one list, in order (RFC 9110 section 5.3).
inline constexpr std::string_view kListFields[] = {"accept", "x-forwarded-for", "x-forwarded-host",
                                                   "x-forwarded-proto"};
// The index of `name` in kListFields, letter case aside; -1 when it is none of them.
int list_field(std::string_view name) noexcept;

// The request fields read as one value (credentials, the integration named, the body's type,
// where a request comes from, the MCP session and version). A request that gives one of them on
// two lines with different values is refused before anything reads it; lines that repeat one
// value are that value. So every reader, whichever line it takes (the first, the last, or a
// copy keeping one value a name), reads the same value. Spelt as the refusal names them. (Host
// is the framing checks' own; Mcp-Method and Mcp-Name are read by the modern MCP era alone,
// which refuses any repeat of them.)
inline constexpr std::string_view kOneValueFields[] = {
    "Authorization", "Content-Type",   "Cookie",     "MCP-Protocol-Version", "Mcp-Session-Id",
    "Origin",        "Referer",        "User-Agent", "X-Api-Key",            "X-Vaxo-Integration"};
// The index of `name` in kOneValueFields, letter case aside; -1 when it is none of them.
int one_value_field(std::string_view name) noexcept;

// Every line of the field `name` in `lines` (name and value pairs, in order), joined with ", "
// in order, lines without a value left out: the field's one value. Nothing when absent.
template <class Lines>
std::optional<std::string> joined_field(const Lines& lines, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [field, value] : lines) {
    if (!iequals(field, name)) continue;
    if (!out) {
      out.emplace(value);
    } else if (!std::string_view(value).empty()) {
      if (!out->empty()) *out += ", ";
      *out += value;
    }
  }
  return out;
}

// `f(name, value)` for each field of `lines` as a copy keeping one value a name takes them: a
// list field (kListFields) once, at its first line, with all its lines joined (joined_field);
// any other field at each of its lines, the copy keeping the last (for a request's one-value
// fields, kOneValueFields, every line's). Time linear in `lines`.
template <class Lines, class F>
void for_each_field(const Lines& lines, F&& f) {
  unsigned given = 0;  // bit i: kListFields[i] handed over
  for (const auto& [name, value] : lines) {
    const int list = list_field(name);
    if (list < 0) {
      f(name, value);
    } else if (!(given & (1u << list))) {
      given |= 1u << list;
      const std::string all = *joined_field(lines, name);
      f(name, all);
    }
  }
}

// An ordered list of (name, value) pairs. Names compare case-insensitively; repeated names
// are kept in order (Set-Cookie, repeated query keys).
class MultiMap {
 public:
  using Item = std::pair<std::string, std::string>;

  MultiMap() = default;
  MultiMap(std::initializer_list<Item> items) : items_(items) {}

  // First value for `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // First value for `name`, or `fallback`.
  std::string get_or(std::string_view name, std::string_view fallback) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // The entries of the list field `name` (kListFields): all its lines, in order, as one
  // comma-separated list, each entry without the blanks around it, empty ones left out. The last
  // is the one the nearest proxy added. Views into this map.
  std::vector<std::string_view> list(std::string_view name) const;
  // The field's one value: its lines joined (joined_field).
  std::optional<std::string> joined(std::string_view name) const { return joined_field(items_, name); }

  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every value of `name` with one value.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Item>& items() const noexcept { return items_; }
  std::vector<Item>& items() noexcept { return items_; }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  void reserve(std::size_t n) { items_.reserve(n); }

 private:
  std::vector<Item> items_;
};

// Header names are case-insensitive; query parameter names are matched exactly but the same
// container is used, with `exact` lookups.
using Headers = MultiMap;

class QueryParams {
 public:
  using Item = std::pair<std::string, std::string>;
  QueryParams() = default;
  // Parses "a=1&b=2&a=3" ('+' is a space, %XX decoded; a key without "=" has an empty value).
  static QueryParams parse(std::string_view text);

  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<Item>& items() const noexcept { return items_; }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  // Re-encodes as "a=1&b=2".
  std::string encode() const;

 private:
  std::vector<Item> items_;
};

// vaxo_core's percent codec (text.h, url.h) under the names of this layer. Percent-decoding;
// with `plus_as_space` a '+' becomes ' ' (form and query encoding).
// Malformed escapes are kept as written.
std::string percent_decode(std::string_view s, bool plus_as_space = false);
// Percent-encoding of everything but unreserved characters (RFC 3986).
std::string percent_encode(std::string_view s);

// The standard reason phrase of a status ("Not Found"); "" when unknown.
std::string_view status_reason(int status) noexcept;

}  // namespace vaxo_web
