#include "vaxo_server_plugins/utils/email.h"

namespace vaxo_server_plugins::utils {

const std::regex& EMAIL_REGEX() {
  static const std::regex re(std::string(EMAIL_PATTERN), std::regex::ECMAScript);
  return re;
}

std::string render_html_template(std::string_view content) {
  std::string out;
  out.reserve(content.size() + 2);
  out.push_back('\n');
  out.append(content);
  out.push_back('\n');
  return out;
}

bool is_valid_email_format(const std::string& email) {
  // Addresses are short; anything this long is no address and would only cost regex time.
  if (email.size() > 512) return false;
  return std::regex_match(email, EMAIL_REGEX());
}

bool is_valid_emails(const std::vector<std::string>& emails) {
  if (emails.empty()) return false;
  for (const auto& e : emails)
    if (!is_valid_email_format(e)) return false;
  return true;
}

}  // namespace vaxo_server_plugins::utils
