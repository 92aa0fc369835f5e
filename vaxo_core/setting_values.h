#pragma once
// The one reading of a setting's text, which the start-up check (vaxo/known_settings.h) and
// every reader of the setting share, so that what passes the check is what runs: blanks around
// a value are no part of it, an empty value stands for the default, and a number is read by
// one rule (digits with an optional "-", nothing else).
#include <optional>
#include <string>
#include <string_view>

namespace vaxo_core {

// The value as its readers take it: without the blanks around it.
std::string_view setting_text(std::string_view raw);

// A whole number written in digits (with an optional "-"); nothing otherwise.
std::optional<long long> read_whole_number(std::string_view text);
// A number of seconds: a decimal number (fractions allowed), finite; nothing otherwise.
std::optional<double> read_number(std::string_view text);
// true/false, 1/0, yes/no, on/off in any case; nothing otherwise.
std::optional<bool> read_boolean(std::string_view text);

// A setting read from the process environment alone, as setting_text gives it; nothing when it
// is not set or empty.
std::optional<std::string> environment_setting(const std::string& name);

// A whole number from `min` to `max` that the environment setting `name` gives, or `fallback`
// when it is not set or empty; ConfigurationError "Setting NAME must be a whole number from
// MIN to MAX" (never the value) otherwise.
long long environment_whole_number(const std::string& name, long long fallback, long long min, long long max);

// The message's end for a whole number refused: "be a whole number from 1 to 10".
std::string whole_number_expectation(long long min, long long max);

}  // namespace vaxo_core
