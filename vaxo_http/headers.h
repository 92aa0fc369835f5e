#pragma once
// An ordered list of HTTP header fields with case-insensitive names. Several fields of one
// name are kept (Set-Cookie, Link, ...); get() answers the first, get_all() all of them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vaxo_http {

bool iequals(std::string_view a, std::string_view b) noexcept;

// Whether a text can be sent as a header field's value as it is: it holds no CR, LF or NUL (RFC
// 9110 section 5.5 calls such values invalid and dangerous: a line break would end the field
// early and let the rest stand as further header lines, a NUL would cut the value short). The
// HTTP client refuses any other value, and a credential read from outside that is to travel in
// a header is checked with it where it is read.
bool sendable_field_value(std::string_view value) noexcept;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier field of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field.
  void set(std::string name, std::string value);
  // Removes every field of that name; answers how many were removed.
  std::size_t erase(std::string_view name);

  bool contains(std::string_view name) const noexcept;
  std::optional<std::string> get(std::string_view name) const;
  // The first value, or `fallback` when there is none.
  std::string value(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string> get_all(std::string_view name) const;

  bool empty() const noexcept { return fields_.empty(); }
  std::size_t size() const noexcept { return fields_.size(); }
  void clear() noexcept { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }
  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.end(); }

 private:
  const std::string* find(std::string_view name) const noexcept;
  std::vector<Field> fields_;
};

}  // namespace vaxo_http
