/*
 * Holds a user's Google tokens and turns them into a client credential, request headers or JSON
 * text. Expiry text becomes an instant on construction and is written back in the TIMEZONE offset.
 * The token endpoint, client id and client secret are not members: get_credentials and to_json ask
 * the configuration service for them at the time of the call. from_json serves both credential
 * kinds, looking at "type" first and handing service-account text on before it asks for a token
 * member.
 */
#include "vaxo_server_plugins/google/auth/auth.h"

#include <date/tz.h>

#include <stdexcept>

#include "vaxo_core/config_service.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/iso8601.h"
#include "vaxo_core/json.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/google/auth/service_account.h"
#include "vaxo_server_plugins/google/constants.h"

namespace vaxo_server_plugins::google::auth {
namespace {

// An empty setting counts as unset, so both cases give the default endpoint. get_credentials and
// to_json share this lookup and so agree on the URI.
std::string token_uri_of(const vaxo_core::ConfigService& config) {
  std::string value = config.get_string(kGoogleTokenUriSetting, "");
  return value.empty() ? std::string(kDefaultGoogleTokenUri) : value;
}

// The reference points into object and is usable only while that object lives unchanged. A null
// member counts as the wrong type here, so callers that accept null test for it first.
const std::string& text_member(const vaxo_core::Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw std::out_of_range(std::string("'") + name + "'");
  if (!it->is_string()) throw std::invalid_argument(std::string("Google credentials member ") + name + " must be text");
  return it->get_ref<const std::string&>();
}

}  // namespace

// Texts with different offsets can give the same instant: 2025-03-01T17:00:00+07:00 and
// 2025-03-01T10:00:00, which is read as UTC, are equal.
TimePoint parse_iso_datetime(std::string_view text, std::string_view what) {
  auto value = vaxo_core::try_parse_iso8601_full(text);
  if (!value) throw vaxo_core::ValueError("Invalid isoformat string for " + std::string(what));
  return value->to_sys();
}

GoogleCredentials::GoogleCredentials(std::string token, std::optional<std::string> refresh_token,
                                     std::optional<std::string_view> expiry,
                                     std::shared_ptr<const vaxo_core::ConfigService> config)
    : token_(std::move(token)), refresh_token_(std::move(refresh_token)) {
  // The zone is looked up before the expiry is examined, so a zone missing from the database is
  // reported ahead of an absent or malformed expiry.
  zone_ = date::locate_zone(std::string(TIMEZONE));
  if (!expiry) throw vaxo_core::ValueError("expiry is required");
  expiry_ = parse_iso_datetime(*expiry);
  config_ = std::move(config);
}

// expiry_ stays at the epoch and token_ empty, but zone_ is still set because expiry_text
// dereferences it.
GoogleCredentials::GoogleCredentials(std::shared_ptr<const vaxo_core::ConfigService> config)
    : zone_(date::locate_zone(std::string(TIMEZONE))), config_(std::move(config)) {}

std::string GoogleCredentials::expiry_text() const {
  // The offset is the one in force at the expiry itself. Only the zone lookup is floored to
  // seconds; the sum below keeps the fraction. 10:00:00 UTC with an offset of 7 hours is written
  // as 17:00:00+07:00.
  const auto offset = zone_->get_info(std::chrono::floor<std::chrono::seconds>(expiry_)).offset;
  return vaxo_core::isoformat(vaxo_core::DateTime{expiry_ + offset, offset});
}

std::shared_ptr<GoogleAccessCredential> GoogleCredentials::get_credentials() const {
  // The settings go into locals first because C++ does not fix the order in which function
  // arguments are evaluated.
  std::string token_uri = token_uri_of(*config_);
  std::string client_id = config_->get_string(kGoogleClientIdSetting, "");
  std::string client_secret = config_->get_string(kGoogleClientSecretSetting, "");
  return std::make_shared<OAuthUserCredential>(token_, refresh_token_, std::move(token_uri), std::move(client_id),
                                               std::move(client_secret), expiry_);
}

std::map<std::string, std::string> GoogleCredentials::to_headers() const {
  return {{"Authorization", "Bearer " + token_}};
}

std::string GoogleCredentials::to_json() const {
  vaxo_core::Json config_data = vaxo_core::Json::object();
  config_data[kGoogleTokenUriSetting] = token_uri_of(*config_);
  config_data[kGoogleClientIdSetting] = config_->get_string(kGoogleClientIdSetting, "");
  config_data[kGoogleClientSecretSetting] = config_->get_string(kGoogleClientSecretSetting, "");
  vaxo_core::Json out = vaxo_core::object_with_capacity(5);
  out["type"] = TYPE_NAME;
  out["token"] = token_;
  // An absent refresh token is written as null rather than left out, since from_json refuses text
  // without the key.
  out["refresh_token"] = refresh_token_ ? vaxo_core::Json(*refresh_token_) : vaxo_core::Json();
  out["expiry"] = expiry_text();
  out["config_data"] = std::move(config_data);
  return vaxo_core::python_json_dumps(out);
}

std::unique_ptr<GoogleCredentials> GoogleCredentials::from_json(std::string_view json_str,
                                                                std::shared_ptr<const vaxo_core::ConfigService> config) {
  const vaxo_core::Json object = vaxo_json::parse_or_discarded(json_str);
  if (object.is_discarded()) throw vaxo_core::ValueError("Google credentials JSON does not parse");
  if (!object.is_object()) throw std::invalid_argument("Google credentials JSON must be an object");
  if (auto it = object.find("type"); it != object.end() && it->is_string() &&
                                     it->get_ref<const std::string&>() == ServiceAccountGoogleCredentials::TYPE_NAME) {
    return ServiceAccountGoogleCredentials::from_json(json_str, std::move(config));
  }
  std::string token = text_member(object, "token");
  auto refresh = object.find("refresh_token");
  if (refresh == object.end()) throw std::out_of_range("'refresh_token'");
  std::optional<std::string> refresh_token;
  if (!refresh->is_null()) refresh_token = text_member(object, "refresh_token");
  auto expiry = object.find("expiry");
  if (expiry == object.end()) throw std::out_of_range("'expiry'");
  // This view points into object, which outlives the constructor call below. A null expiry leaves
  // it empty, and the constructor then throws.
  std::optional<std::string_view> expiry_text;
  if (!expiry->is_null()) expiry_text = text_member(object, "expiry");
  return std::make_unique<GoogleCredentials>(std::move(token), std::move(refresh_token), expiry_text, std::move(config));
}

}  // namespace vaxo_server_plugins::google::auth
