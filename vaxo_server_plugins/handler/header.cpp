/*
 * Turns the headers of one request into a lookup table by lower-cased name and into a typed record
 * with a fixed set of fields. Both forms take their name and value pairs from
 * vaxo_web::for_each_field and lower-case names with the same helper, so they agree on which
 * header a name means. The table keeps the "-" in its keys, while the record path turns it into
 * "_" to match field names.
 */
#include "vaxo_server_plugins/handler/header.h"

#include <algorithm>

#include "vaxo_server_plugins/common/filter/matcher.h"

namespace vaxo_server_plugins::handler {

namespace {

bool is_ascii(std::string_view text) noexcept {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower-casing of a header name: plain ASCII for the names HTTP allows, the Unicode mapping
// for any other letter.
std::string lower_name(std::string_view name) {
  // Storing and looking up both come through here, so a change to the mapping must apply to both
  // or stored names are no longer found.
  if (!is_ascii(name)) return common::filter::unicode_lower(name);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The field a converted header name fills, or nullptr.
std::string* exposed_field(ExposedDefaultHeaders& h, std::string_view key) {
  // The returned pointer refers into h and is valid only while h lives.
  if (key == "x_api_key") return &h.x_api_key;
  return nullptr;
}
std::optional<std::string>* exposed_optional_field(ExposedDefaultHeaders& h, std::string_view key) {
  if (key == "authorization") return &h.authorization;
  if (key == "x_vaxo_integration") return &h.x_vaxo_integration;
  if (key == "content_type") return &h.content_type;
  if (key == "accept") return &h.accept;
  if (key == "user_agent") return &h.user_agent;
  if (key == "x_forwarded_for") return &h.x_forwarded_for;
  if (key == "x_forwarded_proto") return &h.x_forwarded_proto;
  return nullptr;
}

template <class Range>
ExposedDefaultHeaders exposed_from(const Range& headers) {
  ExposedDefaultHeaders out;
  vaxo_web::for_each_field(headers, [&](const std::string& name, const std::string& value) {
    // Must test the raw name: after the replacement below, "X-Api-Key" holds "_" as well.
    if (name.find('_') != std::string::npos) return;
    std::string key = lower_name(name);
    // "X-Forwarded-For" is "x-forwarded-for" by now and becomes "x_forwarded_for"; a name matching
    // no field is dropped.
    std::replace(key.begin(), key.end(), '-', '_');
    if (std::string* f = exposed_field(out, key)) {
      *f = value;
    } else if (std::optional<std::string>* o = exposed_optional_field(out, key)) {
      *o = value;
    }
  });
  return out;
}

}  // namespace

HttpHeaders::HttpHeaders(const vaxo_web::Headers& headers) {
  headers_.reserve(headers.size());
  vaxo_web::for_each_field(headers, [&](const std::string& name, const std::string& value) { put(name, value); });
}

HttpHeaders::HttpHeaders(const Pairs& headers) {
  headers_.reserve(headers.size());
  vaxo_web::for_each_field(headers, [&](const std::string& name, const std::string& value) { put(name, value); });
}

HttpHeaders::HttpHeaders(const std::map<std::string, std::string>& headers) {
  headers_.reserve(headers.size());
  vaxo_web::for_each_field(headers, [&](const std::string& name, const std::string& value) { put(name, value); });
}

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> headers) {
  headers_.reserve(headers.size());
  vaxo_web::for_each_field(headers, [&](const std::string& name, const std::string& value) { put(name, value); });
}

// Assignment through operator[] overwrites an earlier value; emplace would keep the first one
// instead.
void HttpHeaders::put(std::string_view name, const std::string& value) { headers_[lower_name(name)] = value; }

const std::string* HttpHeaders::find(std::string_view name) const {
  auto it = headers_.find(lower_name(name));
  return it == headers_.end() ? nullptr : &it->second;
}

std::optional<std::string> HttpHeaders::get_header(std::string_view name) const {
  // Tests the pointer, not the text, so an empty value is still returned as present.
  if (const std::string* v = find(name)) return *v;
  return std::nullopt;
}

ExposedDefaultHeaders ExposedDefaultHeaders::from_map(const vaxo_model::Json& fields) {
  // Keys here are field names such as "x_api_key"; no lower-casing or "-" replacement is done
  // before parsing.
  return vaxo_model::parse<ExposedDefaultHeaders>(fields);
}

ExposedDefaultHeaders ExposedDefaultHeaders::from_headers(const vaxo_web::Headers& headers) {
  return exposed_from(headers);
}

ExposedDefaultHeaders ExposedDefaultHeaders::from_headers(const HttpHeaders::Pairs& headers) {
  return exposed_from(headers);
}

}  // namespace vaxo_server_plugins::handler
