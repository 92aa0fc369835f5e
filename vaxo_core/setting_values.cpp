/*
 * Turns the text of settings into numbers, booleans and strings, or into nothing when the text
 * does not fit. The environment readers build on the plain ones: environment_setting trims the
 * value and treats a blank one as unset, and environment_whole_number then parses it and checks
 * its range.
 */
#include "vaxo_core/setting_values.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/text.h"

namespace vaxo_core {

std::string_view setting_text(std::string_view raw) { return trim(raw); }

std::optional<long long> read_whole_number(std::string_view text) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so the end is compared too: "12x" would
  // otherwise read as 12. A number too large for long long sets ec and is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<double> read_number(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also accepts "inf" and "nan", which isfinite turns away.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<bool> read_boolean(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (const char* word : {"1", "true", "yes", "on"})
    if (lower == word) return true;
  for (const char* word : {"0", "false", "no", "off"})
    if (lower == word) return false;
  return std::nullopt;
}

std::optional<std::string> environment_setting(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view text = setting_text(value);
  // Tested after trimming, so a value of blanks alone counts as unset.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string whole_number_expectation(long long min, long long max) {
  // LLONG_MAX stands for no upper limit and is left out of the wording.
  if (max == LLONG_MAX && min == 0) return "be a whole number, 0 or more";
  if (max == LLONG_MAX) return "be a whole number of at least " + std::to_string(min);
  return "be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

long long environment_whole_number(const std::string& name, long long fallback, long long min, long long max) {
  const auto text = environment_setting(name);
  // The fallback is returned as given, without the range check.
  if (!text) return fallback;
  const auto n = read_whole_number(*text);
  if (!n || *n < min || *n > max)
    throw ConfigurationError("Setting " + name + " must " + whole_number_expectation(min, max));
  return *n;
}

}  // namespace vaxo_core
