#include "vaxo_server_plugins/twitter/helpers/token.h"

#include <chrono>
#include <ctime>

#include "vaxo_core/exceptions.h"
#include "vaxo_http/client.h"
#include "vaxo_http/errors.h"
#include "vaxo_http/headers.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/twitter/constants.h"
#include "vaxo_server_plugins/twitter/exception/exception.h"

namespace vaxo_server_plugins::twitter::helpers {

namespace {

// A token answer without what the credential needs is X's failure (502), as every unreadable
// answer of an outside service is; nothing is stored from it.
[[noreturn]] void unreadable_token_answer(const std::string& what) {
  throw exception::TwitterException("X answered unreadable data: the token answer " + what, 502, 200);
}

}  // namespace

vaxo_core::DateTime local_now() {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const std::time_t seconds = system_clock::to_time_t(time_point_cast<std::chrono::seconds>(now));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  vaxo_core::DateTime out;
  out.wall = vaxo_core::SysMicros(now.time_since_epoch()) + std::chrono::seconds(local.tm_gmtoff);
  return out;
}

bool credential_expired(const Json& credential) {
  const auto expires_at = vaxo_core::parse_iso8601(credential.at("expires_at").get<std::string>());
  if (expires_at.is_aware()) return expires_at.to_sys() < vaxo_core::now_sys();
  return expires_at.wall < local_now().wall;
}

Json request_token(const vaxo_core::ConfigService& config, const vaxo_http::Params& fields) {
  const std::string client_id = config.get_string(TWITTER_CLIENT_ID_SETTING);
  const std::string client_secret = config.get_string(TWITTER_CLIENT_SECRET_SETTING);
  vaxo_http::Options options;
  options.timeout = std::chrono::seconds(DEFAULT_TIMEOUT);
  options.basic_auth(client_id, client_secret);
  options.header("Accept", "application/json");
  const vaxo_http::Client http;
  const auto response = http.post(twitter_token_url(config), vaxo_http::Body::form(fields), options);
  if (response.status != 200) {
    // X's words cut and free of the client secret and refresh token, however X quoted them.
    throw vaxo_core::UnauthorizedException("Failed to exchange code for token: " +
                                           vaxo_http::quoted_outside_text(response.body, response.secrets.get()));
  }
  Json token_data = vaxo_json::parse_or_discarded(response.body);
  if (token_data.is_discarded()) unreadable_token_answer("is not JSON");
  if (!token_data.is_object()) unreadable_token_answer("is not a JSON object");
  // The access token every later call is made with; a refresh token, when there is one, to be
  // kept for the next refresh.
  const auto access_token = token_data.find("access_token");
  if (access_token == token_data.end() || access_token->is_null()) unreadable_token_answer("has no access_token");
  if (!access_token->is_string()) unreadable_token_answer("has an access_token that is not a text");
  if (access_token->get_ref<const std::string&>().empty()) unreadable_token_answer("has an empty access_token");
  // Every later call carries it in its Authorization header.
  if (!vaxo_http::sendable_field_value(access_token->get_ref<const std::string&>())) {
    unreadable_token_answer("has an access_token that cannot be sent in a header");
  }
  // A null or empty refresh token is none: nothing is kept of it.
  if (const auto refresh_token = token_data.find("refresh_token"); refresh_token != token_data.end()) {
    if (refresh_token->is_null() || (refresh_token->is_string() && refresh_token->get_ref<const std::string&>().empty())) {
      token_data.erase(refresh_token);
    } else if (!refresh_token->is_string()) {
      unreadable_token_answer("has a refresh_token that is not a text");
    }
  }
  const auto found = token_data.find("expires_in");
  if (found == token_data.end()) unreadable_token_answer("has no expires_in");
  // A lifetime of whole seconds that the clock can hold (a million years and more is no lifetime).
  constexpr long long kLongestLifetime = 1'000'000'000'000LL;
  if (!found->is_number_integer() || (found->is_number_unsigned() && found->get<unsigned long long>() > kLongestLifetime) ||
      found->get<long long>() > kLongestLifetime || found->get<long long>() < -kLongestLifetime) {
    unreadable_token_answer("has an expires_in that is not a whole number of seconds");
  }
  const long long expires_in = found->get<long long>();
  auto expires_at = local_now();
  expires_at.wall += std::chrono::seconds(expires_in);
  token_data["expires_at"] = vaxo_core::isoformat(expires_at);
  return token_data;
}

std::vector<std::string> split_scopes(const std::string& scope) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto space = scope.find(' ', start);
    out.push_back(scope.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> to_credential(Json token_data) {
  const auto found = token_data.find("scope");
  if (found == token_data.end()) unreadable_token_answer("has no scope");
  if (!found->is_string()) unreadable_token_answer("has a scope that is not a text");
  const std::string scope = found->get<std::string>();
  token_data.erase("scope");
  return {token_data.dump(), split_scopes(scope)};
}

}  // namespace vaxo_server_plugins::twitter::helpers
