#pragma once
// The pages the OAuth proxy shows the user's browser: the consent page and the error pages.
// Every page is not to be stored, framed by no other site, and wraps a long word (a name, a
// URI) at the page's width rather than widening the page. What a client gave is escaped and
// isolated (<bdi>) from the sentences around it.
#include <optional>
#include <string>
#include <vector>

#include "vaxo_web/response.h"

namespace vaxo_mcp::oauth {

// A page with `title` and `body_html` (already HTML).
vaxo_web::Response html_page(int status, const std::string& title, const std::string& body_html);
// An "Authorization error" page saying `message`.
vaxo_web::Response error_page(int status, const std::string& message);
// 503 with Retry-After: a failure of ours, where no client's redirect URI is known to send it to.
vaxo_web::Response unavailable_page();

// The name a page gives a client: its client_name when that shows anything (display_text.h),
// its first kMaxClientNameCharacters characters and "…" when it is longer (a registration
// kept from before names were bounded); else its client id.
std::string shown_client_name(const std::optional<std::string>& client_name, const std::string& client_id);

struct ConsentPage {
  std::string client_name;            // as shown_client_name gives it
  std::optional<std::string> client_id;  // shown beside a name that may show nothing readable
  std::vector<std::string> scopes;    // what the sign-in asks the identity provider for
  std::string redirect_uri;           // where the user is sent back
  std::string form_action;            // the consent form's target
  std::string txn_id, csrf_token;     // the form's hidden fields
};
// The consent page (200): who asks (its name once, in a box of a few lines that clips what it
// draws beyond them), what the sign-in asks for, where the user goes back to, and the Allow and
// Deny buttons.
vaxo_web::Response consent_page(const ConsentPage& page);

}  // namespace vaxo_mcp::oauth
