#include "vaxo_server_plugins/google_mail/helper/auto_reply.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google_mail/requests/auto_reply.h"
#include "vaxo_server_plugins/google_mail/services/auto_reply.h"

namespace vaxo_server_plugins::google_mail::helper {

namespace {

constexpr const char* kInvalidDateMessage = "Invalid date format. Please use 'YYYY-MM-DD' format.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count_min` to `count_max` digits from `text` at `pos` into `out`.
bool read_number(std::string_view text, std::size_t& pos, std::size_t count_min, std::size_t count_max, int& out) {
  std::size_t n = 0;
  out = 0;
  while (pos < text.size() && n < count_max && is_digit(text[pos])) {
    out = out * 10 + (text[pos] - '0');
    ++pos;
    ++n;
  }
  return n >= count_min;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// A date field counts as given when it is neither absent nor empty.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

long long local_date_epoch_ms(std::string_view text, int add_days) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0;
  const bool read = read_number(text, pos, 4, 4, year) && pos < text.size() && text[pos++] == '-' &&
                    read_number(text, pos, 1, 2, month) && pos < text.size() && text[pos++] == '-' &&
                    read_number(text, pos, 1, 2, day) && pos == text.size();
  if (!read || year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    throw vaxo_core::ValueError("time data does not match format '%Y-%m-%d'");
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day + add_days;  // mktime carries the day over into the next month or year
  local.tm_isdst = -1;             // the zone's rule for that day decides
  errno = 0;
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1) && errno != 0) {
    throw vaxo_core::ValueError("date out of range for this system");
  }
  return static_cast<long long>(seconds) * 1000;
}

Json set_auto_reply(const requests::SetAutoReplySettingsRequest& request,
                    const services::GoogleMailAutoReplyService& service) {
  std::optional<long long> start_time, end_time;
  try {
    if (given(request.start_time)) start_time = local_date_epoch_ms(*request.start_time);
    if (given(request.end_time)) end_time = local_date_epoch_ms(*request.end_time, 1);
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(vaxo_core::ValueError(kInvalidDateMessage));
  }
  Json settings = Json::object();
  settings["enableAutoReply"] = request.enable_auto_reply.value_or(false);
  settings["restrictToContacts"] = request.restrict_to_contacts.value_or(false);
  settings["restrictToDomain"] = request.restrict_to_domain.value_or(false);
  if (request.response_subject) settings["responseSubject"] = *request.response_subject;
  if (request.response_body) settings["responseBodyPlainText"] = *request.response_body;
  if (request.response_body_html) settings["responseBodyHtml"] = *request.response_body_html;
  if (start_time) settings["startTime"] = *start_time;
  if (end_time) settings["endTime"] = *end_time;
  return service.set_auto_reply(settings);
}

}  // namespace vaxo_server_plugins::google_mail::helper
