#pragma once
// HTTP Headers.
//
// The two forms in which the headers of one request reach the plug-ins: `HttpHeaders`, every
// header looked up by name regardless of letter case, and `ExposedDefaultHeaders`, the eight
// headers handed to route handlers as a typed record.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_web/http_types.h"

namespace vaxo_server_plugins::handler {

// HTTP Headers.
class HttpHeaders {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  HttpHeaders() = default;
  // Constructor. Names are stored lower-cased; among names that differ only in letter case the
  // last one in the given order wins, but for a list field (Accept, X-Forwarded-For, -Host,
  // -Proto: vaxo_web::kListFields), whose lines are all kept, joined in order. Values are
  // stored unchanged.
  explicit HttpHeaders(const vaxo_web::Headers& headers);
  explicit HttpHeaders(const Pairs& headers);
  explicit HttpHeaders(const std::map<std::string, std::string>& headers);
  HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> headers);

  // Get the Authorization header.
  std::optional<std::string> authorization() const { return get_header("authorization"); }
  // Get the Content-Type header.
  std::optional<std::string> content_type() const { return get_header("content-type"); }
  // Get the Accept header.
  std::optional<std::string> accept() const { return get_header("accept"); }
  // Get a header by name. An absent header is none; a header present with an empty value is
  // the empty text.
  std::optional<std::string> get_header(std::string_view name) const;
  // As get_header, without a copy; nullptr when absent. Valid while this object lives.
  const std::string* find(std::string_view name) const;

  const std::unordered_map<std::string, std::string>& items() const noexcept { return headers_; }

 private:
  void put(std::string_view name, const std::string& value);
  std::unordered_map<std::string, std::string> headers_;
};

// Exposed default headers.
struct ExposedDefaultHeaders : vaxo_model::Record {
  std::string x_api_key;
  std::optional<std::string> authorization;
  std::optional<std::string> x_vaxo_integration;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::optional<std::string> user_agent;
  std::optional<std::string> x_forwarded_for;
  std::optional<std::string> x_forwarded_proto;

  VAXO_RECORD_DECL(
      ExposedDefaultHeaders, vaxo_model::Record, "Exposed default headers.",
      VAXO_FIELD(x_api_key,
                 "The API key for authentication. Required in most cases for authentication as the API Key "
                 "identifies the client.")
          .default_value(""),
      VAXO_FIELD(authorization,
                 "The authorization header. If using master key, this header is not required. Otherwise, it is "
                 "required to authenticate the user."),
      VAXO_FIELD(x_vaxo_integration,
                 "The x-vaxo-integration header to select integration based on the user identifier. This header "
                 "is optional, if not provided, the default integration will be used."),
      VAXO_FIELD(content_type, "The content type header."), VAXO_FIELD(accept, "The accept header."),
      VAXO_FIELD(user_agent, "The user agent header."), VAXO_FIELD(x_forwarded_for, "The x-forwarded-for header"),
      VAXO_FIELD(x_forwarded_proto, "The x-forwarded-proto header"));

  // From a map of field names to values (validated; keys that name no field are ignored).
  // Throws vaxo_model::ValidationError for a value that is not text, or none for x_api_key.
  static ExposedDefaultHeaders from_map(const vaxo_model::Json& fields);

  // From the raw request headers: names lower-cased and "-" turned into "_". A header whose
  // raw name already holds "_" is left out, so that "X_Api_Key" can never stand in for the
  // "X-Api-Key" that the API-key check reads. Among repeated names the last one wins, and a
  // list field (`accept`, `x_forwarded_for`, `x_forwarded_proto`) holds all its lines joined,
  // as in HttpHeaders.
  static ExposedDefaultHeaders from_headers(const vaxo_web::Headers& headers);
  static ExposedDefaultHeaders from_headers(const HttpHeaders::Pairs& headers);
};

}  // namespace vaxo_server_plugins::handler
