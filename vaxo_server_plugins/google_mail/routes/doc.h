#pragma once
// Descriptions of the mail route handlers, as the route catalogue and the MCP tools publish
// them: what the route does, an empty line, optional note lines and an empty line, then the
// arguments.
#include <string>
#include <string_view>

namespace vaxo_server_plugins::google_mail::routes {

// "<summary>\n\n[<note>\n\n]Args:\n    request: The request object.\n    http_headers: The HTTP headers."
// (without the request line when `with_request` is false).
inline std::string handler_doc(std::string_view summary, std::string_view note = {}, bool with_request = true) {
  std::string text(summary);
  text += "\n\n";
  if (!note.empty()) {
    text += note;
    text += "\n\n";
  }
  text += "Args:\n";
  if (with_request) text += "    request: The request object.\n";
  text += "    http_headers: The HTTP headers.";
  return text;
}

}  // namespace vaxo_server_plugins::google_mail::routes
