#pragma once
// Thin client of ACI.dev's REST API (v1): the calls the tool plug-ins make. Every call is one
// blocking request of at most 30 s, authenticated with "X-API-KEY"; every id put into a path
// is one segment through vaxo_http::path_segment ("", "." and ".." refused with
// vaxo_core::ValueError before anything is sent). A status outside 2xx throws vaxo_http::HttpStatusError, a failed
// call another vaxo_http::HttpError, a body that is not JSON vaxo_http::JsonDecodeError. The key
// never appears in an error (it travels in a header, and errors omit query strings).
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::acidev {

using vaxo_core::Json;

class ACI {
 public:
  // `base_url`: scheme and host (a trailing "/" is dropped).
  ACI(std::string api_key, std::string base_url);

  // GET /v1/app-configurations: the configured applications' names, in ACI.dev's order.
  // Throws std::runtime_error for an answer that is not a list of objects with "app_name".
  std::vector<std::string> list_app_configurations() const;
  // GET /v1/apps/{app_name}.
  Json get_app(const std::string& app_name) const;
  // GET /v1/functions/search?app_names=...&format=anthropic (no app_names: every application).
  Json search_functions(const std::optional<std::string>& app_name) const;
  // POST /v1/functions/{name}/execute: {"success", "data", "error"}; the "error" of a failed
  // run carries no secret of the request (the project key), in any encoding.
  Json execute_function(const std::string& function_name, const Json& function_arguments,
                        const std::string& linked_account_owner_id) const;
  // GET /v1/linked-accounts?linked_account_owner_id=...[&app_name=...]: a list.
  Json list_linked_accounts(const std::string& linked_account_owner_id,
                            const std::optional<std::string>& app_name) const;
  // GET /v1/linked-accounts/{id}.
  Json get_linked_account(const std::string& linked_account_id) const;
  // GET /v1/linked-accounts/oauth2: the authorization URL ACI.dev answers ({"url": ...}).
  std::string link_oauth2(const std::string& app_name, const std::string& linked_account_owner_id,
                          const std::string& after_oauth2_link_redirect_url) const;
  // POST /v1/linked-accounts/no-auth.
  Json link_no_auth(const std::string& app_name, const std::string& linked_account_owner_id) const;
  // DELETE /v1/linked-accounts/{id}.
  void delete_linked_account(const std::string& linked_account_id) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string api_key_;
  std::string base_url_;
};

// Security schemes of an application answer: the members of "security_schemes" when it is a
// list of texts, or its keys when it is an object.
std::vector<std::string> security_schemes_of(const Json& app);

}  // namespace vaxo_server_plugins::acidev
