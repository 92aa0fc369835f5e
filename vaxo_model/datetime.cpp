// ISO 8601 dates and date-times, accepted the way pydantic accepts them.
#include "vaxo_model/types.h"

#include <cmath>
#include <cstdio>

namespace vaxo_model {

namespace {
using namespace std::chrono;

// Reads exactly n ASCII digits at pos, with no sign or space allowed. A range past the end gives
// false, so callers may probe short text; after a failure `out` may hold a partial number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Looks at the first ten characters only; whatever follows is the caller's to check.
bool parse_ymd(std::string_view s, year_month_day& out) {
  int y, m, d;
  if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return false;
  out = year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)};
  // Catches what the digits cannot show: "2024-02-30" has the right form but is no real day.
  return out.ok();
}

// "HH:MM[:SS[.ffffff]]" then optional "Z" / "+HH:MM" / "+HHMM" / "+HH".
bool parse_time(std::string_view s, microseconds& tod, std::optional<int>& offset) {
  // Seconds may be left out and then count as 0.
  int h, mi, sec = 0;
  if (!digits(s, 0, 2, h) || s.size() < 5 || s[2] != ':' || !digits(s, 3, 2, mi)) return false;
  std::size_t p = 5;
  long long micros = 0;
  if (p < s.size() && s[p] == ':') {
    if (!digits(s, p + 1, 2, sec)) return false;
    p += 3;
    if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
      ++p;
      std::size_t start = p;
      // The first fraction digit is worth 100000 microseconds. ".5" gives 500000; in ".1234567"
      // the scale has reached 0 at the seventh digit, so the result is cut to 123456, not rounded.
      long long scale = 100000;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        if (scale > 0) micros += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      // A point or comma with no digit after it is refused.
      if (p == start) return false;
    }
  }
  // Both "24:00" and a leap second of 60 are refused.
  if (h > 23 || mi > 59 || sec > 59) return false;
  tod = hours(h) + minutes(mi) + seconds(sec) + microseconds(micros);
  // An empty offset means that the text named no zone, which is kept distinct from an offset of 0.
  offset.reset();
  if (p == s.size()) return true;
  if ((s[p] == 'Z' || s[p] == 'z') && p + 1 == s.size()) {
    offset = 0;
    return true;
  }
  if (s[p] != '+' && s[p] != '-') return false;
  int sign = s[p] == '-' ? -1 : 1;
  int oh, om = 0;
  if (!digits(s, p + 1, 2, oh)) return false;
  std::size_t q = p + 3;
  // The minutes may follow with or without a colon, but must end the text: "+05" is complete,
  // while "+05:" and "+05:301" are refused.
  if (q < s.size()) {
    if (s[q] == ':') ++q;
    if (!digits(s, q, 2, om) || q + 2 != s.size()) return false;
  }
  if (oh > 23 || om > 59) return false;
  // The sign covers hours and minutes together: "-05:30" gives -330.
  offset = sign * (oh * 60 + om);
  return true;
}

// Needs v below 100; a larger value would yield a character that is no digit.
void append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}
}  // namespace

std::string to_iso(const Date& d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.ymd.year()),
                static_cast<unsigned>(d.ymd.month()), static_cast<unsigned>(d.ymd.day()));
  return buf;
}

std::string to_iso(const DateTime& dt) {
  // Rounds down rather than toward zero, so that the time of day is not negative before 1970: one
  // second before the epoch becomes 1969-12-31 and 23:59:59.
  auto days = floor<std::chrono::days>(dt.local);
  std::string out = to_iso(Date{year_month_day{days}});
  auto tod = dt.local - days;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto us = duration_cast<microseconds>(tod - h - m - s).count();
  out += 'T';
  append2(out, static_cast<unsigned>(h.count()));
  out += ':';
  append2(out, static_cast<unsigned>(m.count()));
  out += ':';
  append2(out, static_cast<unsigned>(s.count()));
  // Whole seconds carry no fraction; otherwise six digits are written, so 5000 microseconds become
  // ".005000".
  if (us != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  // The clock time is printed as stored, without shifting it by the offset. No offset gives no
  // suffix, 0 gives "Z" and -330 gives "-05:30".
  if (dt.offset_minutes) {
    int off = *dt.offset_minutes;
    if (off == 0) {
      out += 'Z';
    } else {
      out += off < 0 ? '-' : '+';
      // The sign is already written; the division and the casts to unsigned below need a positive
      // number.
      off = std::abs(off);
      append2(out, static_cast<unsigned>(off / 60));
      out += ':';
      append2(out, static_cast<unsigned>(off % 60));
    }
  }
  return out;
}

namespace detail {

bool parse_date(const Json& in, Date& out, ParseContext& ctx) {
  if (!in.is_string()) {
    ctx.add("date_type", "Input should be a valid date");
    return false;
  }
  std::string_view s = in.get_ref<const std::string&>();
  year_month_day ymd;
  if (!parse_ymd(s, ymd)) {
    ctx.add("date_from_datetime_parsing", "Input should be a valid date or datetime, invalid date format");
    return false;
  }
  if (s.size() > 10) {
    // A date-time is accepted only when its time is exactly midnight.
    microseconds tod{};
    std::optional<int> off;
    if ((s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !parse_time(s.substr(11), tod, off)) {
      ctx.add("date_from_datetime_parsing", "Input should be a valid date or datetime, invalid date format");
      return false;
    }
    // The offset is parsed but not used: "2024-01-02T00:00:00+05:00" gives 2024-01-02.
    if (tod.count() != 0) {
      ctx.add("date_from_datetime_inexact", "Datetimes provided to dates should have zero time - e.g. be exact dates");
      return false;
    }
  }
  out.ymd = ymd;
  return true;
}

bool parse_date_time(const Json& in, DateTime& out, ParseContext& ctx) {
  if (in.is_number()) {
    // Unix time in seconds (milliseconds when too large for seconds), UTC.
    double v = in.get<double>();
    // 1700000000 is taken as seconds; 1700000000000 is above the limit and is divided down to the
    // same moment.
    if (std::fabs(v) > 2e10) v /= 1000.0;
    out.local = sys_time<microseconds>(microseconds(static_cast<long long>(std::llround(v * 1e6))));
    out.offset_minutes = 0;
    return true;
  }
  if (!in.is_string()) {
    ctx.add("datetime_type", "Input should be a valid datetime");
    return false;
  }
  std::string_view s = in.get_ref<const std::string&>();
  year_month_day ymd;
  microseconds tod{};
  std::optional<int> off;
  bool ok = parse_ymd(s, ymd);
  // A bare date is accepted too and means midnight without an offset.
  if (ok && s.size() > 10)
    ok = (s[10] == 'T' || s[10] == 't' || s[10] == ' ') && parse_time(s.substr(11), tod, off);
  if (!ok) {
    ctx.add("datetime_from_date_parsing", "Input should be a valid datetime or date, invalid datetime format");
    return false;
  }
  // Keeps the clock time as written and the offset beside it, with no conversion to UTC; to_iso
  // relies on this pairing.
  out.local = sys_days(ymd) + tod;
  out.offset_minutes = off;
  return true;
}

}  // namespace detail
}  // namespace vaxo_model
