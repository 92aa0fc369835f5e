/*
 * Reads an ISO 8601 text into a wall time and an optional zone offset. read first finds where the
 * date ends, since the separator may be almost any character, then hands the date to parse_date
 * and the rest to parse_clock, which also reads the offset. Helpers report bad input as an empty
 * optional, and the throwing entry point alone turns that into an exception.
 */
#include "vaxo_core/iso8601.h"

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace vaxo_core {

using namespace std::chrono;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of text[pos, pos + n) when it is n digits.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
  // Checked before any character is read, so callers may ask beyond the end and get nothing.
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t k = pos; k < pos + n; ++k) {
    if (!is_digit(text[k])) return std::nullopt;
    v = v * 10 + (text[k] - '0');
  }
  return v;
}

// Length of the date at the start of a text of at least 7 characters, found the way Python
// finds the date-time separator (a week date's length is told by the digits that follow).
std::optional<std::size_t> date_length(std::string_view s) {
  const std::size_t n = s.size();
  // Covers YYYYWww, and also lets a reduced date such as 2024-01 through to parse_date, which
  // refuses it.
  if (n == 7) return 7;
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;                 // YYYY-MM-DD
    if (n > 8 && s[8] == '-') {                 // YYYY-Www-D
      if (n == 9) return std::nullopt;
      // Two digits after the dash are an hour, with the dash as separator: 2024-W01-12 is week 1
      // at 12:00, while 2024-W01-1T12 has a weekday.
      if (n > 10 && is_digit(s[10])) return 8;
      return 10;
    }
    return 8;                                   // YYYY-Www
  }
  if (s[4] != 'W') return 8;                    // YYYYMMDD
  std::size_t idx = 7;                          // YYYYWww or YYYYWwwD
  while (idx < n && is_digit(s[idx])) ++idx;
  if (idx < 9) return idx;
  // A longer run of digits includes a digit used as separator, and parity tells the forms apart.
  // 2024W01501 runs to index 10, which is even, so the date has 7 characters, 5 separates and 01
  // is the hour.
  return idx % 2 == 0 ? 7 : 8;
}

// Monday of ISO week 1 of `y`.
sys_days iso_week1_monday(int y) {
  // January 4 always lies in ISO week 1. In 2024 it is a Thursday (4), so going back 3 days gives
  // January 1.
  const sys_days jan4{year{y} / January / 4};
  return jan4 - days{weekday{jan4}.iso_encoding() - 1};
}

std::optional<sys_days> parse_date(std::string_view d) {
  const auto y = digits(d, 0, 4);
  if (!y || *y < 1) return std::nullopt;
  const bool dashes = d[4] == '-';
  std::size_t pos = dashes ? 5 : 4;
  if (pos < d.size() && d[pos] == 'W') {
    ++pos;
    const auto week = digits(d, pos, 2);
    if (!week) return std::nullopt;
    pos += 2;
    int weekday_no = 1;
    if (pos < d.size()) {
      if ((d[pos] == '-') != dashes) return std::nullopt;
      pos += dashes ? 1 : 0;
      const auto wd = digits(d, pos, 1);
      if (!wd) return std::nullopt;
      weekday_no = *wd;
      ++pos;
    }
    if (pos != d.size() || weekday_no < 1 || weekday_no > 7) return std::nullopt;
    const sys_days monday = iso_week1_monday(*y);
    // Gives 52 or 53. For 2020 the two Mondays are 2019-12-30 and 2021-01-04, 371 days apart,
    // hence 53 weeks.
    const auto weeks_in_year = (iso_week1_monday(*y + 1) - monday).count() / 7;
    if (*week < 1 || *week > weeks_in_year) return std::nullopt;
    const sys_days day = monday + days{(*week - 1) * 7 + weekday_no - 1};
    // A week can reach into the next calendar year: 9999-W52-6 would fall in year 10000 and is
    // refused.
    const int got_year = static_cast<int>(year_month_day{day}.year());
    if (got_year < 1 || got_year > 9999) return std::nullopt;
    return day;
  }
  const auto m = digits(d, pos, 2);
  if (!m) return std::nullopt;
  pos += 2;
  if (dashes) {
    if (pos >= d.size() || d[pos] != '-') return std::nullopt;
    ++pos;
  }
  const auto day = digits(d, pos, 2);
  if (!day || pos + 2 != d.size()) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, std::chrono::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

struct Clock {
  int h = 0, m = 0, s = 0;
  int micro = 0;
};

// HH[:MM[:SS[{.,}f+]]] or HH[MM[SS[{.,}f+]]], the whole text.
std::optional<Clock> parse_clock(std::string_view t) {
  Clock c;
  int* parts[3] = {&c.h, &c.m, &c.s};
  std::size_t pos = 0;
  bool colons = false;
  for (int comp = 0; comp < 3; ++comp) {
    const auto v = digits(t, pos, 2);
    if (!v) return std::nullopt;
    *parts[comp] = *v;
    pos += 2;
    if (pos == t.size() || comp == 2) break;
    // The character after the hour settles the style for the rest, so 12:3045 and 1230:45 are both
    // refused.
    if (comp == 0) colons = t[pos] == ':';
    if (colons) {
      if (t[pos] != ':') return std::nullopt;
      ++pos;
    }
  }
  if (pos < t.size()) {  // only after the seconds: the loop refuses it earlier
    if (t[pos] != '.' && t[pos] != ',') return std::nullopt;
    ++pos;
    if (pos == t.size()) return std::nullopt;
    // Starts at the weight of the first decimal and reaches 0 after six, so .1234567 gives 123456;
    // later digits are still checked.
    int scale = 100000;
    for (; pos < t.size(); ++pos) {
      if (!is_digit(t[pos])) return std::nullopt;
      if (scale > 0) {
        c.micro += (t[pos] - '0') * scale;
        scale /= 10;
      }
    }
  }
  if (c.h > 23 || c.m > 59 || c.s > 59) return std::nullopt;
  return c;
}

std::optional<DateTime> read(std::string_view text) {
  if (text.size() < 7) return std::nullopt;
  const auto len = date_length(text);
  if (!len || *len > text.size()) return std::nullopt;
  const auto day = parse_date(text.substr(0, *len));
  if (!day) return std::nullopt;
  DateTime out{SysMicros{*day}, std::nullopt};
  if (*len == text.size()) return out;
  if (static_cast<unsigned char>(text[*len]) >= 0x80) return std::nullopt;  // one ASCII separator
  const std::string_view rest = text.substr(*len + 1);
  // Searched after the separator has been cut off, so a dash in that place is not taken for a
  // sign.
  const std::size_t zone = rest.find_first_of("+-Z");
  const auto clock = parse_clock(rest.substr(0, zone));
  if (!clock) return std::nullopt;
  out.wall += hours{clock->h} + minutes{clock->m} + seconds{clock->s} + Microseconds{clock->micro};
  if (zone == std::string_view::npos) return out;
  if (rest[zone] == 'Z') {
    if (zone + 1 != rest.size()) return std::nullopt;
    out.offset = seconds{0};
    return out;
  }
  const std::string_view offset = rest.substr(zone + 1);
  if (offset.size() < 2 || offset.size() == 3) return std::nullopt;
  const auto off = parse_clock(offset);
  if (!off) return std::nullopt;
  const seconds magnitude = hours{off->h} + minutes{off->m} + seconds{off->s};
  // The sign covers the whole offset: -05:30 is -19800 seconds. The wall time is left as written,
  // not shifted to UTC.
  out.offset = rest[zone] == '-' ? -magnitude : magnitude;
  return out;
}

}  // namespace

std::optional<DateTime> try_parse_iso8601_full(std::string_view text) { return read(text); }

DateTime parse_iso8601_full(std::string_view text) {
  if (auto v = read(text)) return *v;
  throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
}

}  // namespace vaxo_core
