/*
 * Compiles a response filter into a rule once and then tests JSON items against it. Compilation
 * does the work that does not depend on the item: lower-casing, parsing date bounds and building a
 * hash set for long lists. A test fetches the field by its path, settles a missing or null value
 * by the rule's own policy, throws FilterValueError for a value of the wrong kind, and only then
 * compares. The filter records' own apply methods go through the same two steps, so they give the
 * same answers as a prepared filter.
 */
#include "vaxo_server_plugins/common/filter/matcher.h"

#include <algorithm>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vaxo_server_plugins/common/filter/errors.h"

namespace vaxo_server_plugins::common::filter {

namespace {

// Lists at least this long are looked up through a hash set; shorter ones are scanned.
constexpr std::size_t kHashLookupFrom = 16;

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the lower-cased form of `text` equals `lowered`, with no allocation for ASCII text.
bool lower_equals(std::string_view text, std::string_view lowered) {
  // The second argument must be lower-cased already. "ABC" against "abc" is settled byte by byte;
  // the first byte outside ASCII hands the whole text to unicode_lower, since one character may
  // then span several bytes.
  if (text.size() == lowered.size()) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (static_cast<unsigned char>(c) >= 0x80) return unicode_lower(text) == lowered;
      if (ascii_lower(c) != lowered[i]) return false;
    }
    return true;
  }
  // A text that is not ASCII may change its length when lower-cased.
  return !is_ascii(text) && unicode_lower(text) == lowered;
}

// How a value is written into the wrong-kind message: a text unchanged, booleans as True/False,
// numbers in their shortest form, lists and maps as JSON.
std::string describe(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// The ending brings its own leading space, as it is appended directly after the value.
[[noreturn]] void wrong_kind(const Json& value, std::string_view ending) {
  std::string message = "Field value ";
  message += describe(value);
  message += ending;
  throw FilterValueError(message);
}

// Booleans count as numbers, so true matches a number filter for 1 and false one for 0.
bool is_number(const Json& value) noexcept { return value.is_number() || value.is_boolean(); }

// Call only after is_number has accepted the value: get<double> throws on a text, and leaving a
// noexcept function that way ends the process. Unsigned values have their own case so that those
// above the signed 64-bit range stay positive.
double number_of(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    default:
      return value.get<double>();
  }
}

// The spelled-out return type keeps this a reference into the filter, so the result is valid only
// as long as the filter is.
const std::string& field_name_of(const FilterUnion& filter) noexcept {
  return std::visit([](const auto& f) -> const std::string& { return f.field_name; }, filter.as_variant());
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the host's language: "I" becomes "i" even
  // where Turkish rules would give a dotless letter.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

CompiledFilter::CompiledFilter(const CustomFieldFilter& filter) : CompiledFilter(filter.root) {}

CompiledFilter::CompiledFilter(const FilterUnion& filter)
    : field_(field_name_of(filter)), rule_(compile(filter)) {}

CompiledFilter::Rule CompiledFilter::compile(const FilterUnion& filter) {
  struct Compiler {
    Rule operator()(const StringFilter& f) const {
      const bool insensitive = f.ignore_case.value_or(false);
      // Lowered here once, which is what lower_equals relies on at test time. An absent
      // ignore_case means an exact comparison.
      return StringRule{insensitive ? unicode_lower(f.value) : f.value, insensitive};
    }
    Rule operator()(const StringListFilter& f) const {
      StringSet set;
      set.insensitive = f.ignore_case.value_or(false);
      // A missing field passes when the list is empty or holds an empty text, so a list of "" and
      // "a" accepts items without the field.
      set.missing_passes =
          f.values.empty() || std::find(f.values.begin(), f.values.end(), std::string()) != f.values.end();
      set.values.reserve(f.values.size());
      for (const std::string& v : f.values) set.values.push_back(set.insensitive ? unicode_lower(v) : v);
      // The set stays empty for shorter lists, and the test reads that emptiness as the signal to
      // scan: 15 values are scanned, 16 are hashed.
      if (set.values.size() >= kHashLookupFrom) set.lookup.insert(set.values.begin(), set.values.end());
      return set;
    }
    Rule operator()(const NumberFilter& f) const { return NumberRule{f.value}; }
    Rule operator()(const NumberListFilter& f) const { return NumberSet{f.values}; }
    Rule operator()(const NumberRangeFilter& f) const { return NumberRange{f.from_value, f.to_value}; }
    Rule operator()(const DateRangeFilter& f) const {
      DateRange range;
      // A bound given as the empty text counts as given for a missing value, but is skipped.
      range.missing_passes = !f.from_date.has_value() && !f.to_date.has_value();
      // An unreadable bound falls back to the earliest or latest date-time, which leaves that side
      // open in practice. A bound without a time means midnight: an upper bound of "2024-01-31"
      // accepts that same text but not "2024-01-31T08:00:00".
      if (f.from_date && !f.from_date->empty()) range.lower = parse_date(*f.from_date, kEarliestDateTime);
      if (f.to_date && !f.to_date->empty()) range.upper = parse_date(*f.to_date, kLatestDateTime);
      return range;
    }
  };
  return std::visit(Compiler{}, filter.as_variant());
}

bool CompiledFilter::operator()(const Json& item) const {
  // A missing key, a null and a path blocked by a non-map all arrive as a null pointer, so the
  // rules below treat them alike.
  const Json* value = get_field_value(item, field_);
  return std::visit(
      [value](const auto& rule) -> bool {
        using R = std::decay_t<decltype(rule)>;
        if constexpr (std::is_same_v<R, StringRule>) {
          if (value == nullptr) return false;
          if (!value->is_string()) wrong_kind(*value, " is not a string");
          const auto& text = value->get_ref<const std::string&>();
          return rule.insensitive ? lower_equals(text, rule.value) : text == rule.value;
        } else if constexpr (std::is_same_v<R, StringSet>) {
          if (value == nullptr) return rule.missing_passes;
          if (!value->is_string()) wrong_kind(*value, " is not a string");
          // The kind check comes first, so even an empty list throws for a number; any text passes
          // it.
          if (rule.values.empty()) return true;
          const auto& text = value->get_ref<const std::string&>();
          if (!rule.lookup.empty()) {
            if (!rule.insensitive) return rule.lookup.find(std::string_view(text)) != rule.lookup.end();
            // The set holds lowered values for this rule, so the text has to be lowered before the
            // lookup.
            return rule.lookup.find(std::string_view(unicode_lower(text))) != rule.lookup.end();
          }
          if (!rule.insensitive) return std::find(rule.values.begin(), rule.values.end(), text) != rule.values.end();
          return std::any_of(rule.values.begin(), rule.values.end(),
                             [&text](const std::string& v) { return lower_equals(text, v); });
        } else if constexpr (std::is_same_v<R, NumberRule>) {
          if (value == nullptr) return false;
          if (!is_number(*value)) wrong_kind(*value, " is not a number");
          return number_of(*value) == rule.value;
        } else if constexpr (std::is_same_v<R, NumberSet>) {
          // With an empty list only a missing value passes, as a number that is present is not
          // found in it.
          if (value == nullptr) return rule.values.empty();
          if (!is_number(*value)) wrong_kind(*value, " is not a number");
          const double number = number_of(*value);
          return std::find(rule.values.begin(), rule.values.end(), number) != rule.values.end();
        } else if constexpr (std::is_same_v<R, NumberRange>) {
          if (value == nullptr) return !rule.from_value && !rule.to_value;
          if (!is_number(*value)) wrong_kind(*value, " is not a number");
          const double number = number_of(*value);
          // Both ends are inclusive: from 10 to 20 accepts 10 and 20. An absent bound does not
          // limit its side.
          if (rule.from_value && number < *rule.from_value) return false;
          if (rule.to_value && number > *rule.to_value) return false;
          return true;
        } else {
          // A new kind of rule without a branch of its own stops the build here instead of being
          // tested as a date range.
          static_assert(std::is_same_v<R, DateRange>);
          if (value == nullptr) return rule.missing_passes;
          if (!value->is_string()) wrong_kind(*value, " is not a date");
          // Without bounds the text is not parsed at all, so even an unreadable one passes.
          if (!rule.lower && !rule.upper) return true;
          // A text that cannot be read counts as the moment of the test.
          const auto parsed = try_parse_date(value->get_ref<const std::string&>());
          // The clock is read anew for each such value, so the same item can pass now and fail
          // later.
          const DateTime compared = parsed ? *parsed : local_now();
          if (rule.lower && compared < *rule.lower) return false;
          if (rule.upper && compared > *rule.upper) return false;
          return true;
        }
      },
      rule_);
}

// ---- The records' own operations: each prepares the filter for one test. ----

bool DateRangeFilter::apply(const Json& item) const { return CompiledFilter(FilterUnion(*this))(item); }
bool StringFilter::apply(const Json& item) const { return CompiledFilter(FilterUnion(*this))(item); }
bool StringListFilter::apply(const Json& item) const { return CompiledFilter(FilterUnion(*this))(item); }
bool NumberFilter::apply(const Json& item) const { return CompiledFilter(FilterUnion(*this))(item); }
bool NumberListFilter::apply(const Json& item) const { return CompiledFilter(FilterUnion(*this))(item); }
bool NumberRangeFilter::apply(const Json& item) const { return CompiledFilter(FilterUnion(*this))(item); }

// Compiles the filter again on every call; for many items, build one CompiledFilter and reuse it.
bool CustomFieldFilter::apply(const Json& item) const { return CompiledFilter(root)(item); }

const std::string& CustomFieldFilter::field_name() const noexcept { return field_name_of(root); }

const std::optional<std::string>& CustomFieldFilter::root_path() const noexcept {
  return std::visit([](const auto& f) -> const std::optional<std::string>& { return f.root; }, root.as_variant());
}

FilterType CustomFieldFilter::type() const noexcept {
  // The type is read from a constant of the record held in the variant, so it cannot disagree with
  // the contents.
  return std::visit([](const auto& f) { return std::decay_t<decltype(f)>::kType; }, root.as_variant());
}

}  // namespace vaxo_server_plugins::common::filter
