/*
 * Derives what handlers read from a request's target, headers and body. set_target() splits the
 * target at once, while json(), form() and cookies() parse on first use and keep the result, so
 * later changes to body or headers do not reach them. That first use fills mutable members without
 * a lock, so threads sharing a request must coordinate it. base_url() and url() are built afresh
 * on each call from the current fields.
 */
#include "vaxo_web/request.h"

#include "vaxo_json/parse.h"

#include "vaxo_core/exceptions.h"
#include "vaxo_model/errors.h"

namespace vaxo_web {

namespace {
const FormOptions& default_form_options() {
  static const FormOptions options;
  return options;
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

Request::Request(std::string method_, std::string target_, Headers headers_, std::string body_)
    : method(std::move(method_)), headers(std::move(headers_)), body(std::move(body_)) {
  set_target(std::move(target_));
}

// For "/a%2Fb?x=1#f" this gives raw_path "/a%2Fb", path "/a/b" and query_string "x=1".
void Request::set_target(std::string t) {
  target = std::move(t);
  std::string_view view(target);
  auto q = view.find('?');
  std::string_view raw = view.substr(0, q);
  // An absolute-form target ("http://host/path") names its path after the authority.
  if (raw.substr(0, 7) == "http://" || raw.substr(0, 8) == "https://") {
    auto slash = raw.find('/', raw.find("//") + 2);
    raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
  }
  auto hash = raw.find('#');
  if (hash != std::string_view::npos) raw = raw.substr(0, hash);
  raw_path.assign(raw.empty() ? std::string_view("/") : raw);
  path = percent_decode(raw_path);
  if (q == std::string_view::npos) {
    // Cleared explicitly, since the request may hold a query from an earlier target.
    query_string.clear();
    query = QueryParams();
  } else {
    std::string_view qs = view.substr(q + 1);
    auto h = qs.find('#');
    if (h != std::string_view::npos) qs = qs.substr(0, h);
    query_string.assign(qs);
    query = QueryParams::parse(qs);
  }
}

// "Text/HTML; charset=utf-8" gives "text/html"; a missing header gives an empty string, which
// form() accepts for an empty body.
std::string Request::content_type() const {
  auto ct = headers.get("content-type");
  if (!ct) return {};
  std::string_view v = *ct;
  auto semi = v.find(';');
  return to_lower(trim(v.substr(0, semi)));
}

const nlohmann::ordered_json& Request::json() const {
  if (json_) return *json_;
  auto parsed = std::make_unique<nlohmann::ordered_json>();
  try {
    *parsed = vaxo_json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    vaxo_model::ErrorDetail detail;
    // The parser counts bytes from 1 and the location from 0, so 6 becomes 5; a 0 stays 0 instead
    // of wrapping round.
    detail.loc = nlohmann::ordered_json::array({"body", e.byte > 0 ? e.byte - 1 : 0});
    detail.msg = "JSON decode error";
    detail.type = "json_invalid";
    throw vaxo_model::ValidationError({detail});
  }
  // Stored only after success, so a body that failed is parsed again and throws again on the next
  // call.
  json_ = std::move(parsed);
  return *json_;
}

const FormData& Request::form() const {
  // A form given through set_form() is returned here, whatever the content type says.
  if (form_) return *form_;
  const FormOptions& options = form_options ? *form_options : default_form_options();
  std::string ct = content_type();
  auto parsed = std::make_unique<FormData>();
  if (ct == "multipart/form-data") {
    // Read from the full header, because content_type() has cut off the parameters.
    std::string boundary = multipart_boundary(headers.get_or("content-type", ""));
    try {
      *parsed = parse_multipart(body, boundary, options);
    } catch (const FormParseError&) {
      throw vaxo_core::VaxoException("There was an error parsing the body", 400);
    }
  } else if (ct == "application/x-www-form-urlencoded" || (ct.empty() && body.empty())) {
    *parsed = parse_urlencoded(body);
  } else {
    throw vaxo_core::VaxoException("There was an error parsing the body", 400);
  }
  form_ = std::move(parsed);
  return *form_;
}

const std::map<std::string, std::string>& Request::cookies() const {
  if (cookies_) return *cookies_;
  auto out = std::make_unique<std::map<std::string, std::string>>();
  // Goes through all headers, as the field may be repeated; for a repeated cookie name the last
  // value wins.
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view piece = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (piece.empty()) continue;
      auto eq = piece.find('=');
      // A piece without "=" is kept as a value under the empty name.
      std::string_view k = eq == std::string_view::npos ? std::string_view{} : trim(piece.substr(0, eq));
      std::string_view v = eq == std::string_view::npos ? piece : trim(piece.substr(eq + 1));
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      (*out)[std::string(k)] = std::string(v);
    }
  }
  cookies_ = std::move(out);
  return *cookies_;
}

std::string Request::base_url() const {
  std::string s = scheme;
  std::string host = headers.get_or("host", "");
  if (trust_proxy) {
    // What our proxy wrote: the last entry of each list (the ones before it are the caller's, or
    // other proxies' on the way).
    if (const auto p = headers.list("x-forwarded-proto"); !p.empty() && (p.back() == "http" || p.back() == "https")) {
      s = std::string(p.back());
    }
    if (const auto h = headers.list("x-forwarded-host"); !h.empty()) host = std::string(h.back());
  }
  // A Host value with characters no host name has is not echoed back into URLs.
  for (char c : host) {
    if (c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' || c == ' ' || static_cast<unsigned char>(c) < 0x21) {
      // One bad character drops the whole host, and "localhost" takes its place; a rejected
      // forwarded host does not fall back to the Host header.
      host.clear();
      break;
    }
  }
  if (host.empty()) host = "localhost";
  std::string out = s + "://" + host + root_path;
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::string Request::url() const {
  std::string base = base_url();
  base.pop_back();
  base.erase(base.size() - root_path.size());
  std::string out = base + root_path + path;
  if (!query_string.empty()) out += "?" + query_string;
  return out;
}

}  // namespace vaxo_web
