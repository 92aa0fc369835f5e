#pragma once
// A filter prepared for testing many maps: its dot path split once, its texts lower-cased once,
// its numbers and date bounds read once. Calling it runs the kind's matching rule on one map.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vaxo_server_plugins/common/filter/date_parse.h"
#include "vaxo_server_plugins/common/filter/dot_path.h"
#include "vaxo_server_plugins/common/filter/models.h"

namespace vaxo_server_plugins::common::filter {

// Unicode lower-case mapping of a UTF-8 text (full mapping, not case folding).
std::string unicode_lower(std::string_view text);

class CompiledFilter {
 public:
  explicit CompiledFilter(const CustomFieldFilter& filter);
  explicit CompiledFilter(const FilterUnion& filter);

  // True when `item` passes. Throws FilterValueError for a present value of the wrong kind.
  bool operator()(const Json& item) const;

  const DotPath& field() const noexcept { return field_; }

 private:
  struct StringRule {
    std::string value;  // lower-cased when insensitive
    bool insensitive;
  };
  struct StringSet {
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::string> values;  // lower-cased when insensitive
    std::unordered_set<std::string, Hash, std::equal_to<>> lookup;  // filled for long lists only
    bool insensitive;
    bool missing_passes;
  };
  struct NumberRule {
    double value;
  };
  struct NumberSet {
    std::vector<double> values;
  };
  struct NumberRange {
    std::optional<double> from_value;
    std::optional<double> to_value;
  };
  struct DateRange {
    std::optional<DateTime> lower;
    std::optional<DateTime> upper;
    bool missing_passes;
  };
  using Rule = std::variant<StringRule, StringSet, NumberRule, NumberSet, NumberRange, DateRange>;

  static Rule compile(const FilterUnion& filter);

  DotPath field_;
  Rule rule_;
};

}  // namespace vaxo_server_plugins::common::filter
