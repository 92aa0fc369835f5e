/*
 * Turns each ACI method into one HTTP request below the base URL, with options built by
 * options_for, and parses the JSON body of the answer where one is wanted. Most answers go back as
 * they came; the application listing and the OAuth2 link are checked for shape and reduced to
 * texts, and a failed run's error is scrubbed. The object holds just the key and the base URL, and
 * the const methods make a new HTTP client per call, so they need no particular order.
 */
#include "vaxo_server_plugins/acidev/client.h"

#include <chrono>
#include <stdexcept>

#include "vaxo_http/client.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/acidev/constants.h"

namespace vaxo_server_plugins::acidev {

namespace {

// Built anew for each request, so the query parameters a method adds stay with that request. With
// raise_for_status set, the methods can parse the body without looking at the status first.
vaxo_http::Options options_for(const std::string& api_key) {
  vaxo_http::Options options;
  options.timeout = std::chrono::seconds(kAcidevTimeoutSeconds);
  options.raise_for_status = true;
  options.header("X-API-KEY", api_key);
  options.header("Accept", "application/json");
  return options;
}

}  // namespace

// Each path is appended with its own leading "/", so "host//" is cut to "host" here to keep double
// slashes out of the request. The empty check matters for a text of slashes alone, where back()
// would otherwise be called on nothing.
ACI::ACI(std::string api_key, std::string base_url) : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::vector<std::string> ACI::list_app_configurations() const {
  const Json answer = vaxo_http::Client().get(base_url_ + "/v1/app-configurations", options_for(api_key_)).json();
  if (!answer.is_array()) throw std::runtime_error("ACI.dev answered an application listing that is not a list");
  std::vector<std::string> names;
  for (const auto& entry : answer) {
    // One malformed entry fails the whole listing, so a caller gets either all names or an
    // exception, never a partial list. The object test comes first because contains and at look up
    // members by key.
    if (!entry.is_object() || !entry.contains("app_name") || !entry.at("app_name").is_string())
      throw std::runtime_error("ACI.dev answered an application configuration without app_name");
    names.push_back(entry.at("app_name").get<std::string>());
  }
  return names;
}

Json ACI::get_app(const std::string& app_name) const {
  return vaxo_http::Client().get(base_url_ + "/v1/apps/" + vaxo_http::path_segment(app_name), options_for(api_key_)).json();
}

Json ACI::search_functions(const std::optional<std::string>& app_name) const {
  auto options = options_for(api_key_);
  if (app_name) options.param("app_names", *app_name);
  options.param("format", "anthropic");
  return vaxo_http::Client().get(base_url_ + "/v1/functions/search", options).json();
}

Json ACI::execute_function(const std::string& function_name, const Json& function_arguments,
                           const std::string& linked_account_owner_id) const {
  Json body = Json::object();
  // Null arguments are sent as {}, so "function_input" is present in the body even for a function
  // called without any.
  body["function_input"] = function_arguments.is_null() ? Json::object() : function_arguments;
  body["linked_account_owner_id"] = linked_account_owner_id;
  // The response is kept in a variable, unlike in the other methods, because its secrets are
  // needed after the body has been parsed.
  const vaxo_http::Response response = vaxo_http::Client().post(
      base_url_ + "/v1/functions/" + vaxo_http::path_segment(function_name) + "/execute", body, options_for(api_key_));
  Json answer = response.json();
  // A failed run's "error" becomes a text for the caller and the log: free of the project key,
  // in whatever encoding ACI.dev quoted it.
  if (answer.is_object() && response.secrets) {
    // Only a boolean true counts as success: when "success" is missing or is the text "true",
    // "error" is still scrubbed. The scrubbing changes the error inside `answer` itself; "data" is
    // left as it came.
    const auto success = answer.find("success");
    const bool succeeded = success != answer.end() && success->is_boolean() && success->get<bool>();
    if (const auto error = answer.find("error"); !succeeded && error != answer.end()) response.secrets->scrub(*error);
  }
  return answer;
}

Json ACI::list_linked_accounts(const std::string& linked_account_owner_id,
                               const std::optional<std::string>& app_name) const {
  auto options = options_for(api_key_);
  options.param("linked_account_owner_id", linked_account_owner_id);
  if (app_name) options.param("app_name", *app_name);
  return vaxo_http::Client().get(base_url_ + "/v1/linked-accounts", options).json();
}

Json ACI::get_linked_account(const std::string& linked_account_id) const {
  return vaxo_http::Client()
      .get(base_url_ + "/v1/linked-accounts/" + vaxo_http::path_segment(linked_account_id), options_for(api_key_))
      .json();
}

std::string ACI::link_oauth2(const std::string& app_name, const std::string& linked_account_owner_id,
                             const std::string& after_oauth2_link_redirect_url) const {
  auto options = options_for(api_key_);
  options.param("app_name", app_name);
  options.param("linked_account_owner_id", linked_account_owner_id);
  options.param("after_oauth2_link_redirect_url", after_oauth2_link_redirect_url);
  const Json answer = vaxo_http::Client().get(base_url_ + "/v1/linked-accounts/oauth2", options).json();
  // Two shapes are accepted, an object with a text "url" and a bare JSON text. An object whose
  // "url" is null or a number matches neither and ends in the exception below.
  if (answer.is_object() && answer.contains("url") && answer.at("url").is_string())
    return answer.at("url").get<std::string>();
  if (answer.is_string()) return answer.get<std::string>();
  throw std::runtime_error("ACI.dev answered the OAuth2 link without a URL");
}

Json ACI::link_no_auth(const std::string& app_name, const std::string& linked_account_owner_id) const {
  return vaxo_http::Client()
      .post(base_url_ + "/v1/linked-accounts/no-auth",
            Json{{"app_name", app_name}, {"linked_account_owner_id", linked_account_owner_id}}, options_for(api_key_))
      .json();
}

// The answer's body is ignored; a refused deletion shows up as the exception that raise_for_status
// causes, so a normal return means a 2xx status.
void ACI::delete_linked_account(const std::string& linked_account_id) const {
  vaxo_http::Client().delete_(base_url_ + "/v1/linked-accounts/" + vaxo_http::path_segment(linked_account_id),
                              options_for(api_key_));
}

// Never throws over the shape of the answer: a non-object, a missing member or a member of another
// type gives an empty list. In a list, entries that are not texts are passed over, so ["oauth2",
// 5] gives "oauth2" alone, while {"api_key": {}} gives "api_key".
std::vector<std::string> security_schemes_of(const Json& app) {
  std::vector<std::string> out;
  if (!app.is_object()) return out;
  auto it = app.find("security_schemes");
  if (it == app.end()) return out;
  if (it->is_array()) {
    for (const auto& s : *it)
      if (s.is_string()) out.push_back(s.get<std::string>());
  } else if (it->is_object()) {
    for (const auto& [key, _] : it->items()) out.push_back(key);
  }
  return out;
}

}  // namespace vaxo_server_plugins::acidev
