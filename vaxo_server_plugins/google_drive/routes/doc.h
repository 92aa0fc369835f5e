#pragma once
// Descriptions of the Drive route handlers, as the route catalogue and the MCP tools publish
// them: the summary line, an empty line and the arguments, indented as written in the handler.
#include <string>
#include <string_view>

namespace vaxo_server_plugins::google_drive::routes {

// "<summary>\n\n            Args:\n                request: ...\n                http_headers: ...\n            "
inline std::string handler_doc(std::string_view summary) {
  std::string text(summary);
  text +=
      "\n"
      "\n"
      "            Args:\n"
      "                request: The request object.\n"
      "                http_headers: The HTTP headers.\n"
      "            ";
  return text;
}

// The same with the line "Please use multipart/form-data for the request body." before "Args:".
inline std::string upload_handler_doc(std::string_view summary) {
  std::string text(summary);
  text +=
      "\n"
      "\n"
      "            Please use multipart/form-data for the request body.\n"
      "\n"
      "            Args:\n"
      "                request: The request object.\n"
      "                http_headers: The HTTP headers.\n"
      "            ";
  return text;
}

}  // namespace vaxo_server_plugins::google_drive::routes
