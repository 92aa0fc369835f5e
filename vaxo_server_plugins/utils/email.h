#pragma once
// E-mail address checks for recipient lists, and the wrapper of outgoing HTML bodies.
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo_server_plugins::utils {

// Local part of ASCII letters, digits and "_.+-", one "@", dot-separated domain labels of
// ASCII letters, digits and "-", and a last label of two or more ASCII letters.
inline constexpr std::string_view EMAIL_PATTERN =
    R"(^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+(\.[a-zA-Z0-9-]+)*\.[a-zA-Z]{2,}$)";
const std::regex& EMAIL_REGEX();

// "\n{content}\n": the HTML body of an outgoing message with one line break before and after.
inline constexpr std::string_view HTML_TEMPLATE = "\n{content}\n";
std::string render_html_template(std::string_view content);

// True when the list is not empty and every address matches EMAIL_REGEX as a whole.
bool is_valid_emails(const std::vector<std::string>& emails);
bool is_valid_email_format(const std::string& email);

}  // namespace vaxo_server_plugins::utils
