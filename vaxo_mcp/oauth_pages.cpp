#include "vaxo_mcp/oauth_pages.h"

#include "vaxo_core/infrastructure_error.h"
#include "vaxo_mcp/display_text.h"
#include "vaxo_mcp/oauth_proxy.h"
#include "vaxo_mcp/unavailable.h"

namespace vaxo_mcp::oauth {

using vaxo_web::Response;

Response html_page(int status, const std::string& title, const std::string& body_html) {
  // A word longer than the line (a name or URI without blanks) breaks where it must.
  auto r = Response::html("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                              "</title><style>body{font-family:sans-serif;max-width:36rem;margin:3rem auto;padding:0 1rem;"
                              "overflow-wrap:anywhere;word-break:break-word}"
                              "button{margin-right:.5rem;padding:.4rem 1.2rem}code{word-break:break-all}"
                              // A client's name: one box of at most three lines, whatever it draws
                              // (wide glyphs, marks stacked above or below) clipped to it.
                              ".client{font-weight:bold;line-height:1.5;max-height:4.5em;overflow:hidden;"
                              "margin:.5rem 0;padding:.25rem .5rem;border:1px solid #ccc;border-radius:4px}</style>"
                              "</head><body>" +
                              body_html + "</body></html>",
                          status);
  r.set_header("Cache-Control", "no-store");
  r.set_header("X-Frame-Options", "DENY");
  r.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  return r;
}

Response error_page(int status, const std::string& message) {
  return html_page(status, "Authorization error", "<h1>Authorization error</h1><p>" + html_escape(message) + "</p>");
}

Response unavailable_page() {
  return retry_later(error_page(503, std::string(vaxo_core::kServiceUnavailableText) + "."));
}

std::string shown_client_name(const std::optional<std::string>& client_name, const std::string& client_id) {
  if (!client_name || !has_visible_text(*client_name)) return client_id;
  const std::string_view kept = first_code_points(*client_name, kMaxClientNameCharacters);
  return kept.size() == client_name->size() ? *client_name : std::string(kept) + "\u2026";
}

Response consent_page(const ConsentPage& page) {
  // What the client gave is isolated from the sentences around it (<bdi>, and first-strong
  // isolates in the title), so that no text of its own reorders ours.
  const auto isolated = [](std::string_view text) { return "<bdi>" + html_escape(text) + "</bdi>"; };
  std::string scopes_html;
  for (const auto& s : page.scopes) scopes_html += "<li><code>" + isolated(s) + "</code></li>";
  // The name is shown once, in a box of its own that holds whatever it draws; one that may show
  // nothing readable has the client id beside it.
  std::string body = "<h1>Authorize an application</h1><p>An application asks to access this server on your "
                     "behalf. It calls itself:</p><p class=\"client\">" +
                     isolated(page.client_name) + "</p>";
  if (page.client_id) body += "<p>Its client ID: <code>" + isolated(*page.client_id) + "</code></p>";
  if (!scopes_html.empty()) body += "<p>Requested scopes:</p><ul>" + scopes_html + "</ul>";
  body += "<p>After you sign in you will be sent back to <code>" + isolated(page.redirect_uri) + "</code>.</p>";
  body += "<form method=\"post\" action=\"" + html_escape(page.form_action) + "\">" +
          "<input type=\"hidden\" name=\"txn_id\" value=\"" + html_escape(page.txn_id) + "\">" +
          "<input type=\"hidden\" name=\"csrf_token\" value=\"" + html_escape(page.csrf_token) + "\">" +
          "<button type=\"submit\" name=\"action\" value=\"approve\">Allow</button>" +
          "<button type=\"submit\" name=\"action\" value=\"deny\">Deny</button></form>";
  return html_page(200, "Authorize \u2068" + page.client_name + "\u2069", body);
}

}  // namespace vaxo_mcp::oauth
