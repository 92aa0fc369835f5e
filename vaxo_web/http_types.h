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
