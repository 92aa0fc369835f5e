/*
 * Turns a text into a zoneless date-time by picking one pattern from the characters the text
 * contains and reading it strictly from left to right. A cursor advances as the pieces match, and
 * a mismatch, a leftover character or an impossible date or time ends in no result. The local
 * clock is delivered in the same zoneless type, so a parsed value and the present moment can be
 * compared directly.
 */
#include "vaxo_server_plugins/common/filter/date_parse.h"

#include <ctime>

namespace vaxo_server_plugins::common::filter {

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const noexcept { return pos_ == text_.size(); }

  bool literal(char c) noexcept {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Exactly `count` digits.
  bool digits_exact(int count, int& out) noexcept {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      // A failure here leaves the cursor behind the digits already read, so the caller has to give
      // up instead of trying another reading.
      if (!is_digit(pos_)) return false;
      value = value * 10 + (text_[pos_++] - '0');
    }
    out = value;
    return true;
  }

  // One or two digits.
  bool digits_1_2(int& out) noexcept {
    if (!is_digit(pos_)) return false;
    int value = text_[pos_++] - '0';
    // A second digit is taken whenever there is one: "2024-1-05" gives month 1, while "2024-123"
    // gives 12 and then fails on the missing dash.
    if (is_digit(pos_)) value = value * 10 + (text_[pos_++] - '0');
    out = value;
    return true;
  }

  // One or more white-space characters.
  bool blanks() noexcept {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    return pos_ > start;
  }

 private:
  bool is_digit(std::size_t at) const noexcept { return at < text_.size() && text_[at] >= '0' && text_[at] <= '9'; }
  static bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

enum class Form { kDateTimeZ, kDateTime, kSpaced, kDate };

}  // namespace

std::optional<DateTime> try_parse_date(std::string_view text) noexcept {
  const bool has_t = text.find('T') != std::string_view::npos;
  const bool has_z = text.find('Z') != std::string_view::npos;
  const bool has_space = text.find(' ') != std::string_view::npos;
  // "Z" matters only together with "T": "2024-01-05Z" is read as a plain date and fails at the end
  // check.
  const Form form = has_t ? (has_z ? Form::kDateTimeZ : Form::kDateTime)
                          : (has_space ? Form::kSpaced : Form::kDate);

  Cursor cursor(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!cursor.digits_exact(4, year) || !cursor.literal('-') || !cursor.digits_1_2(month) ||
      !cursor.literal('-') || !cursor.digits_1_2(day)) {
    return std::nullopt;
  }
  if (form != Form::kDate) {
    const bool separated = form == Form::kSpaced ? cursor.blanks() : cursor.literal('T');
    if (!separated || !cursor.digits_1_2(hour) || !cursor.literal(':') || !cursor.digits_1_2(minute) ||
        !cursor.literal(':') || !cursor.digits_1_2(second)) {
      return std::nullopt;
    }
    if (form == Form::kDateTimeZ && !cursor.literal('Z')) return std::nullopt;
  }
  if (!cursor.at_end()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // Checked before the sum, because duration arithmetic would carry an hour of 24 into the next
  // day. The calendar check turns down 2023-02-29, and the year test turns down 0000, which chrono
  // itself accepts.
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return DateTime{local_days{date}.time_since_epoch() + hours{hour} + minutes{minute} + seconds{second}};
}

DateTime local_now() noexcept {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  long offset = 0;
  // The offset is in seconds east of UTC, so 3600 turns 12:00 UTC into 13:00. If the conversion
  // fails it stays 0 and the result is UTC time.
  if (localtime_r(&t, &local) != nullptr) offset = local.tm_gmtoff;
  return DateTime{floor<microseconds>(now).time_since_epoch() + seconds{offset}};
}

}  // namespace vaxo_server_plugins::common::filter
