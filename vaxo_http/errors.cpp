/*
 * Turns failures of outbound HTTP calls into what this server tells its own caller, and outside
 * texts into pieces short enough to quote in a message. A caught HttpError goes through
 * gateway_failure(), which picks the status with caller_status() and, for an answered call, the
 * wait with retry_after_of(); as_outside_failure() wraps that result in a plug-in's own words.
 * Retry-After values are parsed strictly by the helpers in the unnamed namespace, where one
 * unreadable piece discards the whole value. The functions keep no state between calls, but
 * retry_after_of() and the reading of two-digit years look at the system clock.
 */
#include "vaxo_http/errors.h"

#include <algorithm>
#include <vector>

namespace vaxo_http {

namespace {

constexpr std::size_t kShownUrlBytes = 256;

// `text` cut to `limit` bytes, not inside a UTF-8 sequence, with "..." after a cut.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped. While it is a continuation byte the cut would split a
  // character, so the end moves back to that character's lead byte: with limit 300 and a
  // three-byte character at 299 to 301, 299 bytes are kept. The "..." comes on top of the limit.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
  return text;
}

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of at most `width` digits (exactly `width` when `exact`), or -1.
long number(std::string_view text, std::size_t width, bool exact = true) {
  // The width also bounds the value: the callers here pass at most 9, so the sum below fits even a
  // 32-bit long. Empty text, signs and blanks give -1.
  if (!digits(text) || text.size() > width || (exact && text.size() != width)) return -1;
  long value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// The month of its three-letter name (case as HTTP writes it), 1-12, or 0.
unsigned month_of(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < 12; ++i)
    if (name == kMonths[i]) return i + 1;
  return 0;
}

bool day_name(std::string_view name, bool long_form) {
  static constexpr std::string_view kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  const auto& names = long_form ? kLong : kShort;
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// "hh:mm:ss" as seconds of the day, or -1.
long time_of_day(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return -1;
  const long h = number(text.substr(0, 2), 2), m = number(text.substr(3, 2), 2), s = number(text.substr(6, 2), 2);
  // Second 60 is let through for leap seconds; "23:59:60" gives 86400, the first second of the
  // next day.
  if (h < 0 || m < 0 || s < 0 || h > 23 || m > 59 || s > 60) return -1;
  return h * 3600 + m * 60 + s;
}

// Splits at `separator` and drops empty pieces, so the two blanks in "Nov  6" still give one word
// each for month and day. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> words(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An HTTP date in any of the three forms a recipient reads (RFC 9110 section 5.6.7):
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994".
std::optional<std::chrono::sys_seconds> http_date(std::string_view text) {
  using namespace std::chrono;
  if (text.size() > 40) return std::nullopt;
  long year = -1, day = -1, clock = -1;
  unsigned month = 0;
  const auto comma = text.find(',');
  const std::vector<std::string_view> w = words(text, ' ');
  // The fourth byte of the first word needs no test of its own: there is a comma somewhere, and
  // the other words are matched exactly, so a date that parses can only have it there.
  if (comma != std::string_view::npos && w.size() == 6 && w[0].size() == 4 && day_name(w[0].substr(0, 3), false) &&
      w[5] == "GMT") {
    day = number(w[1], 2), month = month_of(w[2]), year = number(w[3], 4), clock = time_of_day(w[4]);
  } else if (comma != std::string_view::npos && w.size() == 4 && day_name(w[0].substr(0, w[0].size() - 1), true) &&
             w[0].back() == ',' && w[3] == "GMT") {
    const std::vector<std::string_view> d = words(w[1], '-');
    // words() drops empty pieces, so "06--Nov-94" also splits in three; the length of 9 (2 + 1 + 3
    // + 1 + 2) rules it out.
    if (d.size() != 3 || w[1].size() != 9) return std::nullopt;
    day = number(d[0], 2), month = month_of(d[1]), clock = time_of_day(w[2]);
    const long yy = number(d[2], 2);
    // A two-digit year more than 50 years ahead is of the century past.
    const int now_year = static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
    // With 2025 as the current year, 94 would be 2094, past 2075, and becomes 1994, while 70 stays
    // 2070. An unreadable year leaves -1 for the check below.
    if (yy >= 0) year = 2000 + yy > now_year + 50 ? 1900 + yy : 2000 + yy;
  } else if (comma == std::string_view::npos && w.size() == 5 && day_name(w[0], false)) {
    // This form pads a day below 10 with a blank, so one digit is accepted here. It names no zone
    // and is taken as UTC like the others.
    month = month_of(w[1]), day = number(w[2], 2, false), clock = time_of_day(w[3]), year = number(w[4], 4);
  } else {
    return std::nullopt;
  }
  // Catches the failure value of every helper at once, before `day` is cast to unsigned.
  if (year < 0 || day < 1 || month == 0 || clock < 0) return std::nullopt;
  const year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the month does not have, such as 31 April or 29 February outside a leap year.
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + seconds(clock);
}

}  // namespace

std::optional<std::chrono::seconds> retry_delay(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (digits(value)) {
    // Leading zeros aside, more digits than the bound has is past it.
    std::string_view significant = value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
    // "000120" is read as 120, and "000" keeps its last zero and gives 0. Ten or more significant
    // digits are never converted, so a number of any length cannot overflow.
    const long seconds = significant.size() > 9 ? kMaxRetryAfter.count() : number(significant, 9, false);
    return std::chrono::seconds(std::min<long>(seconds, kMaxRetryAfter.count()));
  }
  const auto date = http_date(value);
  if (!date) return std::nullopt;
  // Rounded up so that the caller is not told to come back early: 10.2 seconds left become 11. A
  // date already passed is negative here and is clamped to 0.
  const auto left = std::chrono::ceil<std::chrono::seconds>(*date - now);
  return std::clamp(left, std::chrono::seconds(0), kMaxRetryAfter);
}

int caller_status(int outside_status) noexcept {
  switch (outside_status) {
    case 400:
    case 404:
    case 409:
    case 410:
    case 412:
    case 413:
    case 414:
    case 416:
    case 422:
    case 429:
      return outside_status;
    case 401:
    case 403:
      return 403;
    default:
      return 502;
  }
}

std::optional<std::string> retry_after_of(int outside_status, const Headers& headers) {
  // An outside 401 reaches the caller as 403 too, but its Retry-After is not handed on, since the
  // test is on the outside status.
  if (outside_status != 429 && outside_status != 403) return std::nullopt;
  const auto value = headers.get("Retry-After");
  if (!value) return std::nullopt;
  const auto delay = retry_delay(*value, std::chrono::system_clock::now());
  if (!delay) return std::nullopt;
  return std::to_string(delay->count());
}

std::string quoted_outside_text(std::string text, const SecretSet* secrets) {
  // Secrets first: a cut could leave a piece of one that no longer reads as the whole.
  if (secrets != nullptr) secrets->scrub(text);
  return shown_text(text);
}

std::string shown_text(std::string_view text) {
  // Copies at most 304 bytes of a text of any length, still more than the limit, so cut() can tell
  // that something was left out and look at the byte after the cut.
  std::string out = cut(std::string(text.substr(0, kMaxQuotedBytes + 4)), kMaxQuotedBytes);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

std::string shown_url(std::string_view url) {
  return cut(std::string(url.substr(0, url.find_first_of("?#"))), kShownUrlBytes);
}

GatewayFailure gateway_failure(const HttpError& e) {
  if (const auto* s = dynamic_cast<const HttpStatusError*>(&e)) {
    const int status = caller_status(s->status());
    const std::string answered = "the outside service answered " + std::to_string(s->status());
    // 502 is what caller_status() gives for every status it does not list, so this branch words
    // all of those; the statuses passed on or turned into 403 go below.
    if (status == 502) return {502, "Bad gateway: " + answered, std::nullopt};
    return {status, "T" + answered.substr(1), retry_after_of(s->status(), s->headers())};
  }
  if (dynamic_cast<const TimeoutError*>(&e))
    return {504, "Gateway time-out: the outside service did not answer in time", std::nullopt};
  // Must come before ConnectionError, its base class, which would match it as well.
  if (dynamic_cast<const AddressRefusedError*>(&e))
    return {502, "Bad gateway: the outside service named an address this server may not reach", std::nullopt};
  if (dynamic_cast<const ConnectionError*>(&e))
    return {502, "Bad gateway: the outside service could not be reached", std::nullopt};
  if (dynamic_cast<const ResponseTooLargeError*>(&e))
    return {502, "Bad gateway: the outside service's answer is too large", std::nullopt};
  if (dynamic_cast<const JsonDecodeError*>(&e))
    return {502, "Bad gateway: the outside service's answer is not valid JSON", std::nullopt};
  return {502, "Bad gateway: the call to the outside service failed", std::nullopt};
}

std::optional<OutsideServiceError> as_outside_failure(const std::exception& error, const std::string& message) {
  // Uses the constructor that takes the caller's status as given. Mapping the outside status again
  // would turn a time-out (504 with outside status 0) into 502.
  if (const auto* outside = dynamic_cast<const OutsideServiceError*>(&error))
    return OutsideServiceError(message, outside->status_code(), outside->outside_status(), outside->retry_after());
  if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
    const GatewayFailure failure = gateway_failure(*http);
    const auto* answered = dynamic_cast<const HttpStatusError*>(http);
    // Only the detail text is replaced by `message`. The outside status is 0 for every failure
    // that is not an HttpStatusError.
    return OutsideServiceError(message, failure.status, answered ? answered->status() : 0, failure.retry_after);
  }
  return std::nullopt;
}

}  // namespace vaxo_http
