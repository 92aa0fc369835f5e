#include "vaxo_core/datetime.h"

#include <date/date.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace vaxo_core {

using namespace std::chrono;

namespace {

constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                  "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};

struct Fields {
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
  std::optional<int> yday;
  std::optional<seconds> offset;
};

SysMicros build(const Fields& f) {
  auto ymd = date::year{f.year} / date::month{static_cast<unsigned>(f.month)} / date::day{static_cast<unsigned>(f.day)};
  if (!ymd.ok()) throw std::invalid_argument("day is out of range for month");
  if (f.hour > 23 || f.minute > 59 || f.second > 59) throw std::invalid_argument("time out of range");
  return SysMicros{date::sys_days{ymd}.time_since_epoch()} + hours{f.hour} + minutes{f.minute} +
         seconds{f.second} + Microseconds{f.micro};
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return pos_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[pos_]; }
  bool accept(char c) {
    if (peek() == c && !done()) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Exactly `n` digits.
  std::optional<int> digits(int n) {
    if (pos_ + static_cast<std::size_t>(n) > s_.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[pos_ + static_cast<std::size_t>(k)];
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  // Between `min` and `max` digits, greedily.
  std::optional<int> digits_range(int min, int max, int* count = nullptr) {
    int v = 0, k = 0;
    while (k < max && pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
      ++k;
    }
    if (count) *count = k;
    if (k < min) return std::nullopt;
    return v;
  }
  std::optional<int> name(const char* const* names, std::size_t n, bool abbreviated_too) {
    for (std::size_t k = 0; k < n; ++k) {
      std::string_view full = names[k];
      if (match_ci(full)) return static_cast<int>(k);
      if (abbreviated_too && match_ci(full.substr(0, 3))) return static_cast<int>(k);
    }
    return std::nullopt;
  }
  bool match_ci(std::string_view word) {
    if (pos_ + word.size() > s_.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(s_[pos_ + k])) != std::tolower(static_cast<unsigned char>(word[k])))
        return false;
    }
    pos_ += word.size();
    return true;
  }
  void skip_space() {
    while (!done() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// "Z" or ±HH[:MM[:SS[.ffffff]]] or ±HHMM[SS]; `colon_required` for ISO forms with a colon.
std::optional<seconds> read_offset(Reader& r) {
  if (r.accept('Z') || r.accept('z')) return seconds{0};
  int sign = 0;
  if (r.accept('+')) sign = 1;
  else if (r.accept('-')) sign = -1;
  else return std::nullopt;
  auto hh = r.digits(2);
  if (!hh) throw std::invalid_argument("bad offset");
  int mm = 0, ss = 0;
  bool colon = r.accept(':');
  if (auto m = r.digits(2)) {
    mm = *m;
    if ((colon ? r.accept(':') : true)) {
      if (auto s = r.digits(2)) ss = *s;
    }
  } else if (colon) {
    throw std::invalid_argument("bad offset");
  }
  if (*hh > 23 || mm > 59 || ss > 59) throw std::invalid_argument("bad offset");
  return seconds{sign * (*hh * 3600 + mm * 60 + ss)};
}

std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}
std::string pad(long long v, std::size_t width) {
  std::string s = std::to_string(v);
  while (s.size() < width) s = "0" + s;
  return s;
}

std::string format_offset(seconds off, bool colon) {
  long long total = off.count();
  std::string out = total < 0 ? "-" : "+";
  total = std::llabs(total);
  out += two(static_cast<int>(total / 3600));
  if (colon) out += ':';
  out += two(static_cast<int>(total / 60 % 60));
  if (total % 60) {
    if (colon) out += ':';
    out += two(static_cast<int>(total % 60));
  }
  return out;
}

}  // namespace

SysMicros now_sys() { return time_point_cast<Microseconds>(system_clock::now()); }
DateTime utc_now() { return DateTime::from_sys(now_sys()); }

DateTime parse_iso8601(std::string_view text) {
  Reader r(text);
  Fields f;
  auto fail = [&]() -> DateTime { throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'"); };
  auto y = r.digits(4);
  if (!y) return fail();
  f.year = *y;
  bool extended = r.accept('-');
  auto m = r.digits(2);
  if (!m) return fail();
  if (extended && !r.accept('-')) return fail();
  auto d = r.digits(2);
  if (!d) return fail();
  f.month = *m;
  f.day = *d;
  if (!r.done()) {
    if (!(r.accept('T') || r.accept('t') || r.accept(' '))) return fail();
    auto hh = r.digits(2);
    if (!hh) return fail();
    f.hour = *hh;
    bool colon = r.accept(':');
    if (auto mi = r.digits(2)) {
      f.minute = *mi;
      if (colon ? r.accept(':') : std::isdigit(static_cast<unsigned char>(r.peek())) != 0) {
        auto ss = r.digits(2);
        if (!ss) return fail();
        f.second = *ss;
        if (r.accept('.') || r.accept(',')) {
          int count = 0;
          auto frac = r.digits_range(1, 9, &count);
          if (!frac) return fail();
          int micro = *frac;
          for (int k = count; k < 6; ++k) micro *= 10;
          for (int k = count; k > 6; --k) micro /= 10;
          f.micro = micro;
        }
      }
    } else if (colon) {
      return fail();
    }
    try {
      f.offset = read_offset(r);
    } catch (const std::invalid_argument&) {
      return fail();
    }
  }
  if (!r.done()) return fail();
  try {
    return DateTime{build(f), f.offset};
  } catch (const std::invalid_argument&) {
    return fail();
  }
}

std::optional<DateTime> try_parse_iso8601(std::string_view text) {
  try {
    return parse_iso8601(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string isoformat(const DateTime& value, char separator) {
  auto day = floor<date::days>(value.wall);
  date::year_month_day ymd{day};
  date::hh_mm_ss<Microseconds> tod{value.wall - day};
  std::string out = pad(static_cast<int>(ymd.year()), 4) + "-" + two(static_cast<int>(static_cast<unsigned>(ymd.month()))) +
                    "-" + two(static_cast<int>(static_cast<unsigned>(ymd.day())));
  out += separator;
  out += two(static_cast<int>(tod.hours().count())) + ":" + two(static_cast<int>(tod.minutes().count())) + ":" +
         two(static_cast<int>(tod.seconds().count()));
  if (tod.subseconds().count() != 0) out += "." + pad(tod.subseconds().count(), 6);
  if (value.offset) out += format_offset(*value.offset, true);
  return out;
}

std::string isoformat(SysMicros instant_utc) { return isoformat(DateTime::from_sys(instant_utc)); }

DateTime strptime(std::string_view text, std::string_view format) {
  auto fail = [&]() -> DateTime {
    throw std::invalid_argument("time data '" + std::string(text) + "' does not match format '" + std::string(format) + "'");
  };
  Reader r(text);
  Fields f;
  std::optional<int> hour12;
  std::optional<bool> pm;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!std::isspace(static_cast<unsigned char>(r.peek())) || r.done()) return fail();
        r.skip_space();
      } else if (!r.accept(c)) {
        return fail();
      }
      continue;
    }
    if (++i >= format.size()) return fail();
    std::optional<int> v;
    switch (format[i]) {
      case 'Y': v = r.digits(4); if (!v) return fail(); f.year = *v; break;
      case 'y': v = r.digits_range(1, 2); if (!v) return fail(); f.year = *v < 69 ? 2000 + *v : 1900 + *v; break;
      case 'm': v = r.digits_range(1, 2); if (!v || *v < 1 || *v > 12) return fail(); f.month = *v; break;
      case 'd': v = r.digits_range(1, 2); if (!v || *v < 1 || *v > 31) return fail(); f.day = *v; break;
      case 'H': v = r.digits_range(1, 2); if (!v || *v > 23) return fail(); f.hour = *v; break;
      case 'I': v = r.digits_range(1, 2); if (!v || *v < 1 || *v > 12) return fail(); hour12 = *v; break;
      case 'M': v = r.digits_range(1, 2); if (!v || *v > 59) return fail(); f.minute = *v; break;
      case 'S': v = r.digits_range(1, 2); if (!v || *v > 61) return fail(); f.second = std::min(*v, 59); break;
      case 'j': v = r.digits_range(1, 3); if (!v || *v < 1 || *v > 366) return fail(); f.yday = *v; break;
      case 'f': {
        int count = 0;
        v = r.digits_range(1, 6, &count);
        if (!v) return fail();
        int micro = *v;
        for (int k = count; k < 6; ++k) micro *= 10;
        f.micro = micro;
        break;
      }
      case 'z': {
        try {
          auto off = read_offset(r);
          if (!off) return fail();
          f.offset = off;
        } catch (const std::invalid_argument&) {
          return fail();
        }
        break;
      }
      case 'Z':
        if (r.match_ci("UTC") || r.match_ci("GMT")) f.offset = seconds{0};
        else return fail();
        break;
      case 'b': case 'B': case 'h':
        v = r.name(kMonths.data(), kMonths.size(), true);
        if (!v) return fail();
        f.month = *v + 1;
        break;
      case 'a': case 'A':
        if (!r.name(kDays.data(), kDays.size(), true)) return fail();
        break;
      case 'p':
        if (r.match_ci("AM")) pm = false;
        else if (r.match_ci("PM")) pm = true;
        else return fail();
        break;
      case '%': if (!r.accept('%')) return fail(); break;
      default: return fail();
    }
  }
  if (!r.done()) return fail();
  if (hour12) f.hour = (*hour12 % 12) + (pm.value_or(false) ? 12 : 0);
  try {
    SysMicros wall;
    if (f.yday) {
      auto jan1 = date::sys_days{date::year{f.year} / date::January / 1};
      wall = SysMicros{(jan1 + date::days{*f.yday - 1}).time_since_epoch()} + hours{f.hour} + minutes{f.minute} +
             seconds{f.second} + Microseconds{f.micro};
    } else {
      wall = build(f);
    }
    return DateTime{wall, f.offset};
  } catch (const std::invalid_argument&) {
    return fail();
  }
}

std::optional<DateTime> try_strptime(std::string_view text, std::string_view format) {
  try {
    return strptime(text, format);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string strftime(const DateTime& value, std::string_view format) {
  auto day = floor<date::days>(value.wall);
  date::year_month_day ymd{day};
  date::weekday wd{day};
  date::hh_mm_ss<Microseconds> tod{value.wall - day};
  int year = static_cast<int>(ymd.year());
  unsigned month = static_cast<unsigned>(ymd.month());
  int hour = static_cast<int>(tod.hours().count());
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    switch (format[++i]) {
      case 'Y': out += pad(year, 4); break;
      case 'y': out += two(((year % 100) + 100) % 100); break;
      case 'm': out += two(static_cast<int>(month)); break;
      case 'd': out += two(static_cast<int>(static_cast<unsigned>(ymd.day()))); break;
      case 'H': out += two(hour); break;
      case 'I': out += two(hour % 12 == 0 ? 12 : hour % 12); break;
      case 'p': out += hour < 12 ? "AM" : "PM"; break;
      case 'M': out += two(static_cast<int>(tod.minutes().count())); break;
      case 'S': out += two(static_cast<int>(tod.seconds().count())); break;
      case 'f': out += pad(tod.subseconds().count(), 6); break;
      case 'z': if (value.offset) out += format_offset(*value.offset, false); break;
      case 'Z': if (value.offset) out += value.offset->count() == 0 ? "UTC" : "UTC" + format_offset(*value.offset, true); break;
      case 'j': {
        auto jan1 = date::sys_days{ymd.year() / date::January / 1};
        out += pad((day - jan1).count() + 1, 3);
        break;
      }
      case 'b': out += std::string(kMonths[month - 1]).substr(0, 3); break;
      case 'B': out += kMonths[month - 1]; break;
      case 'a': out += std::string(kDays[wd.iso_encoding() - 1]).substr(0, 3); break;
      case 'A': out += kDays[wd.iso_encoding() - 1]; break;
      case '%': out += '%'; break;
      default: out += '%'; out += format[i]; break;
    }
  }
  return out;
}

}  // namespace vaxo_core
