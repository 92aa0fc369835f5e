/*
 * Writes and reads the JSON text in which a user's Google tokens are stored. The readers share
 * parse_stored, then differ in strictness: read_stored_token fills gaps with empty values, the two
 * single-token readers look only at the members they need, and credentials_from_stored_token
 * insists on all three keys. Expiry text goes through auth::parse_iso_datetime, directly or in the
 * GoogleCredentials constructor.
 */
#include "vaxo_server_plugins/google/auth/stored_token.h"

#include <stdexcept>

#include "vaxo_core/datetime.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/json.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/google/auth/auth.h"

namespace vaxo_server_plugins::google {
namespace {

using vaxo_core::Json;

// Valid JSON that is not an object, such as a list or a bare number, gets the same error as
// unparsable text, so callers can look up members without checking again.
Json parse_stored(std::string_view text) {
  Json value = vaxo_json::parse_or_discarded(text);
  if (value.is_discarded() || !value.is_object()) throw vaxo_core::VaxoException(kStoredTokenUnreadableMessage, 500);
  return value;
}

// Missing and null both give nullopt; a value of another type throws instead of being treated as
// absent.
std::optional<std::string> optional_text(const Json& object, const char* name) {
  const Json& value = vaxo_core::member_or_null(object, name);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw std::invalid_argument(std::string("Stored Google token member ") + name + " must be text");
  return value.get<std::string>();
}

// Only the key's presence is checked, so a null value passes and the caller must deal with it. The
// reference lives as long as object.
const Json& required(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw std::out_of_range(std::string("'") + name + "'");
  return *it;
}

}  // namespace

std::string write_stored_token(const StoredGoogleToken& token) {
  Json out = vaxo_core::object_with_capacity(3);
  out["access_token"] = token.access_token;
  out["refresh_token"] = token.refresh_token ? Json(*token.refresh_token) : Json();
  // With no offset given, the text carries no zone designator. parse_iso_datetime takes such text
  // as UTC, so 2025-03-01T10:00:00 reads back as the instant that was written.
  out["expiry"] = token.expiry ? Json(vaxo_core::isoformat(vaxo_core::DateTime{*token.expiry, std::nullopt})) : Json();
  return vaxo_core::python_json_dumps(out);
}

StoredGoogleToken read_stored_token(std::string_view text) {
  const Json object = parse_stored(text);
  StoredGoogleToken token;
  token.access_token = optional_text(object, "access_token").value_or("");
  token.refresh_token = optional_text(object, "refresh_token");
  // Empty text counts as no expiry here, whereas credentials_from_stored_token passes it on to be
  // parsed.
  if (auto expiry = optional_text(object, "expiry"); expiry && !expiry->empty()) {
    token.expiry = auth::parse_iso_datetime(*expiry);
  }
  return token;
}

std::string stored_access_token(std::string_view text) {
  const Json object = parse_stored(text);
  const Json& value = required(object, "access_token");
  if (!value.is_string()) throw std::invalid_argument("Stored Google token member access_token must be text");
  return value.get<std::string>();
}

std::string stored_revocable_token(std::string_view text) {
  const Json object = parse_stored(text);
  // A refresh token that is null, empty or not text is skipped without an error, and the access
  // token is used instead.
  if (auto it = object.find("refresh_token"); it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return it->get<std::string>();
  }
  const Json& value = required(object, "access_token");
  if (!value.is_string()) throw std::invalid_argument("Stored Google token member access_token must be text");
  return value.get<std::string>();
}

std::unique_ptr<auth::GoogleCredentials> credentials_from_stored_token(
    std::string_view text, std::shared_ptr<const vaxo_core::ConfigService> config) {
  const Json object = parse_stored(text);
  // All three keys are looked up before any type is checked, so a missing member is reported ahead
  // of a malformed one.
  const Json& access = required(object, "access_token");
  const Json& refresh = required(object, "refresh_token");
  const Json& expiry = required(object, "expiry");
  if (!access.is_string()) throw std::invalid_argument("Stored Google token member access_token must be text");
  std::optional<std::string> refresh_token;
  if (!refresh.is_null()) refresh_token = optional_text(object, "refresh_token");
  // Left empty for a null expiry, which makes the GoogleCredentials constructor throw. Otherwise
  // it views text inside object, which stays alive through that call.
  std::optional<std::string_view> expiry_text;
  if (!expiry.is_null()) {
    if (!expiry.is_string()) throw std::invalid_argument("Stored Google token member expiry must be text");
    expiry_text = expiry.get_ref<const std::string&>();
  }
  return std::make_unique<auth::GoogleCredentials>(access.get<std::string>(), std::move(refresh_token), expiry_text,
                                                   std::move(config));
}

}  // namespace vaxo_server_plugins::google
